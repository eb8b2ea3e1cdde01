#pragma once
// An Ed25519 key pair made from a fixed seed, for tests that need signed manifests without the
// publishing tool.

#include <string>
#include <string_view>

namespace testing_support {

class TestSigner {
 public:
  explicit TestSigner(unsigned char seedByte = 7);
  // 64 lower-case hex characters.
  const std::string& publicKeyHex() const { return publicKeyHex_; }
  // The 64-byte signature of `message`.
  std::string sign(std::string_view message) const;

 private:
  std::string seed_;
  std::string publicKeyHex_;
};

}  // namespace testing_support
