#include "launcher/launch/run/file_store.h"

#include <vector>

#include "launcher/launch/core/text.h"
#include "launcher/launch/run/manifest.h"

namespace launcher::launch {

namespace {

bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Calls `fn` with each "/"-separated segment, in order; stops and gives false when `fn` does.
template <typename Fn>
bool eachSegment(std::string_view path, Fn fn) {
  size_t start = 0;
  for (;;) {
    const size_t slash = path.find('/', start);
    if (!fn(path.substr(start, slash == std::string_view::npos ? slash : slash - start))) return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

}  // namespace

std::string belowDownloadFolder(std::string_view relative) {
  const size_t start = relative.find_first_not_of('/');
  if (start == std::string_view::npos) return "";
  std::string collapsed = collapsedPath(relative.substr(start));
  return isSafeRelativePath(collapsed) ? collapsed : "";
}

bool isSafeRelativePath(std::string_view relative) {
  if (relative.empty() || relative.front() == '/' || relative.back() == '/') return false;
  for (char c : relative)
    if (c == '\\' || c == '\0') return false;
  // A drive ("C:", "c:x") would leave the download folder on Windows; ':' elsewhere is a name.
  if (relative.size() >= 2 && isAsciiLetter(relative[0]) && relative[1] == ':') return false;
  // "." and empty segments name the same file as a shorter path ("./md5.txt", "a//b").
  return eachSegment(relative, [](std::string_view segment) {
    return !segment.empty() && segment != "." && segment != "..";
  });
}

bool FileStore::writeFile(const std::string& path, const std::string& content, const std::string& mode) {
  return files_.writeFile(path, content, mode);
}

bool FileStore::writeFileAtomically(const std::string& path, const std::string& content) {
  return files_.replaceFileAtomically(path, content);
}

bool FileStore::appendAfter(const std::string& path, uint64_t keep, std::string_view data) {
  auto file = files_.openAppend(path, keep);
  return file && file->write(data);
}

std::optional<std::string> FileStore::readFile(const std::string& path) const { return files_.readFile(path); }

void FileStore::logLine(const std::string& line) const {
  if (log_) log_->write(line);
}

bool FileStore::exists(const std::string& path) const {
  return files_.isFileExist(path) || files_.isDirectoryExist(path);
}

bool FileStore::removeFile(const std::string& path) {
  return files_.removeFile(path) || !exists(path);
}

bool FileStore::mkdir(const std::string& path) {
  if (exists(path)) return true;
  return files_.createDirectory(path);
}

bool FileStore::rmdir(const std::string& path) {
  if (!exists(path)) return true;
  removeTree(path);
  return true;
}

void FileStore::removeTree(const std::string& folder) {
  const auto listing = files_.listDirectory(folder);
  if (listing.failed && log_) log_->write("cannot list: " + folder);
  for (const auto& entry : listing) {
    std::string full = folder + entry.name;
    if (entry.kind == platform::Files::EntryKind::Directory) {
      removeTree(full + "/");
    } else if (entry.kind == platform::Files::EntryKind::File) {
      files_.removeFile(full);
    }
  }
  if (!files_.removeDirectory(folder) && log_) log_->write("rmdir failed: " + folder);
}

bool FileStore::checkDirOK(const std::string& path) {
  if (files_.canEnterDirectory(path)) return true;
  return files_.createDirectory(path);
}

void FileStore::createParents(const std::string& relative) {
  auto pieces = split(relative, "/");
  std::string prefix = downloadPath();
  for (size_t i = 0; i + 1 < pieces->size(); ++i) {
    prefix += (*pieces)[i] + "/";
    checkDirOK(prefix);
  }
}

bool FileStore::checkPath(const std::string& name) {
  const std::string relative = belowDownloadFolder(name);
  if (relative.empty() || downloadPath().empty()) return true;
  if (!exists(downloadPath() + relative)) createParents(relative);
  return true;
}

bool FileStore::fits(const std::string& root, const std::string& relative) {
  if (root.empty() || root.size() + relative.size() > kMaxPathBytes) return false;
  return eachSegment(relative, [](std::string_view segment) { return segment.size() <= kMaxNameBytes; });
}

bool FileStore::canEverStore(const std::string& relative, Folders folders) const {
  const std::string root = downloadPath();
  if (!fits(root, relative) || files_.isDirectoryExist(root + relative)) return false;
  if (folders == Folders::Known) return true;
  for (size_t slash = relative.find('/'); slash != std::string::npos; slash = relative.find('/', slash + 1))
    if (files_.isFileExist(root + relative.substr(0, slash))) return false;
  return true;
}

bool FileStore::admit(const std::string& relative, Folders folders) {
  // canEverStore's judgement and checkPath's folders in one walk of the path: an entry's start
  // asks once and goes on.
  const std::string root = downloadPath();
  if (!fits(root, relative) || files_.isDirectoryExist(root + relative)) return false;
  if (folders == Folders::Known) return true;
  for (size_t slash = relative.find('/'); slash != std::string::npos; slash = relative.find('/', slash + 1))
    if (files_.isFileExist(root + relative.substr(0, slash))) return false;
  const std::string below = belowDownloadFolder(relative);
  if (!below.empty() && !exists(root + below)) createParents(below);
  return true;
}

bool FileStore::saveFile(const std::string& content, const std::string& name) {
  const std::string relative = belowDownloadFolder(name);
  if (relative.empty() || downloadPath().empty()) return false;
  std::string target = downloadPath() + relative;
  if (!exists(target)) createParents(relative);
  return writeFile(target, content, "wb");
}

bool FileStore::saveFileAtomically(const std::string& content, const std::string& name) {
  const std::string relative = belowDownloadFolder(name);
  if (relative.empty() || downloadPath().empty()) return false;
  std::string target = downloadPath() + relative;
  if (!exists(target)) createParents(relative);
  return writeFileAtomically(target, content);
}

int FileStore::removeLeftoverTempFiles(const std::function<bool(const std::string&)>& keep) {
  const std::string root = downloadPath();
  if (root.empty()) return 0;
  struct Folder {
    std::string relative;  // "" or ending with "/"
    int depth;
  };
  std::vector<Folder> pending{{"", 0}};
  int visited = 0;
  int removed = 0;
  while (!pending.empty() && visited < kMaxTempScanEntries) {
    const Folder folder = std::move(pending.back());
    pending.pop_back();
    for (const auto& entry : files_.listDirectory(root + folder.relative)) {
      if (++visited > kMaxTempScanEntries) break;
      const std::string relative = folder.relative + entry.name;
      if (entry.kind == platform::Files::EntryKind::Directory) {
        if (folder.depth + 1 < kMaxTempScanDepth) pending.push_back({relative + "/", folder.depth + 1});
      } else if (entry.kind == platform::Files::EntryKind::File && (platform::isTempFileName(entry.name) || platform::isResumeFileName(entry.name)) &&
                 !(keep && keep(relative))) {
        removed += files_.removeFile(root + relative) ? 1 : 0;
      }
    }
  }
  return removed;
}

}  // namespace launcher::launch
