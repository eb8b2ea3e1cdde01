#include "launcher/clientutil/file_util.h"

#include <new>

#include "launcher/formats/hex.h"
#include "launcher/formats/md5.h"

namespace launcher::clientutil {

namespace {

constexpr std::size_t kHexChunkBytes = 32 * 1024;


}  // namespace

// Hashing in pieces gives the same digest as one long text, because each byte becomes two digits
// on its own: 40000 bytes go in as 65536 and then 14464 characters.
std::string md5OfHexText(const std::string& bytes) {
  formats::Md5 md5;
  std::string hex;
  hex.reserve(kHexChunkBytes * 2);
  for (std::size_t at = 0; at < bytes.size(); at += kHexChunkBytes) {
    hex.clear();
    formats::appendHex(hex, std::string_view(bytes).substr(at, kHexChunkBytes), formats::HexCase::Upper);
    md5.update(hex);
  }
  std::string digest = md5.hexDigest();
  if (digest.empty()) throw std::bad_alloc();
  return digest;
}

FileUtil::FileUtil(platform::Files& files, PlatformName platformName, platform::Log& log)
    : files_(files), platformName_(std::move(platformName)), log_(log) {}

std::string FileUtil::resolved(const std::string& path) const {
  // Anchored at the working folder so that the search list never applies; "" stays "" and fails.
  if (path.empty() || path[0] == '/') return path;
  // In the folder "/srv/game", "a.txt" becomes "/srv/game/a.txt"; the root "/" gets no second
  // slash. When the folder is unknown, the path goes on unchanged.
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
  // Without a code, presence is enough and no hash is computed.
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
  // Entering is tried first, so the log line appears only for a folder made by this call.
  if (files_.canEnterDirectory(full)) return true;
  if (!files_.createDirectory(full)) return false;
  log_.write("path create OK------> " + path);
  return true;
}

}  // namespace launcher::clientutil
