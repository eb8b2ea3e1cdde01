#pragma once
// Files held in memory, for tests that need a file system without touching the disk: the same
// answers as the desktop implementation (search list, folders that must exist before a write,
// removal of empty folders only) on a tree of strings. Paths are cut at "/"; "." and ".." segments
// and repeated or trailing slashes are resolved as a POSIX file system does without links. A
// relative path outside the search list is taken from currentDirectory(). Main thread only.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "launcher/platform/files.h"

namespace launcher::platform {

class MemoryFiles final : public Files {
 public:
  // Both folders (and their parents) exist from the start. Relative search entries are anchored
  // at `appRoot`.
  explicit MemoryFiles(std::string appRoot = "/app/", std::string writablePath = "/writable/");

  std::string writablePath() const override { return writable_; }
  void addSearchPath(const std::string& entry) override { entries_.push_back(entry); }
  std::vector<std::string> searchPaths() const override { return entries_; }
  std::string fullPathForFilename(const std::string& name) const override;
  bool isFileExist(const std::string& path) const override;
  bool isDirectoryExist(const std::string& path) const override;
  std::optional<std::string> readFile(const std::string& path) const override;
  // A view of the content in the tree, not a copy: it ends when the file is next written,
  // replaced or removed.
  std::unique_ptr<MappedFile> mapFile(const std::string& path) const override;
  bool writeFile(const std::string& path, const std::string& data, const std::string& mode) override;
  bool replaceFileAtomically(const std::string& path, const std::string& data) override;
  // Appends straight into the tree; a missing folder, or a component that is not a folder (a
  // planted link, see putOther), refuses the open. Main thread only.
  std::unique_ptr<AppendFile> openAppend(const std::string& path, uint64_t keep) override;
  bool flushStored() override;
  bool createDirectory(const std::string& path) override;
  bool canEnterDirectory(const std::string& path) const override;
  bool removeDirectory(const std::string& path) override;
  bool removeFile(const std::string& path) override;
  // The new name gets the content as it is now; as on disk, replacing either name later leaves
  // the other as it was. Unsupported after setLinksSupported(false).
  LinkResult linkFile(const std::string& existing, const std::string& newPath) override;
  Listing listDirectory(const std::string& path) const override;
  std::string currentDirectory() const override { return cwd_; }
  void setPopupNotify(bool on) override { popup_ = on; }

  // Test set-up and inspection; they bypass the rules above.
  // Writes a file, creating the folders on the way.
  void put(const std::string& path, const std::string& content);
  // Creates the folder and its parents.
  void makeDirectories(const std::string& path);
  // An entry that is neither a file nor a folder (a link, a socket): listed as Other, never read.
  void putOther(const std::string& path);
  // A folder that exists but cannot be entered (canEnterDirectory is false).
  void lockDirectory(const std::string& path);
  void setCurrentDirectory(std::string cwd) { cwd_ = std::move(cwd); }
  // The content of a file, nullopt when there is none (no search list).
  std::optional<std::string> content(const std::string& path) const;
  // Every file below `folder` as a path relative to it, sorted.
  std::vector<std::string> filesBelow(const std::string& folder) const;
  bool popupNotify() const { return popup_; }
  // A file system without hard links (a memory card's FAT): linkFile answers Unsupported.
  void setLinksSupported(bool on) { linksSupported_ = on; }

  // A power cut, as a disk that keeps only what was synced: each file committed through an
  // AppendFile since the last flushStored() is left torn (its first half), and each file still
  // open for appending loses what was appended since it was opened. Atomic replaces count as
  // synced. What a restart then finds on this tree is what a device would find.
  void powerCut();
  // flushStored() calls so far.
  int flushes() const { return flushes_; }

 private:
  enum class Kind { File, Directory, Other };
  struct Node {
    Kind kind;
    std::string content;
    bool enterable = true;
  };
  // The absolute, resolved form of `path` ("/" for the root, no trailing slash otherwise).
  std::string normal(const std::string& path) const;
  const Node* find(const std::string& path) const;
  bool parentIsDirectory(const std::string& normalPath) const;
  bool writable(const std::string& normalPath) const;

  std::string appRoot_, writable_, cwd_ = "/";
  std::vector<std::string> entries_;
  std::map<std::string, Node> nodes_;
  bool popup_ = true;
  bool linksSupported_ = true;
  friend class MemoryAppendFile;
  // Files committed since the last flush, and the open append files with what they kept at opening.
  std::vector<std::string> unflushed_;
  std::map<const void*, std::pair<std::string, uint64_t>> appending_;
  int flushes_ = 0;
};

}  // namespace launcher::platform
