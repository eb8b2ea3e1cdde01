#pragma once
// The desktop AppendFile (files.h) and the writer thread that makes committed files durable.
// A committed file is renamed at once; its data sync runs on a small thread of its own, so the
// main thread never waits on the disk for one file. flush() waits for the syncs under way and
// then syncs each folder that received a file once, which is what an index written after it
// relies on. POSIX.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "launcher/platform/files.h"

namespace platform {

class DurabilityWriter {
 public:
  DurabilityWriter();
  // Finishes the syncs still queued, then joins the thread.
  ~DurabilityWriter();
  DurabilityWriter(const DurabilityWriter&) = delete;
  DurabilityWriter& operator=(const DurabilityWriter&) = delete;

  // Takes both descriptors: the file's data is synced and the folder marked for the next flush.
  // Any thread.
  void syncLater(int fileFd, int folderFd);
  // Waits until every file handed over is synced, then syncs each marked folder once. False when
  // any sync since the last flush failed. Any thread; the caller waits.
  bool flush();

 private:
  struct Job {
    int file;
    int folder;
  };
  void run();

  std::mutex mu_;
  std::condition_variable wake_, idle_;
  std::deque<Job> jobs_;
  int busy_ = 0;
  std::vector<int> folders_;  // synced files' folders, not yet synced themselves
  bool failed_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

// Opens `path` for appending as Files::openAppend says, the folders below `confinedRoot` opened
// without following a link (no_follow.h). Committed files go to `writer`. Any thread; the file
// it gives is used by one thread at a time.
std::unique_ptr<AppendFile> openAppendFile(const std::string& confinedRoot, const std::string& path, uint64_t keep,
                                           std::shared_ptr<DurabilityWriter> writer);

}  // namespace platform
