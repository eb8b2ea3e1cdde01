/*
 * Reads, writes and removes files through the platform's file layer, and keeps saves under the
 * download folder. The save methods take a relative path, reject it if the path check fails or the
 * download folder is unset, create missing parent folders, then write. The other file methods take
 * full paths and do no such check.
 */
#include "launch/file_store.h"

#include "launch/text.h"

namespace launch {

bool isSafeRelativePath(std::string_view relative) {
  if (relative.empty() || relative.front() == '/' || relative.back() == '/') return false;
  for (char c : relative)
    if (c == '\\' || c == '\0' || c == ':') return false;
  // Compares whole segments, so "a/../b" is refused while "a..b/c" passes.
  size_t start = 0;
  for (;;) {
    size_t slash = relative.find('/', start);
    // For the last segment, npos as the length takes the rest of the text.
    std::string_view segment = relative.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (segment == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

bool FileStore::writeFile(const std::string& path, const std::string& content, const std::string& mode) {
  return files_.writeFile(path, content, mode);
}

bool FileStore::writeFileAtomically(const std::string& path, const std::string& content) {
  return files_.replaceFileAtomically(path, content);
}

std::optional<std::string> FileStore::readFile(const std::string& path) const { return files_.readFile(path); }

bool FileStore::exists(const std::string& path) const {
  return files_.isFileExist(path) || files_.isDirectoryExist(path);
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

// Depth first, because a folder is removed only after its contents. Names are appended directly,
// so `folder` must end in "/"; the recursion adds it for subfolders.
void FileStore::removeTree(const std::string& folder) {
  for (const auto& entry : files_.listDirectory(folder)) {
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
  // Stops before the last piece, the file name: "a/b/c.txt" makes "a/" and then "a/b/", outermost
  // first. Writing `i + 1 < size` also avoids unsigned wrap-around when there are no pieces.
  for (size_t i = 0; i + 1 < pieces->size(); ++i) {
    prefix += (*pieces)[i] + "/";
    checkDirOK(prefix);
  }
}

bool FileStore::checkPath(const std::string& relative) {
  if (!isSafeRelativePath(relative) || downloadPath().empty()) return true;
  if (!exists(downloadPath() + relative)) createParents(relative);
  return true;
}

bool FileStore::saveFile(const std::string& content, const std::string& relative) {
  if (!isSafeRelativePath(relative) || downloadPath().empty()) return false;
  std::string target = downloadPath() + relative;
  // An existing target already has its parents, so the folder walk is skipped.
  if (!exists(target)) createParents(relative);
  return writeFile(target, content, "wb");
}

bool FileStore::saveFileAtomically(const std::string& content, const std::string& relative) {
  if (!isSafeRelativePath(relative) || downloadPath().empty()) return false;
  std::string target = downloadPath() + relative;
  if (!exists(target)) createParents(relative);
  return writeFileAtomically(target, content);
}

}  // namespace launch
