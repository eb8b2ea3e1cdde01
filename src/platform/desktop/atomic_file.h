#pragma once
// Streaming counterpart of atomicReplace: the content is written piece by piece into a temp file
// beside the destination, and only commit() makes it appear under the final name.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

class AtomicFileWriter {
 public:
  // Creates the temp file beside `path`; ok() tells whether that worked.
  explicit AtomicFileWriter(std::string path);
  // Removes the temp file unless committed.
  ~AtomicFileWriter();
  AtomicFileWriter(const AtomicFileWriter&) = delete;
  AtomicFileWriter& operator=(const AtomicFileWriter&) = delete;

  bool ok() const { return fd_ >= 0 && !failed_; }
  // False once any write failed; later writes are ignored.
  bool write(std::string_view data);
  // Copies everything from `fd` starting at offset 0 (the fd's position is not used).
  bool copyFrom(int fd);
  // Syncs, renames over the destination and syncs the folder. False (temp removed, destination
  // unchanged) on any failure or after a failed write.
  bool commit();
  uint64_t written() const { return written_; }

 private:
  std::string path_, temp_;
  int fd_ = -1;
  bool failed_ = false;
  uint64_t written_ = 0;
};

// Places the already complete file behind `fd` (named `source`) at `path` atomically without
// copying when both live on one file system (hard link beside `path`, then rename), and by a
// streamed copy otherwise. `source` stays where it is. False on failure, destination unchanged.
bool publishFileAtomically(int fd, const std::string& source, const std::string& path);

// Writes all of `data` to `fd`, retrying short and interrupted writes. False on an error.
bool writeAll(int fd, const char* data, size_t size);

// fsyncs the folder that holds `path`, so a rename into it survives a crash.
void syncParentFolder(const std::string& path);

}  // namespace platform
