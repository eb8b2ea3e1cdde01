/*
 * Opens the folder that holds a path and returns its descriptor together with the last name, so
 * later calls can work relative to that folder. Below a given root, folders are opened one at a
 * time from the descriptor before, refusing symbolic links and ".."; other paths are opened
 * plainly. FolderCache does the same walk but keeps the descriptors, checking each against the
 * disk before it is used again.
 */
#include "launcher/platform/desktop/no_follow.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string_view>

namespace launcher::platform {

namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

// Links are followed here. "a/b.txt" opens "a", "/x" opens "/" and "x" opens "."; a path ending in
// a slash has no last name, so nothing is opened.
OpenedParent plainParent(const std::string& path) {
  const size_t slash = path.rfind('/');
  OpenedParent out;
  out.name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (out.name.empty()) return out;
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  out.fd = ::open(folder.c_str(), kFolderFlags);
  return out;
}

// The root must end in a slash, so that "/data/" does not match "/database/x".
bool isBelow(const std::string& root, const std::string& path) {
  return !root.empty() && root.back() == '/' && path.compare(0, root.size(), root) == 0;
}

// `path` below `root` cut into the folders between them and its last name; false when that name
// is nothing a folder can hold ("", "." or "..").
bool splitBelow(const std::string& root, const std::string& path, std::string_view* folders, std::string* name) {
  // Needs isBelow to hold; the views point into path, which must outlive them.
  const std::string_view rest = std::string_view(path).substr(root.size());
  const size_t last = rest.rfind('/');
  *name = std::string(last == std::string_view::npos ? rest : rest.substr(last + 1));
  *folders = last == std::string_view::npos ? std::string_view() : rest.substr(0, last);
  return !name->empty() && *name != "." && *name != "..";
}

// The first folder name of `folders`, taken off it.
std::string takeComponent(std::string_view* folders) {
  // "a//b" gives "a", then an empty name, then "b"; callers skip the empty one.
  const size_t slash = folders->find('/');
  std::string component(folders->substr(0, slash));
  *folders = slash == std::string_view::npos ? std::string_view() : folders->substr(slash + 1);
  return component;
}

}  // namespace

OpenedParent openParentNoFollow(const std::string& root, const std::string& path) {
  if (!isBelow(root, path)) return plainParent(path);
  OpenedParent out;
  std::string_view folders;
  if (!splitBelow(root, path, &folders, &out.name)) return {};
  int fd = ::open(root.c_str(), kFolderFlags);
  while (fd >= 0 && !folders.empty()) {
    const std::string component = takeComponent(&folders);
    if (component.empty() || component == ".") continue;
    // A ".." becomes -1, which ends the loop once the current folder is closed.
    const int next = component == ".." ? -1 : ::openat(fd, component.c_str(), kFolderFlags | O_NOFOLLOW);
    ::close(fd);
    fd = next;
  }
  out.fd = fd;
  return out;
}

FolderCache::FolderCache(std::string root, size_t capacity) : root_(std::move(root)), capacity_(capacity) {}

FolderCache::~FolderCache() { clear(); }

void FolderCache::clear() {
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& [key, kept] : kept_) ::close(kept.fd);
  kept_.clear();
}

void FolderCache::dropFrom(const std::string& key) {
  for (auto it = kept_.begin(); it != kept_.end();) {
    const std::string& k = it->first;
    // An empty key is the root and drops everything; "a" drops "a" and "a/b" but not "ab".
    const bool below = key.empty() || k == key || (k.size() > key.size() && k.compare(0, key.size(), key) == 0 &&
                                                   k[key.size()] == '/');
    if (below) {
      ::close(it->second.fd);
      it = kept_.erase(it);
    } else {
      ++it;
    }
  }
}

int FolderCache::validKept(const std::string& key, int parent, const char* name) {
  const auto it = kept_.find(key);
  if (it == kept_.end()) return -1;
  struct stat st {};
  // The root is trusted as a path (its own links followed, as openParentNoFollow opens it).
  const int found = parent < 0 ? ::stat(root_.c_str(), &st) : ::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW);
  // An open descriptor keeps its inode from being reused, so equal device and inode numbers mean
  // the name still leads to the kept folder.
  if (found == 0 && S_ISDIR(st.st_mode) && static_cast<uint64_t>(st.st_dev) == it->second.device &&
      static_cast<uint64_t>(st.st_ino) == it->second.inode)
    return it->second.fd;
  dropFrom(key);
  return -1;
}

OpenedParent FolderCache::openParent(const std::string& path) {
  if (!isBelow(root_, path)) return openParentNoFollow(root_, path);
  OpenedParent out;
  std::string_view folders;
  if (!splitBelow(root_, path, &folders, &out.name)) return {};

  std::lock_guard<std::mutex> lock(mu_);
  // Done before the walk, since emptying the cache midway would close the parent in use; one deep
  // path may therefore exceed the capacity.
  if (kept_.size() >= capacity_) {
    for (const auto& [key, kept] : kept_) ::close(kept.fd);
    kept_.clear();
  }
  // Opens `name` below `parent` (the root itself when parent is -1) and keeps it under `key`.
  const auto open = [this](const std::string& key, int parent, const char* name) {
    const int fd = parent < 0 ? ::open(root_.c_str(), kFolderFlags) : ::openat(parent, name, kFolderFlags | O_NOFOLLOW);
    struct stat st {};
    if (fd < 0) return -1;
    if (::fstat(fd, &st) != 0) {
      ::close(fd);
      return -1;
    }
    // validKept has already dropped any stale entry for this key, so no open descriptor is
    // overwritten.
    kept_[key] = {fd, static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
    return fd;
  };
  int fd = validKept("", -1, nullptr);
  if (fd < 0) fd = open("", -1, nullptr);
  std::string key;
  while (fd >= 0 && !folders.empty()) {
    const std::string component = takeComponent(&folders);
    if (component.empty() || component == ".") continue;
    if (component == "..") return {};
    key += key.empty() ? component : "/" + component;
    const int parent = fd;
    fd = validKept(key, parent, component.c_str());
    if (fd < 0) fd = open(key, parent, component.c_str());
  }
  if (fd < 0) return {};
  // A duplicate, so closing it leaves the kept descriptor open, and emptying the cache leaves the
  // caller's.
  out.fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  return out;
}

}  // namespace launcher::platform
