#pragma once
// The desktop AppendFile (files.h) and the writer that makes committed files durable.
// A committed file is renamed at once and handed to the writer, so the main thread never waits
// on the disk for one file. The writer starts the file's writeback at once and syncs the files
// in batches, each batch's syncs in flight together from a small pool of threads, so that a
// journaling file system serves them with one commit instead of one per file; each folder that
// received a file is synced in the batch after its renames. flush() syncs what is left the same
// way and waits, which is what an index written after it relies on. POSIX (Linux starts the
// writeback early; elsewhere the batch's syncs write it).

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "launcher/platform/files.h"

namespace launcher::platform {

// The system calls the writer makes, so a test can count them or make them fail. Each returns
// 0 on success, like the calls it stands for.
struct SyncCalls {
  int (*startWriteback)(int fd);  // begins writing the file's dirty pages; waits for none
  int (*syncData)(int fd);        // the file's bytes and what finds them (fdatasync)
  int (*syncFolder)(int fd);      // a folder's entries (fsync)
  // Begins writing `length` bytes from `offset` of a file still being appended; waits for none.
  int (*startRange)(int fd, uint64_t offset, uint64_t length) = startRangeOf;
  static SyncCalls system();
  static int startRangeOf(int fd, uint64_t offset, uint64_t length);
};

class DurabilityWriter {
 public:
  struct Options {
    // Syncs in flight at once. ext4 joins concurrent ones into a commit; more than the batch
    // would sit idle.
    int threads = 8;
    // Committed files gathered before the writer syncs them on its own. It bounds the
    // descriptors held open and what a flush still has to wait for.
    int batch = 64;
    SyncCalls calls = SyncCalls::system();
  };
  DurabilityWriter();
  explicit DurabilityWriter(Options options);
  // Finishes the syncs still queued, then joins the threads.
  ~DurabilityWriter();
  DurabilityWriter(const DurabilityWriter&) = delete;
  DurabilityWriter& operator=(const DurabilityWriter&) = delete;

  // Takes both descriptors, after the file was renamed into `folderFd`: the file's data and the
  // folder are synced in a later batch. Any thread.
  void syncLater(int fileFd, int folderFd);
  // Takes `fd`, a file still being appended: the writeback of its bytes [offset, offset + length)
  // begins on a writer thread, so a long file's sync at the next flush has only its tail left to
  // write. Only a head start: nothing is vouched for until the file is committed and flushed.
  // Any thread.
  void startWritebackLater(int fd, uint64_t offset, uint64_t length);
  // Syncs every file handed over so far and the folders they went to, and waits for it. False
  // once any sync of this writer failed: a file whose sync failed may never reach the disk, and
  // nothing tells which name it has, so no index may be written after it. Any thread; the caller
  // waits.
  bool flush();

 private:
  enum class Work { Start, StartRange, SyncData, SyncFolder };
  struct Job {
    Work work;
    int fd;
    int folder;  // for Start: the folder the file went to
    uint64_t offset = 0, length = 0;  // for StartRange
  };
  struct Folder {
    int fd;
    uint64_t device, inode;
  };
  void run();
  // With the lock held: the file joins the next batch, its folder too unless already there.
  void hold(int file, int folder);
  // With the lock held: queues the syncs of the held files and folders.
  void releaseBatch();
  bool idle() const { return jobs_.empty() && busy_ == 0; }

  const Options options_;
  std::mutex mu_;
  std::condition_variable wake_, idle_;
  std::deque<Job> jobs_;
  int busy_ = 0;
  std::vector<int> held_;         // started files, not yet queued for their sync
  std::vector<Folder> folders_;   // their folders, one descriptor each
  bool failed_ = false;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// Opens `path` for appending as Files::openAppend says, the folders below `confinedRoot` opened
// without following a link (no_follow.h). Committed files go to `writer`. Any thread; the file
// it gives is used by one thread at a time.
std::unique_ptr<AppendFile> openAppendFile(const std::string& confinedRoot, const std::string& path, uint64_t keep,
                                           std::shared_ptr<DurabilityWriter> writer);
// The same in `folderFd`, the folder holding `path` already opened that way, where `path` is
// `name`; takes the descriptor (-1 gives nullptr).
std::unique_ptr<AppendFile> openAppendFileIn(int folderFd, std::string name, const std::string& path, uint64_t keep,
                                             std::shared_ptr<DurabilityWriter> writer);

}  // namespace launcher::platform
