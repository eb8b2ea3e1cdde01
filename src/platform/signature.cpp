/*
 * Checks Ed25519 signatures and decides whether a signed document may be accepted. Keys come as
 * one comma-separated text, and a signature counts if one of them verifies it. The refusal
 * functions return a short word for the first check that failed, or nullopt when all passed. They
 * check the signature before comparing fields, so a forged envelope is refused as "invalid"
 * whatever it claims.
 */
#include "launcher/platform/signature.h"

#include <openssl/evp.h>

#include <memory>

#include "launcher/formats/hex.h"

namespace launcher::platform {

namespace {

// Lets unique_ptr free the OpenSSL objects on each way out of verifyEd25519.
struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct ContextFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

}  // namespace

bool isEd25519PublicKeyHex(std::string_view text) { return formats::isHexText(text, kEd25519PublicKeyHexLength); }

bool verifyEd25519(std::string_view publicKeyHex, std::string_view message, std::string_view signature) {
  if (!isEd25519PublicKeyHex(publicKeyHex) || signature.size() != kEd25519SignatureBytes) return false;
  // The hex check above is what allows fromHex's result to be used without a test.
  const std::string raw = *formats::fromHex(publicKeyHex);
  std::unique_ptr<EVP_PKEY, KeyFree> key(EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(raw.data()), raw.size()));
  std::unique_ptr<EVP_MD_CTX, ContextFree> ctx(EVP_MD_CTX_new());
  if (!key || !ctx) return false;
  // Ed25519 hashes internally: no digest is named, and the message goes in one call.
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  // OpenSSL returns 1 for a match and 0 or a negative number otherwise, so a plain truth test
  // would let errors pass.
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

// "a,b" gives two keys and "a,,b" three, the middle one empty. A comma at the very end adds no
// entry, and an empty text gives an empty list.
std::vector<std::string> keysOf(std::string_view keys) {
  std::vector<std::string> out;
  while (!keys.empty()) {
    const size_t comma = keys.find(',');
    out.emplace_back(keys.substr(0, comma));
    if (comma == std::string_view::npos) break;
    keys.remove_prefix(comma + 1);
  }
  return out;
}

bool isKeyList(std::string_view keys) {
  const std::vector<std::string> list = keysOf(keys);
  if (list.empty()) return false;
  // One malformed or empty entry rejects the whole list.
  for (const auto& key : list)
    if (!isEd25519PublicKeyHex(key)) return false;
  return true;
}

bool verifiesUnderAny(std::string_view keys, std::string_view message, std::string_view signature) {
  // A malformed key fails to verify and the next is tried; with no keys the answer is false.
  for (const auto& key : keysOf(keys))
    if (verifyEd25519(key, message, signature)) return true;
  return false;
}

std::optional<std::string> envelopeRefusal(std::string_view keys, std::string_view envelopeText,
                                           const ExpectedDocument& expected, int64_t nowSeconds,
                                           formats::EnvelopeFields* fields) {
  const auto envelope = formats::parseEnvelope(envelopeText);
  if (!envelope) return "unreadable";
  if (!verifiesUnderAny(keys, envelope->message, envelope->signature)) return "invalid";
  const formats::EnvelopeFields& f = envelope->fields;
  if (f.file != expected.file) return "file";
  if (f.version != expected.version) return "version";
  if (f.locale != expected.locale) return "locale";
  // The expiry second itself is too late: with expires 1000, 999 passes and 1000 is refused.
  // Without an expiry there is no time limit.
  if (f.expires && nowSeconds >= *f.expires) return "expired";
  // Filled in on success alone, so a caller must not read it after a refusal.
  if (fields) *fields = f;
  return std::nullopt;
}

std::optional<std::string> signedDocumentRefusal(std::string_view keys, std::string_view document,
                                                 std::string_view envelopeText, const ExpectedDocument& expected,
                                                 int64_t nowSeconds) {
  formats::EnvelopeFields f;
  // The envelope vouches for a digest; the lines below tie this document to it.
  if (auto refusal = envelopeRefusal(keys, envelopeText, expected, nowSeconds, &f)) return refusal;
  if (f.sha256Hex != formats::sha256Hex(document)) return "digest";
  // The size is compared when the envelope states one.
  if (f.size && *f.size != static_cast<int64_t>(document.size())) return "size";
  return std::nullopt;
}

std::optional<std::string> pairEnvelopeRefusal(std::string_view keys, std::string_view document,
                                               std::string_view pairText, const ExpectedDocument& expected,
                                               int64_t nowSeconds) {
  const auto pair = formats::parsePairEnvelope(pairText);
  // The comparisons below cover neither version nor locale, so an expectation that names either is
  // refused rather than ignored.
  if (!pair || !expected.version.empty() || !expected.locale.empty()) return "unreadable";
  if (!verifiesUnderAny(keys, pair->message, pair->signature)) return "invalid";
  const formats::PairEnvelopeFields& f = pair->fields;
  if (f.file != expected.file) return "file";
  if (f.expires && nowSeconds >= *f.expires) return "expired";
  const std::string digest = formats::sha256Hex(document);
  // One signature covers two states of the file, and the document may be either of them.
  if (digest != f.beforeSha256Hex && digest != f.afterSha256Hex) return "digest";
  return std::nullopt;
}

}  // namespace launcher::platform
