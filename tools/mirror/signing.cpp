/*
 * Creates, loads and uses Ed25519 signing keys, and runs the key generation command with its
 * optional rotation. SigningKey wraps an OpenSSL key, and its methods report failure with an empty
 * value or false instead of throwing. The command checks its arguments and any existing chain
 * first, then generates the key, writes the private file, the public file and last the chain. In a
 * rotation the old key signs the change to the new one, and that signed link is appended to the
 * chain text read earlier. Copies of private key text held here are wiped after use.
 */
#include "signing.h"

#include "launcher/formats/hex.h"
#include "launcher/formats/key_change.h"
#include "launcher/platform/desktop/atomic_file.h"
#include "launcher/formats/temp_name.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace launcher::mirror {

namespace {

// Takes over the caller's reference and frees it with the last copy. A null key is allowed and
// gives an empty-valued pointer, which load() tests for.
std::shared_ptr<evp_pkey_st> own(EVP_PKEY* key) { return std::shared_ptr<evp_pkey_st>(key, &EVP_PKEY_free); }

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};

// The public file is no secret, but it is the value a deployment copies: whole or not at all.
bool writePublicFile(const std::string& path, const std::string& content, std::string* error) {
  return platform::atomicReplace(path, content, error);
}

}  // namespace

std::optional<SigningKey> SigningKey::load(const std::string& pemFile, std::string* error) {
  std::ifstream in(pemFile, std::ios::binary);
  std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A file that could not be opened has its fail bit set without the end bit, so it stops here. An
  // empty file passes and is refused below as holding no key.
  if (!in.good() && !in.eof()) {
    *error = "cannot read the signing key " + pemFile;
    return std::nullopt;
  }
  // The BIO reads straight from `pem` without copying it, so the text must stay intact until the
  // key is parsed.
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  auto key = own(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  // Wipe the copy of the key text; the parsed key lives on in the library's own memory.
  OPENSSL_cleanse(pem.data(), pem.size());
  // Other key types parse well too, an RSA key for example, but sign() counts on 64-byte
  // signatures and publicKeyHex() on 32-byte keys.
  if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) {
    *error = pemFile + " holds no PEM Ed25519 private key";
    return std::nullopt;
  }
  return SigningKey(std::move(key));
}

std::optional<SigningKey> SigningKey::generate() {
  EVP_PKEY* key = nullptr;
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr),
                                                                  &EVP_PKEY_CTX_free);
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &key) != 1) return std::nullopt;
  return SigningKey(own(key));
}

// Returns the raw 64-byte signature, or "" on any failure, so callers must test for empty. The
// digest argument is null because Ed25519 does its own hashing and takes the message in one call.
std::string SigningKey::sign(std::string_view message) const {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  std::string signature(64, '\0');
  size_t length = signature.size();
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
      EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1 ||
      length != signature.size()) {
    return "";
  }
  return signature;
}

// The length is checked before OpenSSL is called. A wrong size, a setup error and a mismatch all
// give the same false.
bool SigningKey::verifies(std::string_view message, std::string_view signature) const {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  return ctx && signature.size() == 64 && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()) == 1 &&
         EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

std::string SigningKey::publicKeyHex() const {
  unsigned char raw[32];
  size_t length = sizeof raw;
  if (EVP_PKEY_get_raw_public_key(key_.get(), raw, &length) != 1 || length != sizeof raw) return "";
  return formats::toHex(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw));
}

// The PEM is unencrypted, as no cipher is passed. The caller owns the returned text and has to
// wipe it, as runKeygen does.
std::string SigningKey::privateKeyPem() const {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key_.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) return "";
  char* data = nullptr;
  // `data` points into the BIO's own buffer, so it is copied and then wiped before the BIO is
  // freed.
  const long size = BIO_get_mem_data(bio.get(), &data);
  std::string pem(data, static_cast<size_t>(size));
  OPENSSL_cleanse(data, static_cast<size_t>(size));
  return pem;
}

// Writes and syncs a temp file, then links it to `path`, so the final name only ever appears with
// complete content.
bool writeNewPrivateFile(const std::string& path, const std::string& content, std::string* error) {
  const std::string temp = formats::tempPathBeside(path);
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    *error = "cannot create " + temp + ": " + std::strerror(errno);
    return false;
  }
  // The mode given to open() is cut by the umask, never widened; fchmod makes it exact.
  bool ok = ::fchmod(fd, 0600) == 0 && platform::writeAll(fd, content.data(), content.size()) && ::fsync(fd) == 0;
  // close() stands first so that the descriptor is released even when an earlier step failed.
  ok = ::close(fd) == 0 && ok;
  if (!ok) {
    ::unlink(temp.c_str());
    *error = "cannot write " + temp;
    return false;
  }
  // link() fails when `path` exists, so an existing key is never replaced.
  const bool linked = ::link(temp.c_str(), path.c_str()) == 0;
  // Saved at once, since the unlink below may change errno.
  const int linkError = errno;
  ::unlink(temp.c_str());
  if (!linked) {
    *error = linkError == EEXIST ? path + " exists; a key is never overwritten"
                                 : "cannot create " + path + ": " + std::strerror(linkError);
    return false;
  }
  platform::syncParentFolder(path);
  return true;
}

