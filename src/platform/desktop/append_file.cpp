/*
 * Appends to a file that may continue earlier content, renames it into place when complete, and
 * has it synced to disk on background threads. write() also starts writeback as the file grows,
 * and commitAs() passes the file and folder descriptors on to a DurabilityWriter. There a Start
 * job begins the writeback, then the file waits in held_ until the batch is full, flush() is
 * called or the writer is destroyed; only then do the sync jobs run. Queue and batch are shared
 * under mu_, which is released while a job's system calls run.
 */
#include "launcher/platform/desktop/append_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "launcher/platform/desktop/atomic_file.h"
#include "launcher/platform/desktop/file_offset.h"
#include "launcher/platform/desktop/no_follow.h"

namespace launcher::platform {

namespace {

// Offset 0 with length 0 means the whole file to sync_file_range. It only starts the writing and
// promises no durability.
int startWritebackOf(int fd) {
#ifdef __linux__
  // Only a hint: an error here shows again in the sync, which reports it.
  return ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
#else
  (void)fd;
  return 0;
#endif
}

int fdatasyncOf(int fd) { return ::fdatasync(fd); }
int fsyncOf(int fd) { return ::fsync(fd); }

}  // namespace

SyncCalls SyncCalls::system() { return {startWritebackOf, fdatasyncOf, fsyncOf, startRangeOf}; }

int SyncCalls::startRangeOf(int fd, uint64_t offset, uint64_t length) {
#ifdef __linux__
  off_t from = 0, count = 0;
  // A value toFileOffset refuses gives -1 before the kernel is asked; run() ignores that result,
  // as the later sync covers the same bytes.
  if (!toFileOffset(offset, &from) || !toFileOffset(length, &count)) return -1;
  return ::sync_file_range(fd, from, count, SYNC_FILE_RANGE_WRITE);
#else
  (void)fd;
  (void)offset;
  (void)length;
  return 0;
#endif
}

DurabilityWriter::DurabilityWriter() : DurabilityWriter(Options{}) {}

DurabilityWriter::DurabilityWriter(Options options) : options_(options) {
  for (int i = 0; i < std::max(1, options_.threads); ++i) threads_.emplace_back([this] { run(); });
}

// Queues the unfinished batch before setting stopping_, then joins, so destruction lasts until the
// threads have worked off every queued sync.
DurabilityWriter::~DurabilityWriter() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    releaseBatch();
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& thread : threads_) thread.join();
}

// Takes over both descriptors: they are closed by the writer's jobs, or in hold() for a folder
// already known. The caller must not use them afterwards.
void DurabilityWriter::syncLater(int fileFd, int folderFd) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    jobs_.push_back({Work::Start, fileFd, folderFd});
  }
  wake_.notify_one();
}

// The descriptor is closed once the job has run, so the caller must give one of its own, such as a
// duplicate. It brings no folder, hence the -1, and never joins a batch.
void DurabilityWriter::startWritebackLater(int fd, uint64_t offset, uint64_t length) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    jobs_.push_back({Work::StartRange, fd, -1, offset, length});
  }
  wake_.notify_one();
}

// Adds a started file to the batch; needs mu_ held. Folders are told apart by device and inode, so
// ten files committed into one folder cost ten data syncs but one folder sync.
void DurabilityWriter::hold(int file, int folder) {
  held_.push_back(file);
  struct stat st {};
  if (::fstat(folder, &st) != 0) {
    folders_.push_back({folder, 0, 0});  // unknown: synced on its own
    return;
  }
  const auto device = static_cast<uint64_t>(st.st_dev);
  const auto inode = static_cast<uint64_t>(st.st_ino);
  for (const Folder& known : folders_) {
    if (known.device == device && known.inode == inode) {
      ::close(folder);
      return;
    }
  }
  folders_.push_back({folder, device, inode});
}

