#pragma once
// Ed25519 signatures over published manifests. The app ships the publisher's public key; only a
// manifest whose detached signature verifies under it is trusted. The check of a signed
// document against its envelope (formats/signed_envelope.h) is here too, so the launcher and the
// publishing tools judge an envelope alike. Any thread; no shared state; nothing throws.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/formats/signed_envelope.h"

namespace launcher::platform {

// A public key is written as 64 hex characters (32 bytes); a signature is 64 raw bytes.
inline constexpr size_t kEd25519PublicKeyHexLength = 64;
inline constexpr size_t kEd25519SignatureBytes = 64;

// True when `text` is 64 hex characters, either case.
bool isEd25519PublicKeyHex(std::string_view text);

// True only when `signature` is a valid Ed25519 signature of `message` under the key. False for a
// malformed key, a signature of another length, or any failure of the crypto library.
bool verifyEd25519(std::string_view publicKeyHex, std::string_view message, std::string_view signature);

// What the document must be.
struct ExpectedDocument {
  std::string file;     // its file name as requested
  std::string version;  // manifests: the resource version asked for; "" for the configuration
  std::string locale;   // manifests: LOCALETYPE; "" for the configuration
};

// The keys of a comma-separated list, as written.
std::vector<std::string> keysOf(std::string_view keys);
// True when the list has at least one key and each is 64 hex characters.
bool isKeyList(std::string_view keys);
// True when `signature` verifies `message` under one of the keys.
bool verifiesUnderAny(std::string_view keys, std::string_view message, std::string_view signature);

// Why the envelope `envelopeText` is refused under the keys (a list of 64 hex characters each)
// at `nowSeconds` whatever document it comes with, or nullopt when it may be checked against one,
// its fields then in `*fields` (when not null): as signedDocumentRefusal but "digest" and "size",
// so a reader can check the envelope before it fetches the document.
std::optional<std::string> envelopeRefusal(std::string_view keys, std::string_view envelopeText,
                                           const ExpectedDocument& expected, int64_t nowSeconds,
                                           formats::EnvelopeFields* fields);

// Why `document` with the envelope `envelopeText` is refused under the keys (a list of 64 hex
// characters each) at `nowSeconds`, or nullopt when it is accepted: "unreadable" (not an
// envelope), "invalid" (the signature verifies under none of the keys), "digest" (another
// document's envelope), "file", "version", "locale" (the envelope names another document),
// "expired", "size" (the envelope names another length).
std::optional<std::string> signedDocumentRefusal(std::string_view keys, std::string_view document,
                                                 std::string_view envelopeText, const ExpectedDocument& expected,
                                                 int64_t nowSeconds);

// Why the pair envelope `pairText` (formats/signed_envelope.h: the publisher's word on a document
// it is replacing and on the one replacing it) does not accept `document`, or nullopt when it
// does: "unreadable", "invalid", "file", "expired", or "digest" (it names neither digest). Only
// for a document without version and locale (the server configuration).
std::optional<std::string> pairEnvelopeRefusal(std::string_view keys, std::string_view document,
                                               std::string_view pairText, const ExpectedDocument& expected,
                                               int64_t nowSeconds);

}  // namespace launcher::platform
