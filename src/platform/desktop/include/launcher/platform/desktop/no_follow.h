#pragma once
// Opening the folder that holds a path below a trusted folder one component at a time, never
// following a symbolic link: a link planted inside the download folder (by a backup restore, a
// bug, another app on a shared card) cannot send a write outside it. POSIX; any thread.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

namespace launcher::platform {

// The folder that holds `path`, opened for *at calls, and the name of `path` in it.
struct OpenedParent {
  int fd = -1;  // -1 when the folder could not be opened safely; the caller closes it otherwise
  std::string name;
};

// With `path` below `root` (both absolute; `root` ends with "/" and is trusted as it stands),
// opens each component between them with O_NOFOLLOW | O_DIRECTORY, so a component that is a
// link, or ".." , fails the whole open (fd -1). A `path` outside `root`, or an empty `root`, is
// opened as a plain path (links followed), as every other write of the process is. An empty
// name (the path ends with "/") also gives fd -1.
OpenedParent openParentNoFollow(const std::string& root, const std::string& path);

// openParentNoFollow with the folders kept open between calls, so a run that stores thousands of
// files into a few folders opens each folder once instead of every folder on every path. A kept
// folder is used only while every step from the root to it still names it: the root's path is
// stat'ed and each component fstatat'ed without following it against the device and inode seen
// when it was opened, so a link (or another folder) put in its place later is seen at the next
// call and walked afresh, which refuses the link. At most `capacity` folders are kept; past that
// the set starts over. Any thread (one lock).
class FolderCache {
 public:
  explicit FolderCache(std::string root, size_t capacity = 128);
  ~FolderCache();
  FolderCache(const FolderCache&) = delete;
  FolderCache& operator=(const FolderCache&) = delete;

  // As openParentNoFollow(root, path); the descriptor given is the caller's to close.
  OpenedParent openParent(const std::string& path);
  // Closes every kept folder.
  void clear();

 private:
  struct Kept {
    int fd;
    uint64_t device, inode;
  };
  // With the lock held: the kept folder at `key` ("" the root, "a/b" below it), or -1 when
  // `name` in `parent` is no longer that folder (it and what was kept below it are dropped).
  int validKept(const std::string& key, int parent, const char* name);
  void dropFrom(const std::string& key);

  const std::string root_;
  const size_t capacity_;
  std::mutex mu_;
  std::unordered_map<std::string, Kept> kept_;
};

}  // namespace launcher::platform
