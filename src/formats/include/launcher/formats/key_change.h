#pragma once
// The key-change document: the publisher's new Ed25519 public key, signed by the key it replaces,
// so devices move to the new key without an app release. Text, one reading only:
//
//   launcher-keychange-v1\n
//   from: <64 lower-case hex>\n   the key that signs this document and is replaced
//   to: <64 lower-case hex>\n     the new key
//   not-before: 1767225600\n      optional: Unix seconds before which the new key is not trusted
//   signature: <128 hex>\n        Ed25519 under `from` over every byte before this line
//
// The lines stand in this order, `from` and `to` differ, nothing else is allowed. The key chain
// ("keychange.txt" beside the server configuration) is every key change in the order they were
// made, one document after the other, so a device several changes behind follows them all from
// one file. Any thread; no state.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace launcher::formats {

inline constexpr std::string_view kKeyChangeMagic = "launcher-keychange-v1";
// Rotations are rare (a few in an app's life); a longer chain is not one. The oldest links can be
// dropped from the file once no device is that far behind.
inline constexpr size_t kMaxKeyChainLinks = 64;
// Larger than any document can be (about 330 bytes).
inline constexpr size_t kMaxKeyChangeBytes = 512;
inline constexpr size_t kMaxKeyChainBytes = kMaxKeyChainLinks * kMaxKeyChangeBytes;

struct KeyChangeFields {
  std::string fromHex;  // 64 lower-case hex characters
  std::string toHex;    // likewise, not `fromHex`
  std::optional<int64_t> notBefore;
};

// The canonical signed text of the fields (every line up to the signature line); empty when they
// cannot be written (a key that is not 64 lower-case hex, the same key twice, a negative time).
std::string keyChangeMessage(const KeyChangeFields& fields);
// The whole document: the message and the signature line for the 64 signature bytes.
std::string keyChangeText(std::string_view message, std::string_view signature);

struct ParsedKeyChange {
  KeyChangeFields fields;
  std::string message;    // the exact bytes the signature covers
  std::string signature;  // 64 raw bytes
};
// One document, or nullopt for anything that is not exactly one. Checks the form only; the
// signature is the reader's to check.
std::optional<ParsedKeyChange> parseKeyChange(std::string_view text);
// A key chain: 1 to kMaxKeyChainLinks documents back to back, in order; nullopt when any part of
// the text is not one, or the text is over kMaxKeyChainBytes.
std::optional<std::vector<ParsedKeyChange>> parseKeyChain(std::string_view text);

}  // namespace launcher::formats
