/*
 * Computes MD5 through OpenSSL and compares digests written in hex. After a failed setup or
 * update, usable stays false, further data is ignored and hexDigest gives an empty string.
 */
#include "launcher/formats/md5.h"

#include <openssl/evp.h>

#include "launcher/formats/hex.h"

namespace launcher::formats {

struct Md5::State {
  EVP_MD_CTX* ctx = nullptr;
  bool usable = false;
  // OpenSSL accepts null here, so a failed allocation needs no test.
  ~State() { EVP_MD_CTX_free(ctx); }
};

Md5::Md5() : state_(std::make_unique<State>()) {
  state_->ctx = EVP_MD_CTX_new();
  state_->usable = state_->ctx && EVP_DigestInit_ex(state_->ctx, EVP_md5(), nullptr) == 1;
}

Md5::~Md5() = default;

void Md5::update(std::string_view data) {
  if (state_->usable && !data.empty()) state_->usable = EVP_DigestUpdate(state_->ctx, data.data(), data.size()) == 1;
}

std::string Md5::hexDigest() {
  if (!state_->usable) return "";
  // Finalising ends the calculation, so a second call gives an empty string.
  state_->usable = false;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(state_->ctx, digest, &length) != 1) return "";
  return toHex(std::string_view(reinterpret_cast<const char*>(digest), length));
}

std::string md5Hex(std::string_view data) {
  Md5 md5;
  md5.update(data);
  return md5.hexDigest();
}

bool isMd5Hex(std::string_view text) { return isHexText(text, 32); }

// Two empty strings, as failed digests give, do not count as the same. Digit values are compared,
// so letter case makes no difference.
bool sameMd5Hex(std::string_view actual, std::string_view expected) {
  if (!isMd5Hex(actual) || !isMd5Hex(expected)) return false;
  for (size_t i = 0; i < actual.size(); ++i)
    if (hexDigitValue(actual[i]) != hexDigitValue(expected[i])) return false;
  return true;
}

}  // namespace launcher::formats
