#include "platform/signature.h"

#include <openssl/evp.h>

#include <memory>

namespace platform {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct ContextFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

}  // namespace

bool isEd25519PublicKeyHex(std::string_view text) {
  if (text.size() != kEd25519PublicKeyHexLength) return false;
  for (char c : text)
    if (hexValue(c) < 0) return false;
  return true;
}

bool verifyEd25519(std::string_view publicKeyHex, std::string_view message, std::string_view signature) {
  if (!isEd25519PublicKeyHex(publicKeyHex) || signature.size() != kEd25519SignatureBytes) return false;
  unsigned char raw[kEd25519PublicKeyHexLength / 2];
  for (size_t i = 0; i < sizeof raw; ++i)
    raw[i] = static_cast<unsigned char>(hexValue(publicKeyHex[2 * i]) << 4 | hexValue(publicKeyHex[2 * i + 1]));
  std::unique_ptr<EVP_PKEY, KeyFree> key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, raw, sizeof raw));
  std::unique_ptr<EVP_MD_CTX, ContextFree> ctx(EVP_MD_CTX_new());
  if (!key || !ctx) return false;
  // Ed25519 hashes internally: no digest is named, and the message goes in one call.
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

}  // namespace platform
