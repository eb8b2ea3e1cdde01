#pragma once
// Ed25519 signatures over published manifests. The app ships the publisher's public key; only a
// manifest whose detached signature verifies under it is trusted. Any thread; no shared state.

#include <cstddef>
#include <string_view>

namespace launcher::platform {

// A public key is written as 64 hex characters (32 bytes); a signature is 64 raw bytes.
inline constexpr size_t kEd25519PublicKeyHexLength = 64;
inline constexpr size_t kEd25519SignatureBytes = 64;

// True when `text` is 64 hex characters, either case.
bool isEd25519PublicKeyHex(std::string_view text);

// True only when `signature` is a valid Ed25519 signature of `message` under the key. False for a
// malformed key, a signature of another length, or any failure of the crypto library.
bool verifyEd25519(std::string_view publicKeyHex, std::string_view message, std::string_view signature);

}  // namespace launcher::platform
