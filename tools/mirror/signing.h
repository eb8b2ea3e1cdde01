#pragma once
// Manifest signing for `mirror publish --sign-key` and the key pairs of `mirror keygen`.
//
// Key files:
//   - private: a PEM "PRIVATE KEY" (PKCS #8) Ed25519 key, as `openssl genpkey -algorithm ed25519`
//     writes it; created with mode 0600 and never printed;
//   - public: the 32-byte public key as 64 lower-case hex characters and a line feed, the value of
//     the launcher setting ResourcePublicKey.
// A signature file ("<document>.sig", beside each manifest and the server configuration) is the
// signed envelope of formats/signed_envelope.h: the document's SHA-256, name, version, locale and
// expiry, signed with this key. Beside a manifest "<manifest>.sized.sig" is the same envelope
// with its size line, which launchers fetch before the manifest.

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

struct evp_pkey_st;

namespace launcher::mirror {

class SigningKey {
 public:
  // nullopt (and `error` set) when the file cannot be read or holds no Ed25519 private key.
  static std::optional<SigningKey> load(const std::string& pemFile, std::string* error);
  // A fresh key from the system's random source; nullopt when that fails.
  static std::optional<SigningKey> generate();

  // The 64-byte signature of `message`; "" on a failure of the crypto library.
  std::string sign(std::string_view message) const;
  // Whether `signature` (64 bytes) is this key's over `message`.
  bool verifies(std::string_view message, std::string_view signature) const;
  // 64 lower-case hex characters.
  std::string publicKeyHex() const;
  // The private key as PEM text.
  std::string privateKeyPem() const;

 private:
  explicit SigningKey(std::shared_ptr<evp_pkey_st> key) : key_(std::move(key)) {}
  std::shared_ptr<evp_pkey_st> key_;
};

// Writes `content` as a new file readable by its owner only (0600), atomically: a temp file is
// filled and synced, then linked under `path`. Refuses (false, `error` set) when `path` exists.
bool writeNewPrivateFile(const std::string& path, const std::string& content, std::string* error);

struct KeygenOptions {
  std::string privateOut;
  std::string publicOut;
};

// A rotation: the current private key, which signs the key change to the new one, and the key
// chain file (formats/key_change.h) the change is appended to, created when missing.
struct RotationOptions {
  std::string rotateFrom;  // "" for no rotation
  std::string chainFile;
  int64_t notBefore = -1;  // Unix seconds before which devices do not trust the new key; -1: none
};

// The `keygen` command: a new key pair in the two files; prints the public key hex (never the
// private key). With a rotation, it first checks that the chain is one and ends at the
// `rotateFrom` key, and after writing the pair appends the key change from that key to the new
// one, signed by it, to the chain (atomically replaced). Returns the exit code.
int runKeygen(const KeygenOptions& options, std::ostream& out, std::ostream& err);
int runKeygen(const KeygenOptions& options, const RotationOptions& rotation, std::ostream& out, std::ostream& err);

}  // namespace launcher::mirror
