/*
 * Resolves names to paths and reads, maps, sizes, writes, links, removes and lists files with
 * POSIX calls. Lookups and reads go through fullPathForFilename(), which walks the search entries
 * in the order they were added, so those entries must be in place before a relative name can be
 * found. Creating, removing and linking take the path as given and act on a name inside a parent
 * folder opened by openParent(). The writable prefix decides which writes and size queries refuse
 * links. Append files share one lazily made durability writer, which flushStored() later flushes.
 */
#include "launcher/platform/desktop/desktop_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <limits>

#include "launcher/platform/desktop/append_file.h"
#include "launcher/platform/desktop/atomic_file.h"
#include "launcher/platform/desktop/file_offset.h"
#include "launcher/platform/desktop/no_follow.h"
#include "launcher/platform/temp_name.h"

namespace launcher::platform {

namespace {

bool isAbsolute(const std::string& p) { return !p.empty() && p[0] == '/'; }

// Follows links, so a link to a regular file counts as a file. A failed stat gives false for both
// kinds, as does a device or a pipe.
bool statKind(const std::string& p, bool wantDir) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return false;
  return wantDir ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode);
}

// An empty string stays empty: adding a slash would turn a relative join into a path from the
// root.
std::string withSlash(std::string p) {
  if (!p.empty() && p.back() != '/') p += '/';
  return p;
}

}  // namespace

// The closing slash makes the later prefix tests stop at a folder boundary: "/data/app/" does not
// match "/data/app2/x". folders_ is built from writable_, so writable_ must be initialised first.
DesktopFiles::DesktopFiles(std::string appRoot, std::string writablePath)
    : appRoot_(withSlash(std::move(appRoot))),
      writable_(withSlash(std::move(writablePath))),
      folders_(std::make_unique<FolderCache>(writable_)) {}

OpenedParent DesktopFiles::openParent(const std::string& path) const { return folders_->openParent(path); }

DesktopFiles::~DesktopFiles() = default;

std::shared_ptr<DurabilityWriter> DesktopFiles::writer() {
  std::lock_guard<std::mutex> lock(writerMu_);
  if (!writer_) writer_ = std::make_shared<DurabilityWriter>();
  return writer_;
}

// Each file opened here gets the same writer, so one flushStored() call covers them together.
std::unique_ptr<AppendFile> DesktopFiles::openAppend(const std::string& path, uint64_t keep) {
  OpenedParent parent = openParent(path);
  return openAppendFileIn(parent.fd, std::move(parent.name), path, keep, writer());
}

bool DesktopFiles::flushStored() {
  // The pointer is copied under the lock and flushed outside it, so a slow flush does not hold up
  // writer(). When no writer was ever made there is nothing to flush, which counts as success.
  std::shared_ptr<DurabilityWriter> w;
  {
    std::lock_guard<std::mutex> lock(writerMu_);
    w = writer_;
  }
  return !w || w->flush();
}

std::string DesktopFiles::anchored(const std::string& entry) const {
  return isAbsolute(entry) ? entry : appRoot_ + entry;
}

void DesktopFiles::addSearchPath(const std::string& entry) { entries_.push_back(entry); }

// The first entry holding the name wins, and a folder matches as well as a file, so a folder in an
// earlier entry hides a file of that name in a later one. An absolute name comes back unchecked,
// which is why callers still test what is there.
std::string DesktopFiles::fullPathForFilename(const std::string& name) const {
  if (name.empty()) return "";
  if (isAbsolute(name)) return name;
  for (const auto& e : entries_) {
    std::string candidate = withSlash(anchored(e)) + name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0) return candidate;
  }
  return "";
}

bool DesktopFiles::isFileExist(const std::string& path) const {
  std::string full = fullPathForFilename(path);
  return !full.empty() && statKind(full, false);
}

bool DesktopFiles::isDirectoryExist(const std::string& path) const {
  std::string full = fullPathForFilename(path);
  return !full.empty() && statKind(full, true);
}

// An empty file gives an empty string; nullopt means not found, not a regular file, or a failed
// read.
std::optional<std::string> DesktopFiles::readFile(const std::string& path) const {
  std::string full = fullPathForFilename(path);
  if (full.empty() || !statKind(full, false)) return std::nullopt;
  FILE* f = std::fopen(full.c_str(), "rb");
  if (!f) return std::nullopt;
  std::string out;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  // fread returns 0 both at the end and on an error, so the stream must be asked before it is
  // closed; otherwise a partial body would pass as whole.
  bool bad = std::ferror(f) != 0;
  std::fclose(f);
  if (bad) return std::nullopt;
  return out;
}

