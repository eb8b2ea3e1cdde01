#include "clientutil/file_util.h"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <new>

namespace clientutil {

namespace {

constexpr std::size_t kHexChunkBytes = 32 * 1024;

std::string lowerHex(const unsigned char* data, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    out += kDigits[data[i] >> 4];
    out += kDigits[data[i] & 0x0f];
  }
  return out;
}

void appendUpperHex(std::string& out, const char* data, std::size_t size) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  for (std::size_t i = 0; i < size; ++i) {
    auto byte = static_cast<unsigned char>(data[i]);
    out += kDigits[byte >> 4];
    out += kDigits[byte & 0x0f];
  }
}

}  // namespace

std::string md5OfHexText(const std::string& bytes) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) throw std::bad_alloc();
  std::string hex;
  hex.reserve(kHexChunkBytes * 2);
  for (std::size_t at = 0; at < bytes.size(); at += kHexChunkBytes) {
    hex.clear();
    appendUpperHex(hex, bytes.data() + at, std::min(kHexChunkBytes, bytes.size() - at));
    EVP_DigestUpdate(ctx.get(), hex.data(), hex.size());
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &size) != 1) throw std::bad_alloc();
  return lowerHex(digest, size);
}

FileUtil::FileUtil(platform::Files& files, PlatformName platformName, platform::Log& log)
    : files_(files), platformName_(std::move(platformName)), log_(log) {}

std::string FileUtil::resolved(const std::string& path) const {
  // Anchored at the working folder so that the search list never applies; "" stays "" and fails.
  if (path.empty() || path[0] == '/') return path;
  std::string cwd = files_.currentDirectory();
  if (cwd.empty()) return path;
  if (cwd.back() != '/') cwd += '/';
  return cwd + path;
}

std::optional<std::string> FileUtil::readFile(const std::string& path) const {
  std::string full = resolved(path);
  if (full.empty()) return std::nullopt;
  return files_.readFile(full);
}

void FileUtil::writeFile(const std::string& path, const std::string& content) {
  std::string full = resolved(path);
  if (!full.empty()) files_.replaceFileAtomically(full, content);
}

void FileUtil::removeFile(const std::string& path) {
  writeFile(path, "");
  if (platformName_() == "windows") return;
  std::string full = resolved(path);
  if (!full.empty()) files_.removeFile(full);
}

bool FileUtil::checkFile(const std::string& path, const std::optional<std::string>& code) const {
  log_.write("fileName=" + path);
  log_.write("remote file cryptoCode=" + code.value_or("nil"));
  std::optional<std::string> content = readFile(path);
  if (!content) return false;
  if (!code) return true;
  std::string local = md5OfHexText(*content);
  log_.write("local  file cryptoCode=" + local);
  if (local != *code) return false;
  log_.write("md5 code is same, do not download...");
  return true;
}

bool FileUtil::checkDirOK(const std::string& path) {
  std::string full = resolved(path);
  if (full.empty()) return false;
  if (files_.canEnterDirectory(full)) return true;
  if (!files_.createDirectory(full)) return false;
  log_.write("path create OK------> " + path);
  return true;
}

}  // namespace clientutil