// Turns the batch into sync jobs; needs mu_ held. Files are queued ahead of folders, but with
// several threads the jobs may overlap. Each descriptor moves to exactly one job, which closes it.
void DurabilityWriter::releaseBatch() {
  if (held_.empty() && folders_.empty()) return;
  for (int fd : held_) jobs_.push_back({Work::SyncData, fd, -1});
  for (const Folder& folder : folders_) jobs_.push_back({Work::SyncFolder, folder.fd, -1});
  held_.clear();
  folders_.clear();
  wake_.notify_all();
}

void DurabilityWriter::run() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
    if (jobs_.empty()) {
      // Stopping: what was started but not yet batched is synced before the threads end.
      if (held_.empty() && folders_.empty()) return;
      // Another thread may have returned already while this one was busy with a Start job; the
      // file it then held is released and synced here.
      releaseBatch();
      continue;
    }
    const Job job = jobs_.front();
    jobs_.pop_front();
    // Counted before the lock is released: the job is no longer in jobs_, and without the count
    // flush() could not tell that it is still under way.
    ++busy_;
    lock.unlock();
    int result = 0;
    switch (job.work) {
      case Work::Start:
        options_.calls.startWriteback(job.fd);
        break;
      case Work::StartRange:
        // A hint: an error here shows again in the file's sync, which reports it.
        options_.calls.startRange(job.fd, job.offset, job.length);
        ::close(job.fd);
        break;
      case Work::SyncData:
        result = options_.calls.syncData(job.fd);
        ::close(job.fd);
        break;
      case Work::SyncFolder:
        result = options_.calls.syncFolder(job.fd);
        ::close(job.fd);
        break;
    }
    lock.lock();
    --busy_;
    // Once a data or folder sync fails, this stays set for the writer's life. Start and StartRange
    // leave result at 0 and so never count as failures.
    failed_ = failed_ || result != 0;
    // The file joins the batch only after its writeback was started. With a batch of 3, the third
    // file to get here releases all three.
    if (job.work == Work::Start) {
      hold(job.fd, job.folder);
      if (held_.size() >= static_cast<size_t>(std::max(1, options_.batch))) releaseBatch();
    }
    if (idle()) idle_.notify_all();
  }
}

// Does not wait for a batch to fill: it releases what is held and waits until that is synced.
// False if any sync failed since the writer was created, not only in this call.
bool DurabilityWriter::flush() {
  std::unique_lock<std::mutex> lock(mu_);
  // A file still being started joins the held ones when that ends; so round until none is left.
  for (;;) {
    idle_.wait(lock, [this] { return idle(); });
    if (held_.empty() && folders_.empty()) break;
    releaseBatch();
  }
  return !failed_;
}

namespace {

std::string nameOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Keeps the slash: "a/b" gives "a/", "/b" gives "/", and a bare name gives an empty string.
std::string folderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

class DesktopAppendFile final : public AppendFile {
 public:
  DesktopAppendFile(std::string path, int folder, std::string name, int fd, uint64_t size,
                    std::shared_ptr<DurabilityWriter> writer)
      : path_(std::move(path)), folder_(folder), name_(std::move(name)), fd_(fd), size_(size),
        writer_(std::move(writer)) {}
  ~DesktopAppendFile() override {
    if (fd_ >= 0) ::close(fd_);
    if (folder_ >= 0) ::close(folder_);
  }
  DesktopAppendFile(const DesktopAppendFile&) = delete;
  DesktopAppendFile& operator=(const DesktopAppendFile&) = delete;

  bool write(std::string_view data) override {
    if (failed_ || fd_ < 0) return false;
    while (!data.empty()) {
      const ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // errno is meaningful only when write() returned -1, so a return of 0 counts as a failure
        // but not as a full disk.
        outOfSpace_ = n < 0 && (errno == ENOSPC || errno == EDQUOT);
        failed_ = true;
        return false;
      }
      // Counts after each partial write, so size() also includes the bytes that went out before a
      // failure.
      size_ += static_cast<uint64_t>(n);
      data.remove_prefix(static_cast<size_t>(n));
    }
    startWritebackOfWritten();
    return true;
  }
  uint64_t size() const override { return size_; }
  bool outOfSpace() const override { return outOfSpace_; }