namespace {

// A file read with pread, so pieces come from the disk as they are needed.
class FileBody final : public BodyReader {
 public:
  // Takes over the descriptor and closes it on destruction.
  explicit FileBody(int fd) : fd_(fd) {}
  ~FileBody() override { ::close(fd_); }
  FileBody(const FileBody&) = delete;
  FileBody& operator=(const FileBody&) = delete;
  // True means the end was reached; a read error, an offset that does not fit or a sink returning
  // false gives false. With 150000 bytes and from = 100000 the sink can get one piece of 50000;
  // from at or past the end gives no pieces and true. The buffer is reused, so a piece is valid
  // only during its sink call.
  bool forEachPiece(const Sink& sink, uint64_t from = 0) const override {
    char buf[64 * 1024];
    off_t offset = 0;
    if (!toFileOffset(from, &offset)) return false;
    for (;;) {
      const ssize_t n = ::pread(fd_, buf, sizeof buf, offset);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return false;
      if (n == 0) return true;
      if (!sink(std::string_view(buf, static_cast<size_t>(n)))) return false;
      // Advances by what was really read, so a short read loses nothing.
      offset += n;
    }
  }

 private:
  int fd_;
};

// A descriptor for reading the regular file at `full` (a path the search list gave); -1 when there is none.
int openRegularFile(const std::string& full) {
  if (full.empty() || !statKind(full, false)) return -1;
  return ::open(full.c_str(), O_RDONLY | O_CLOEXEC);
}

}  // namespace

std::unique_ptr<BodyReader> DesktopFiles::openReader(const std::string& path) const {
  const int fd = openRegularFile(fullPathForFilename(path));
  if (fd < 0) return nullptr;
  return std::make_unique<FileBody>(fd);
}

namespace {

// Owns the mapping, so views from bytes() end with this object. Size 0 means there is no mapping
// to release.
class MappedRegion final : public MappedFile {
 public:
  MappedRegion(void* at, size_t size) : at_(at), size_(size) {}
  ~MappedRegion() override {
    if (size_ > 0) ::munmap(at_, size_);
  }
  MappedRegion(const MappedRegion&) = delete;
  MappedRegion& operator=(const MappedRegion&) = delete;
  std::string_view bytes() const override { return {static_cast<const char*>(at_), size_}; }

 private:
  void* at_;
  size_t size_;
};

}  // namespace

std::unique_ptr<MappedFile> DesktopFiles::mapFile(const std::string& path) const {
  const int fd = openRegularFile(fullPathForFilename(path));
  if (fd < 0) return nullptr;
  struct stat st {};
  std::unique_ptr<MappedFile> mapped;
  // A file larger than this process's address space (a 32-bit one) cannot be mapped whole.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 0 &&
      static_cast<uint64_t>(st.st_size) <= std::numeric_limits<size_t>::max()) {
    // The size comes from the open descriptor, so it belongs to the file being mapped even if the
    // path was replaced meanwhile.
    const auto size = static_cast<size_t>(st.st_size);
    // An empty file has nothing to map (mmap refuses a length of 0).
    void* at = size == 0 ? nullptr : ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    // For an empty file the null pointer differs from MAP_FAILED, so the caller gets an object
    // with no bytes; a null result is left for failure.
    if (at != MAP_FAILED) mapped = std::make_unique<MappedRegion>(at, size);
  }
  ::close(fd);  // the mapping keeps the file
  return mapped;
}