namespace {

// The key chain as it stands ("" when the file does not exist), checked to be one that the
// rotation from `fromHex` may extend; nullopt (and `error` set) otherwise.
std::optional<std::string> extendableChain(const std::string& path, const std::string& fromHex, std::string* error) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return std::string();
  std::ifstream in(path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.good() && !in.eof()) {
    *error = "cannot read the key chain " + path;
    return std::nullopt;
  }
  // An empty file counts as a chain with no links yet, so there is no last key to compare.
  if (text.empty()) return text;
  const auto chain = formats::parseKeyChain(text);
  if (!chain) {
    *error = path + " is not a key chain";
    return std::nullopt;
  }
  // Links must join up: after A to B and B to C, only C may sign the next change.
  if (chain->back().fields.toHex != fromHex) {
    *error = path + " ends at the key " + chain->back().fields.toHex + ", not at the --rotate-from key " + fromHex;
    return std::nullopt;
  }
  // The caller adds one link, so a chain one short of the limit still passes and ends exactly
  // full.
  if (chain->size() >= formats::kMaxKeyChainLinks) {
    *error = path + " holds " + std::to_string(chain->size()) +
             " key changes, the most a device reads; drop the oldest ones first";
    return std::nullopt;
  }
  return text;
}

}  // namespace

int runKeygen(const KeygenOptions& options, std::ostream& out, std::ostream& err) {
  return runKeygen(options, RotationOptions{}, out, err);
}

// Returns 2 for a refusal before any key is generated, 1 for a failure from then on, and 0 on
// success.
int runKeygen(const KeygenOptions& options, const RotationOptions& rotation, std::ostream& out, std::ostream& err) {
  if (options.privateOut.empty() || options.publicOut.empty() || options.privateOut == options.publicOut) {
    err << "mirror keygen: --out-private and --out-public name two different files\n";
    return 2;
  }
  // The first test is true when just one of the two is given. A negative notBefore means it was
  // not given, while 0 is a real value.
  if (rotation.rotateFrom.empty() != rotation.chainFile.empty() ||
      (rotation.notBefore >= 0 && rotation.rotateFrom.empty())) {
    err << "mirror keygen: --rotate-from and --chain go together, and --not-before needs them\n";
    return 2;
  }
  std::error_code exists;
  for (const std::string* file : {&options.privateOut, &options.publicOut})
    if (std::filesystem::exists(*file, exists)) {
      // A refusal like every other: nothing is written, the key in place stays.
      err << "mirror keygen: " << *file << " exists; a key is never overwritten\n";
      return 2;
    }
  std::optional<SigningKey> from;
  std::string chain;
  std::string error;
  if (!rotation.rotateFrom.empty()) {
    from = SigningKey::load(rotation.rotateFrom, &error);
    std::optional<std::string> existing;
    // When load() failed, `existing` stays empty, so the one test below covers both failures and
    // `error` holds the message of whichever came first.
    if (from) existing = extendableChain(rotation.chainFile, from->publicKeyHex(), &error);
    if (!existing) {
      err << "mirror keygen: " << error << "\n";
      return 2;
    }
    chain = std::move(*existing);
  }
  auto key = SigningKey::generate();
  if (!key) {
    err << "mirror keygen: no key could be generated\n";
    return 1;
  }
  const std::string publicHex = key->publicKeyHex();
  std::string pem = key->privateKeyPem();
  // If encoding failed, no write is tried and `error` stays empty, which selects the general
  // message below.
  const bool wrote = !publicHex.empty() && !pem.empty() && writeNewPrivateFile(options.privateOut, pem, &error);
  OPENSSL_cleanse(pem.data(), pem.size());
  if (!wrote) {
    err << "mirror keygen: " << (error.empty() ? "the key could not be encoded" : error) << "\n";
    return 1;
  }
  // Comes after the private file, so a public key is not published before its private half is
  // stored.
  if (!writePublicFile(options.publicOut, publicHex + "\n", &error)) {
    err << "mirror keygen: " << error << "\n";
    return 1;
  }
  if (from) {
    // Last, so the chain never names a key whose private half was not kept.
    const std::string message = formats::keyChangeMessage(
        {from->publicKeyHex(), publicHex,
         rotation.notBefore < 0 ? std::nullopt : std::optional<int64_t>(rotation.notBefore)});
    // The old key signs, so whoever already accepts it can check the new one. An empty message
    // ends in the same error as a failed signature.
    const std::string signature = message.empty() ? "" : from->sign(message);
    if (signature.empty()) {
      err << "mirror keygen: the key change could not be signed\n";
      return 1;
    }
    if (!platform::atomicReplace(rotation.chainFile, chain + formats::keyChangeText(message, signature), &error)) {
      err << "mirror keygen: " << error << "\n";
      return 1;
    }
  }
  out << publicHex << "\n";
  return 0;
}

}  // namespace launcher::mirror
