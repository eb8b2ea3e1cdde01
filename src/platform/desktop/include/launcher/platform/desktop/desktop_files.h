#pragma once
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "launcher/platform/desktop/atomic_file.h"  // atomicReplace, used beside these files
#include "launcher/platform/files.h"

namespace launcher::platform {
class DurabilityWriter;
class FolderCache;
struct OpenedParent;
}

namespace launcher::platform {

// Files on the local file system. Relative search entries are anchored at `appRoot`. Writes,
// folder creation and removals below the writable folder open every component below it without
// following a symbolic link, so a link planted there cannot redirect them; the folders so opened
// are kept open while the path to each still names it (no_follow.h), so thousands of stores open
// each folder once. openAppend and the
// files it gives are used on the main thread, like every method; committed files are synced on a
// writer thread of their own (append_file.h) until flushStored.
class DesktopFiles : public Files {
 public:
  DesktopFiles(std::string appRoot, std::string writablePath);
  ~DesktopFiles() override;

  std::string writablePath() const override { return writable_; }
  void addSearchPath(const std::string& entry) override;
  std::vector<std::string> searchPaths() const override { return entries_; }
  std::string fullPathForFilename(const std::string& name) const override;
  bool isFileExist(const std::string& path) const override;
  bool isDirectoryExist(const std::string& path) const override;
  std::optional<std::string> readFile(const std::string& path) const override;
  std::unique_ptr<BodyReader> openReader(const std::string& path) const override;
  // A private read-only mmap of the file (found as openReader finds it).
  std::unique_ptr<MappedFile> mapFile(const std::string& path) const override;
  std::optional<uint64_t> fileSize(const std::string& path) const override;
  bool writeFile(const std::string& path, const std::string& data, const std::string& mode) override;
  bool replaceFileAtomically(const std::string& path, const std::string& data) override;
  std::unique_ptr<AppendFile> openAppend(const std::string& path, uint64_t keep) override;
  bool flushStored() override;
  bool createDirectory(const std::string& path) override;
  bool canEnterDirectory(const std::string& path) const override;
  bool removeDirectory(const std::string& path) override;
  bool removeFile(const std::string& path) override;
  // linkat with both folders opened as no_follow.h says; a link at `existing` is not followed.
  // The folder of `newPath` is synced, so the name survives a crash. EXDEV, EPERM, EMLINK and
  // ENOTSUP are Unsupported (a file system without hard links, another device).
  LinkResult linkFile(const std::string& existing, const std::string& newPath) override;
  Listing listDirectory(const std::string& path) const override;
  std::string currentDirectory() const override;
  void setPopupNotify(bool on) override { popup_ = on; }
  bool popupNotify() const { return popup_; }

 private:
  std::string anchored(const std::string& entry) const;
  // Runs `op` on the folder holding `path` (opened as no_follow.h says) and the last name.
  bool atParent(const std::string& path, const std::function<bool(int folder, const char* name)>& op);
  // The folder holding `path` as no_follow.h opens it, from the kept folders below writable_.
  OpenedParent openParent(const std::string& path) const;
  std::string appRoot_, writable_;
  std::unique_ptr<FolderCache> folders_;
  std::vector<std::string> entries_;
  bool popup_ = true;
  // Made with the first append file, so Files that never append start no thread.
  std::shared_ptr<DurabilityWriter> writer();
  std::mutex writerMu_;
  std::shared_ptr<DurabilityWriter> writer_;
};

// The entries of the folder at `path` (a full path), as DesktopFiles::listDirectory lists them.
Files::Listing listFolder(const std::string& path);

}  // namespace launcher::platform
