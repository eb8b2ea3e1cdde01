#pragma once
// An Ed25519 key pair made from a fixed seed, for tests that need signed manifests without the
// publishing tool.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace launcher::testing_support {

class TestSigner {
 public:
  explicit TestSigner(unsigned char seedByte = 7);
  // 64 lower-case hex characters.
  const std::string& publicKeyHex() const { return publicKeyHex_; }
  // The 64-byte signature of `message`.
  std::string sign(std::string_view message) const;
  // The signed envelope ("<document>.sig") of `document` as `file`; `version` and `locale` for a
  // manifest ("" for the server configuration), with an optional expiry in Unix seconds.
  std::string envelope(const std::string& file, const std::string& version, const std::string& locale,
                       std::string_view document, std::optional<int64_t> expires = std::nullopt) const;
  // The key-change document from this key to `toHex`, signed by this key.
  std::string keyChange(const std::string& toHex, std::optional<int64_t> notBefore = std::nullopt) const;
  // The same with the size line ("<manifest>.sized.sig"): `size` when given, else the document's.
  std::string sizedEnvelope(const std::string& file, const std::string& version, const std::string& locale,
                            std::string_view document, std::optional<int64_t> expires = std::nullopt,
                            std::optional<int64_t> size = std::nullopt) const;

 private:
  std::string seed_;
  std::string publicKeyHex_;
};

}  // namespace launcher::testing_support