std::optional<uint64_t> DesktopFiles::fileSize(const std::string& path) const {
  const std::string full = fullPathForFilename(path);
  if (full.empty()) return std::nullopt;
  struct stat st {};
  if (full.compare(0, writable_.size(), writable_) == 0) {
    // What the launcher sizes below the writable folder it is about to write on (a kept partial):
    // a link there, at the name or on the way, is not its file.
    OpenedParent parent = openParent(full);
    if (parent.fd < 0) return std::nullopt;
    const bool found = ::fstatat(parent.fd, parent.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    ::close(parent.fd);
    if (!found || !S_ISREG(st.st_mode)) return std::nullopt;
    return static_cast<uint64_t>(st.st_size);
  }
  if (::stat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<uint64_t>(st.st_size);
}

// Inside the writable folder no component below it is followed when it is a link (no_follow.h).
bool DesktopFiles::writeFile(const std::string& path, const std::string& data, const std::string& mode) {
  FILE* f = nullptr;
  const bool writes = !mode.empty() && (mode[0] == 'w' || mode[0] == 'a');
  // The test is on the text of the path, and a relative path is not resolved against the search
  // entries. Reads and paths elsewhere go to plain fopen, which follows links.
  if (writes && path.compare(0, writable_.size(), writable_) == 0) {
    OpenedParent parent = openParent(path);
    if (parent.fd < 0) return false;
    // O_NOFOLLOW guards only the last component; openParent() deals with those above it. Mode "a+"
    // becomes O_CREAT, O_APPEND and O_RDWR.
    int flags = O_CREAT | O_NOFOLLOW | O_CLOEXEC | (mode[0] == 'w' ? O_TRUNC : O_APPEND);
    flags |= mode.find('+') != std::string::npos ? O_RDWR : O_WRONLY;
    const int fd = ::openat(parent.fd, parent.name.c_str(), flags, 0644);
    ::close(parent.fd);
    if (fd < 0) return false;
    f = ::fdopen(fd, mode.c_str());
    // fdopen owns the descriptor only when it succeeds.
    if (!f) ::close(fd);
  } else {
    f = std::fopen(path.c_str(), mode.c_str());
  }
  if (!f) return false;
  if (!data.empty()) std::fwrite(data.data(), 1, data.size(), f);
  std::fclose(f);
  return true;
}

bool DesktopFiles::replaceFileAtomically(const std::string& path, const std::string& data) {
  AtomicFileWriter writer(path, writable_);
  return writer.write(data) && writer.commit();
}

// Trailing slashes go first so that the last component is a real name: "/data/save/" is handled as
// "/data/save". The descriptor is closed here, so op must neither close nor keep it.
bool DesktopFiles::atParent(const std::string& path, const std::function<bool(int, const char*)>& op) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  OpenedParent parent = openParent(p);
  if (parent.fd < 0) return false;
  const bool done = op(parent.fd, parent.name.c_str());
  ::close(parent.fd);
  return done;
}

// Makes one level only; a missing parent or an existing name gives false.
bool DesktopFiles::createDirectory(const std::string& path) {
  return atParent(path, [](int folder, const char* name) { return ::mkdirat(folder, name, 0755) == 0; });
}

bool DesktopFiles::canEnterDirectory(const std::string& path) const {
  return statKind(path, true) && ::access(path.c_str(), X_OK) == 0;
}

// Removes only an empty folder.
bool DesktopFiles::removeDirectory(const std::string& path) {
  return atParent(path, [](int folder, const char* name) { return ::unlinkat(folder, name, AT_REMOVEDIR) == 0; });
}

// Removes a link itself, not its target.
bool DesktopFiles::removeFile(const std::string& path) {
  return atParent(path, [](int folder, const char* name) { return ::unlinkat(folder, name, 0) == 0; });
}

Files::LinkResult DesktopFiles::linkFile(const std::string& existing, const std::string& newPath) {
  OpenedParent from = openParent(existing);
  if (from.fd < 0) return LinkResult::Failed;
  OpenedParent to = openParent(newPath);
  if (to.fd < 0) {
    ::close(from.fd);
    return LinkResult::Failed;
  }
  LinkResult result = LinkResult::Failed;
  struct stat st {};
  // Only a regular file is linked; a symbolic link at the source name gives Failed.
  if (::fstatat(from.fd, from.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
    if (::linkat(from.fd, from.name.c_str(), to.fd, to.name.c_str(), 0) == 0) {
      ::fsync(to.fd);
      result = LinkResult::Linked;
    } else if (errno == EXDEV || errno == EPERM || errno == EMLINK || errno == ENOTSUP || errno == EOPNOTSUPP) {
      // These errors mean a hard link cannot be made here, for example across file systems
      // (EXDEV). Others, such as a taken new name (EEXIST), stay Failed.
      result = LinkResult::Unsupported;
    }
  }
  ::close(from.fd);
  ::close(to.fd);
  return result;
}

Files::Listing DesktopFiles::listDirectory(const std::string& path) const { return listFolder(path); }

Files::Listing listFolder(const std::string& path) {
  Files::Listing listing;
  auto& out = listing.entries;
  DIR* d = ::opendir(path.c_str());
  if (!d) {
    // A missing folder, or a path that is no folder, lists as empty without failure; a denied one
    // is reported as failed.
    listing.failed = errno != ENOENT && errno != ENOTDIR;
    return listing;
  }
  // readdir tells its end from its error only by errno.
  for (;;) {
    // Cleared each round, since the lstat below may leave an old error that would look like a
    // failed read.
    errno = 0;
    dirent* e = ::readdir(d);
    if (!e) {
      // After a read error the entries gathered so far are still returned, with failed set.
      listing.failed = errno != 0;
      break;
    }
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    // Symbolic links stay Other, whether the kind comes from d_type or from lstat.
    Files::EntryKind kind = Files::EntryKind::Other;
    // Most file systems name the kind in the entry itself, which spares a stat per entry.
    if (e->d_type == DT_DIR) {
      kind = Files::EntryKind::Directory;
    } else if (e->d_type == DT_REG) {
      kind = Files::EntryKind::File;
    } else if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      const std::string full = withSlash(path) + name;
      if (::lstat(full.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) kind = Files::EntryKind::Directory;
        else if (S_ISREG(st.st_mode)) kind = Files::EntryKind::File;
      }
    }
    out.push_back({std::move(name), kind});
  }
  ::closedir(d);
  return listing;
}

// Empty when the folder cannot be determined or its path does not fit the buffer.
std::string DesktopFiles::currentDirectory() const {
  char buf[4096];
  return ::getcwd(buf, sizeof buf) ? std::string(buf) : std::string();
}

}  // namespace launcher::platform
