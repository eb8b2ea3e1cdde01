#include "platform/desktop/desktop_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/desktop/atomic_file.h"
#include "platform/temp_name.h"

namespace platform {

namespace {

bool isAbsolute(const std::string& p) { return !p.empty() && p[0] == '/'; }

bool statKind(const std::string& p, bool wantDir) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return false;
  return wantDir ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode);
}

std::string withSlash(std::string p) {
  if (!p.empty() && p.back() != '/') p += '/';
  return p;
}

}  // namespace

DesktopFiles::DesktopFiles(std::string appRoot, std::string writablePath)
    : appRoot_(withSlash(std::move(appRoot))), writable_(withSlash(std::move(writablePath))) {}

std::string DesktopFiles::anchored(const std::string& entry) const {
  return isAbsolute(entry) ? entry : appRoot_ + entry;
}

void DesktopFiles::addSearchPath(const std::string& entry) { entries_.push_back(entry); }

std::string DesktopFiles::fullPathForFilename(const std::string& name) const {
  if (name.empty()) return "";
  if (isAbsolute(name)) return name;
  for (const auto& e : entries_) {
    std::string candidate = withSlash(anchored(e)) + name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0) return candidate;
  }
  return "";
}

bool DesktopFiles::isFileExist(const std::string& path) const {
  std::string full = fullPathForFilename(path);
  return !full.empty() && statKind(full, false);
}

bool DesktopFiles::isDirectoryExist(const std::string& path) const {
  std::string full = fullPathForFilename(path);
  return !full.empty() && statKind(full, true);
}

std::optional<std::string> DesktopFiles::readFile(const std::string& path) const {
  std::string full = fullPathForFilename(path);
  if (full.empty() || !statKind(full, false)) return std::nullopt;
  FILE* f = std::fopen(full.c_str(), "rb");
  if (!f) return std::nullopt;
  std::string out;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  bool bad = std::ferror(f) != 0;
  std::fclose(f);
  if (bad) return std::nullopt;
  return out;
}

bool DesktopFiles::writeFile(const std::string& path, const std::string& data, const std::string& mode) {
  FILE* f = std::fopen(path.c_str(), mode.c_str());
  if (!f) return false;
  if (!data.empty()) std::fwrite(data.data(), 1, data.size(), f);
  std::fclose(f);
  return true;
}

bool DesktopFiles::replaceFileAtomically(const std::string& path, const std::string& data) {
  return atomicReplace(path, data);
}

std::unique_ptr<PendingFile> DesktopFiles::beginReplace(const std::string& path) {
  auto writer = std::make_unique<AtomicFileWriter>(path);
  if (!writer->ok()) return nullptr;
  return writer;
}

bool DesktopFiles::createDirectory(const std::string& path) { return ::mkdir(path.c_str(), 0755) == 0; }

bool DesktopFiles::canEnterDirectory(const std::string& path) const {
  return statKind(path, true) && ::access(path.c_str(), X_OK) == 0;
}

bool DesktopFiles::removeDirectory(const std::string& path) { return ::rmdir(path.c_str()) == 0; }

bool DesktopFiles::removeFile(const std::string& path) { return ::unlink(path.c_str()) == 0; }

std::vector<Files::Entry> DesktopFiles::listDirectory(const std::string& path) const {
  std::vector<Entry> out;
  DIR* d = ::opendir(path.c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    EntryKind kind = EntryKind::Other;
    // Most file systems name the kind in the entry itself, which spares a stat per entry.
    if (e->d_type == DT_DIR) {
      kind = EntryKind::Directory;
    } else if (e->d_type == DT_REG) {
      kind = EntryKind::File;
    } else if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      const std::string full = withSlash(path) + name;
      if (::lstat(full.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) kind = EntryKind::Directory;
        else if (S_ISREG(st.st_mode)) kind = EntryKind::File;
      }
    }
    out.push_back({std::move(name), kind});
  }
  ::closedir(d);
  return out;
}

std::string DesktopFiles::currentDirectory() const {
  char buf[4096];
  return ::getcwd(buf, sizeof buf) ? std::string(buf) : std::string();
}

}  // namespace platform
