#pragma once
// Names of the package settings (globals) that more than one room of the launch reads.

namespace launcher::launch {

// The hex Ed25519 public key a run checks the signed documents with; empty: nothing is checked.
inline constexpr const char* kResourcePublicKeySetting = "ResourcePublicKey";

}  // namespace launcher::launch
