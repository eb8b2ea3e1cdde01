/*
 * Signs test documents with an Ed25519 key derived from a single byte. Each document method builds
 * a message from its fields, signs it and joins message and signature into the final text. An
 * empty message means that the fields were refused, and it throws before anything is signed.
 */
#include "support/test_signer.h"

#include <openssl/evp.h>

#include <memory>
#include <stdexcept>

#include "launcher/formats/hex.h"
#include "launcher/formats/key_change.h"
#include "launcher/formats/signed_envelope.h"

namespace launcher::testing_support {

namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

Key keyFrom(const std::string& seed) {
  return Key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                          reinterpret_cast<const unsigned char*>(seed.data()), seed.size()),
             &EVP_PKEY_free);
}

}  // namespace

// The seed is the same byte 32 times, so equal bytes give equal keys on every run and different
// bytes give different signers. The 32-byte public key becomes 64 hex digits.
TestSigner::TestSigner(unsigned char seedByte) : seed_(32, static_cast<char>(seedByte)) {
  Key key = keyFrom(seed_);
  unsigned char raw[32];
  size_t length = sizeof raw;
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), raw, &length) != 1) throw std::runtime_error("ed25519 key");
  publicKeyHex_ = formats::toHex(std::string_view(reinterpret_cast<const char*>(raw), length));
}

// Rebuilds the key from the seed on each call. No digest is named because Ed25519 does its own
// hashing and takes the message in one call; the signature is 64 bytes.
std::string TestSigner::sign(std::string_view message) const {
  Key key = keyFrom(seed_);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  std::string signature(64, '\0');
  size_t length = signature.size();
  if (!key || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1) {
    throw std::runtime_error("ed25519 sign");
  }
  return signature;
}

std::string TestSigner::envelope(const std::string& file, const std::string& version, const std::string& locale,
                                 std::string_view document, std::optional<int64_t> expires) const {
  const std::string message =
      formats::envelopeMessage({file, version, locale, expires, formats::sha256Hex(document)});
  if (message.empty()) throw std::runtime_error("envelope fields");
  return formats::envelopeText(message, sign(message));
}

// Signed with this signer's key, the one being replaced by `toHex`.
std::string TestSigner::keyChange(const std::string& toHex, std::optional<int64_t> notBefore) const {
  const std::string message = formats::keyChangeMessage({publicKeyHex_, toHex, notBefore});
  if (message.empty()) throw std::runtime_error("key change fields");
  return formats::keyChangeText(message, sign(message));
}

std::string TestSigner::sizedEnvelope(const std::string& file, const std::string& version, const std::string& locale,
                                      std::string_view document, std::optional<int64_t> expires,
                                      std::optional<int64_t> size) const {
  formats::EnvelopeFields fields{file, version, locale, expires, formats::sha256Hex(document)};
  // Without `size` the true length is signed. A given value is taken as it is: "abc" with size 5
  // states 5, though the hash still covers three bytes.
  fields.size = size ? *size : static_cast<int64_t>(document.size());
  const std::string message = formats::envelopeMessage(fields);
  if (message.empty()) throw std::runtime_error("envelope fields");
  return formats::envelopeText(message, sign(message));
}

}  // namespace launcher::testing_support
