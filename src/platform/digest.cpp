/*
 * Computes MD5 digests through OpenSSL and compares them in hexadecimal form. Data goes in through
 * update in as many pieces as needed, and hexDigest ends the computation. A failure at any step
 * clears `usable`, after which updates do nothing and the digest is empty.
 */
#include "platform/digest.h"

#include <openssl/evp.h>

namespace platform {

struct Md5::State {
  EVP_MD_CTX* ctx = nullptr;
  bool usable = false;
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
  // Cleared before finishing, so a second call gives an empty string and later updates are
  // ignored.
  state_->usable = false;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(state_->ctx, digest, &length) != 1) return "";
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    // High half first: the byte 0x3f becomes "3f".
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 15]);
  }
  return out;
}

std::string md5Hex(std::string_view data) {
  Md5 md5;
  md5.update(data);
  return md5.hexDigest();
}

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool isMd5Hex(std::string_view text) {
  if (text.size() != 32) return false;
  for (char c : text)
    if (hexValue(c) < 0) return false;
  return true;
}

// Compares digit values, so "AB" equals "ab". Text that is not 32 hex digits matches nothing, so
// two empty digests are not the same.
bool sameMd5Hex(std::string_view actual, std::string_view expected) {
  if (!isMd5Hex(actual) || !isMd5Hex(expected)) return false;
  for (size_t i = 0; i < actual.size(); ++i)
    if (hexValue(actual[i]) != hexValue(expected[i])) return false;
  return true;
}

}  // namespace platform
