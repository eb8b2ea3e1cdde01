#pragma once
// The one way a file is replaced, for the launcher and the tools alike: the content goes to a temp
// file beside the destination (platform::tempPathBeside), is synced, renamed over the destination,
// and the folder is synced, so after a crash the name holds the old or the whole new content and
// a later step that depends on it (a manifest after its files) never sees a torn or lost file.
// Any thread; nothing throws.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace launcher::platform {

// Writes `data` to `path` that way. False (temp removed, `path` untouched) on any failure; then
// `error` (optional) says which step failed and why. The folder must exist.
bool atomicReplace(const std::string& path, const std::string& data, std::string* error = nullptr);

// The streaming form: the content is written piece by piece into the temp file, and only commit()
// makes it appear under the final name.
class AtomicFileWriter final {
 public:
  // Creates the temp file beside `path`; ok() tells whether that worked. With `confinedRoot`
  // (ending with "/") and `path` below it, the folders between them are opened without following
  // a symbolic link (openParentNoFollow), and the temp file and the rename stay in that folder.
  explicit AtomicFileWriter(std::string path, const std::string& confinedRoot = "");
  // Removes the temp file unless committed.
  ~AtomicFileWriter();
  AtomicFileWriter(const AtomicFileWriter&) = delete;
  AtomicFileWriter& operator=(const AtomicFileWriter&) = delete;

  bool ok() const { return fd_ >= 0 && !failed_; }
  // False once any write failed; later writes are ignored.
  bool write(std::string_view data);
  // Syncs, renames over the destination and syncs the folder. False (temp removed, destination
  // unchanged) on any failure or after a failed write.
  bool commit();
  // Before commit: the time the file will carry as last modified (whole seconds). False when
  // the temp file is gone or the system refuses.
  bool setModifiedTime(int64_t unixSeconds);
  uint64_t written() const { return written_; }
  // After a failure: the step and the system's reason, naming the file.
  const std::string& error() const { return error_; }
  // After a failure: whether the file system had no space left (ENOSPC, EDQUOT).
  bool outOfSpace() const { return outOfSpace_; }

 private:
  bool fail(const std::string& what, const std::string& file);
  std::string path_, temp_, error_;
  // The folder holding path_, and the names of the temp file and of path_ in it.
  int folder_ = -1;
  std::string tempName_, name_;
  int fd_ = -1;
  bool failed_ = false;
  bool outOfSpace_ = false;
  uint64_t written_ = 0;
};

// Writes all of `data` to `fd`, retrying short and interrupted writes. False on an error.
bool writeAll(int fd, const char* data, size_t size);

// fsyncs the folder that holds `path`, so a rename into it survives a crash.
void syncParentFolder(const std::string& path);

}  // namespace launcher::platform
