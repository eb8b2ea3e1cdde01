/*
 * Replaces a file in one step: the content goes to a temp file in the same folder, and commit()
 * renames it over the destination. The writer holds the folder open and does its creating,
 * renaming and removing relative to that descriptor. Failures are not thrown but kept in error_,
 * and a writer destroyed without a commit removes its temp file.
 */
#include "launcher/platform/desktop/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "launcher/formats/temp_name.h"
#include "launcher/platform/desktop/no_follow.h"

namespace launcher::platform {

namespace {

// "a/b" gives "a", "/b" gives "/", and a bare name gives ".", so the result can always be opened
// as a folder.
std::string folderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}


}  // namespace

bool writeAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

void syncParentFolder(const std::string& path) {
  const int dfd = ::open(folderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return;
  ::fsync(dfd);
  ::close(dfd);
}

bool atomicReplace(const std::string& path, const std::string& data, std::string* error) {
  AtomicFileWriter writer(path);
  // A failed write skips commit(); the writer's destructor then removes the temp file.
  const bool done = writer.write(data) && writer.commit();
  if (!done && error) *error = writer.error();
  return done;
}

AtomicFileWriter::AtomicFileWriter(std::string path, const std::string& confinedRoot) : path_(std::move(path)) {
  if (path_.empty() || path_.back() == '/') {
    error_ = "not a file name: " + path_;
    return;
  }
  OpenedParent parent = openParentNoFollow(confinedRoot, path_);
  if (parent.fd < 0) {
    temp_ = formats::tempPathBeside(path_);
    fail("cannot create", temp_);
    return;
  }
  folder_ = parent.fd;
  name_ = std::move(parent.name);
  // Only a name already taken is worth another try with a new one; any other error would come
  // back. O_EXCL makes sure an existing file is never opened.
  for (int attempt = 0; attempt < 4 && fd_ < 0; ++attempt) {
    temp_ = formats::tempPathBeside(path_);
    tempName_ = temp_.substr(temp_.rfind('/') + 1);
    fd_ = ::openat(folder_, tempName_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd_ < 0 && errno != EEXIST) break;
  }
  if (fd_ < 0) fail("cannot create", temp_);
}

// Reads errno, so call it directly after the failed call. The first message is kept, as later
// errors tend to follow from it. Returns false so that it fits behind || in a condition.
bool AtomicFileWriter::fail(const std::string& what, const std::string& file) {
  if (errno == ENOSPC || errno == EDQUOT) outOfSpace_ = true;
  if (error_.empty()) error_ = what + " " + file + ": " + std::strerror(errno);
  return false;
}

AtomicFileWriter::~AtomicFileWriter() {
  // An open fd_ means commit() never ran, as commit() closes it on every path.
  if (fd_ >= 0) {
    ::close(fd_);
    ::unlinkat(folder_, tempName_.c_str(), 0);
  }
  if (folder_ >= 0) ::close(folder_);
}

bool AtomicFileWriter::write(std::string_view data) {
  if (!ok()) return false;
  if (!writeAll(fd_, data.data(), data.size())) {
    failed_ = true;
    return fail("cannot write", temp_);
  }
  written_ += data.size();
  return true;
}

// Leaves the access time alone. Call it after the last write, which would set the modified time
// anew, and before commit(), which closes the file.
bool AtomicFileWriter::setModifiedTime(int64_t unixSeconds) {
  if (!ok()) return false;
  const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(unixSeconds), 0}};
  return ::futimens(fd_, times) == 0;
}

bool AtomicFileWriter::commit() {
  if (fd_ < 0) return false;
  // Synced before the rename, so that after a crash the final name does not stand for content that
  // never reached the disk.
  bool good = !failed_ && (::fsync(fd_) == 0 || fail("cannot sync", temp_));
  // The close comes first in the condition, so it also runs when the sync failed.
  good = (::close(fd_) == 0 || fail("cannot close", temp_)) && good;
  fd_ = -1;
  if (good) {
    good = ::renameat(folder_, tempName_.c_str(), folder_, name_.c_str()) == 0 || fail("cannot rename into", path_);
  }
  if (!good) {
    ::unlinkat(folder_, tempName_.c_str(), 0);
    return false;
  }
  ::fsync(folder_);
  return true;
}

}  // namespace launcher::platform
