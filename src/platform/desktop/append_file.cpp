#include "launcher/platform/desktop/append_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "launcher/platform/desktop/atomic_file.h"
#include "launcher/platform/desktop/no_follow.h"

namespace platform {

DurabilityWriter::DurabilityWriter() : thread_([this] { run(); }) {}

DurabilityWriter::~DurabilityWriter() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
  for (int fd : folders_) ::close(fd);
}

void DurabilityWriter::syncLater(int fileFd, int folderFd) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    jobs_.push_back({fileFd, folderFd});
  }
  wake_.notify_one();
}

void DurabilityWriter::run() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
    if (jobs_.empty()) return;  // stopping, and nothing left to sync
    const Job job = jobs_.front();
    jobs_.pop_front();
    ++busy_;
    lock.unlock();
    const bool synced = ::fdatasync(job.file) == 0;
    ::close(job.file);
    lock.lock();
    --busy_;
    failed_ = failed_ || !synced;
    // One descriptor per folder is enough for its sync; the others go.
    struct stat mine {};
    bool known = false;
    if (::fstat(job.folder, &mine) == 0) {
      for (int fd : folders_) {
        struct stat other {};
        if (::fstat(fd, &other) == 0 && other.st_dev == mine.st_dev && other.st_ino == mine.st_ino) known = true;
      }
    }
    if (known) {
      ::close(job.folder);
    } else {
      folders_.push_back(job.folder);
    }
    if (jobs_.empty() && busy_ == 0) idle_.notify_all();
  }
}

bool DurabilityWriter::flush() {
  std::unique_lock<std::mutex> lock(mu_);
  idle_.wait(lock, [this] { return jobs_.empty() && busy_ == 0; });
  bool good = !failed_;
  for (int fd : folders_) {
    good = ::fsync(fd) == 0 && good;
    ::close(fd);
  }
  folders_.clear();
  failed_ = false;
  return good;
}

namespace {

std::string nameOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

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
        outOfSpace_ = n < 0 && (errno == ENOSPC || errno == EDQUOT);
        failed_ = true;
        return false;
      }
      size_ += static_cast<uint64_t>(n);
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  uint64_t size() const override { return size_; }
  bool outOfSpace() const override { return outOfSpace_; }

  bool commitAs(const std::string& target) override {
    if (fd_ < 0 || failed_ || folderOf(target) != folderOf(path_) || nameOf(target).empty()) return false;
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
    fd_ = -1;
    folder_ = -1;
    return true;
  }

 private:
  std::string path_;
  int folder_;
  std::string name_;
  int fd_;
  uint64_t size_;
  std::shared_ptr<DurabilityWriter> writer_;
  bool failed_ = false;
  bool outOfSpace_ = false;
};

}  // namespace

std::unique_ptr<AppendFile> openAppendFile(const std::string& confinedRoot, const std::string& path, uint64_t keep,
                                           std::shared_ptr<DurabilityWriter> writer) {
  OpenedParent parent = openParentNoFollow(confinedRoot, path);
  if (parent.fd < 0) return nullptr;
  const int fd = ::openat(parent.fd, parent.name.c_str(), O_WRONLY | (keep == 0 ? O_CREAT : 0) | O_NOFOLLOW | O_CLOEXEC, 0644);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) < keep ||
      ::ftruncate(fd, static_cast<off_t>(keep)) != 0 || ::lseek(fd, static_cast<off_t>(keep), SEEK_SET) < 0) {
    if (fd >= 0) ::close(fd);
    ::close(parent.fd);
    return nullptr;
  }
  return std::make_unique<DesktopAppendFile>(path, parent.fd, std::move(parent.name), fd, keep, std::move(writer));
}

}  // namespace platform