  bool commitAs(const std::string& target) override {
    // The rename stays within the opened folder, so the target must spell the same folder as
    // path_: from "a/x.part", "a/x" is accepted, while "b/x" and "a/" are refused.
    if (fd_ < 0 || failed_ || folderOf(target) != folderOf(path_) || nameOf(target).empty()) return false;
    // A failed rename leaves the descriptors open and failed_ unset, so the commit can be tried
    // again.
    if (::renameat(folder_, name_.c_str(), folder_, nameOf(target).c_str()) != 0) {
      outOfSpace_ = errno == ENOSPC || errno == EDQUOT;
      return false;
    }
    if (writer_) {
      writer_->syncLater(fd_, folder_);
    } else {
      // Without a writer thread the file is made durable here.
      ::fdatasync(fd_);
      ::fsync(folder_);
      ::close(fd_);
      ::close(folder_);
    }
    // Both descriptors have been handed over or closed. The -1 keeps the destructor from closing
    // them a second time and makes later writes and commits return false.
    fd_ = -1;
    folder_ = -1;
    return true;
  }

 private:
  // Every kWritebackStep bytes appended, their writeback begins on the writer's threads, so the
  // sync after the commit of a long file does not write it all at once.
  static constexpr uint64_t kWritebackStep = 8 << 20;
  // Writes of 5 MiB and 4 MiB start one range of 9 MiB at the second write; the next range begins
  // where that one ended.
  void startWritebackOfWritten() {
    if (!writer_ || size_ - writebackFrom_ < kWritebackStep) return;
    // The job closes its descriptor on another thread while this object goes on writing, so it
    // gets a duplicate. If none can be had, writebackFrom_ stays and the next write tries again
    // with a longer range.
    const int fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return;
    writer_->startWritebackLater(fd, writebackFrom_, size_ - writebackFrom_);
    writebackFrom_ = size_;
  }

  std::string path_;
  int folder_;
  std::string name_;
  int fd_;
  uint64_t size_;
  // Initialised from size_, so it must stay declared after it.
  uint64_t writebackFrom_ = size_;  // kept bytes were written before this file was opened
  std::shared_ptr<DurabilityWriter> writer_;
  bool failed_ = false;
  bool outOfSpace_ = false;
};

}  // namespace

std::unique_ptr<AppendFile> openAppendFile(const std::string& confinedRoot, const std::string& path, uint64_t keep,
                                           std::shared_ptr<DurabilityWriter> writer) {
  OpenedParent parent = openParentNoFollow(confinedRoot, path);
  return openAppendFileIn(parent.fd, std::move(parent.name), path, keep, std::move(writer));
}

// Owns folderFd from here on: closed on failure, kept by the returned file otherwise. A negative
// one, as after a failed parent lookup, gives null.
std::unique_ptr<AppendFile> openAppendFileIn(int folderFd, std::string name, const std::string& path, uint64_t keep,
                                             std::shared_ptr<DurabilityWriter> writer) {
  if (folderFd < 0) return nullptr;
  OpenedParent parent{folderFd, std::move(name)};
  // With nothing to keep the open empties the file, and a new descriptor writes from 0.
  const int fd = ::openat(parent.fd, parent.name.c_str(),
                          O_WRONLY | (keep == 0 ? O_CREAT | O_TRUNC : 0) | O_NOFOLLOW | O_CLOEXEC, 0644);
  struct stat st {};
  off_t keepAt = 0;
  // Without O_CREAT, a file with bytes to keep must exist already. With keep 100, a file of 150
  // bytes is cut to 100 and continued there, while one of 80 is refused, since the missing bytes
  // would become a gap.
  if (fd < 0 || !toFileOffset(keep, &keepAt) || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<uint64_t>(st.st_size) < keep ||
      (keep > 0 && (::ftruncate(fd, keepAt) != 0 || ::lseek(fd, keepAt, SEEK_SET) < 0))) {
    if (fd >= 0) ::close(fd);
    ::close(parent.fd);
    return nullptr;
  }
  return std::make_unique<DesktopAppendFile>(path, parent.fd, std::move(parent.name), fd, keep, std::move(writer));
}

}  // namespace launcher::platform
