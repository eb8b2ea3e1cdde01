#include "launcher/platform/signature.h"

#include <openssl/evp.h>

#include <memory>

#include "launcher/formats/hex.h"
namespace launcher::platform {

namespace {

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
  const std::string raw = *formats::fromHex(publicKeyHex);
  std::unique_ptr<EVP_PKEY, KeyFree> key(EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(raw.data()), raw.size()));
  std::unique_ptr<EVP_MD_CTX, ContextFree> ctx(EVP_MD_CTX_new());
  if (!key || !ctx) return false;
  // Ed25519 hashes internally: no digest is named, and the message goes in one call.
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

}  // namespace launcher::platform
