#pragma once
// A Files wrapper that passes every call to another Files and injects the faults a test asks for:
// the Nth write that fails, every folder creation failing, a disk that fills up, a file that
// exists but cannot be read. It also counts the calls, so a test can tell that nothing was
// attempted. Main thread only, like the Files it wraps.

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "launcher/platform/files.h"

namespace platform {

class FaultyFiles final : public Files {
 public:
  // The calls that can be made to fail and are counted. Replace is replaceFileAtomically, whose
  // failing rename leaves the old content in place.
  enum class Op { Read, Write, Replace, CreateDirectory, RemoveDirectory, RemoveFile, Link };

  // `target` must outlive the wrapper.
  explicit FaultyFiles(Files& target) : target_(target) {}

  // The `n`th call of `op` from now on (1 = the next one) fails; the others pass.
  void failNth(Op op, int n);
  // Every call of `op` from the `n`th on fails, until heal().
  void failFrom(Op op, int n = 1);
  // Reads of `path` (as the caller names it) fail although the file is there.
  void failReadsOf(const std::string& path) { unreadable_.insert(path); }
  // A disk with `bytes` left: a write that does not fit stores what fits and still reports success
  // (a plain write learns of the error only later); an atomic replace that does not fit fails and
  // leaves the old content. Space only shrinks. -1 (the start) is a disk that never fills.
  void setFreeBytes(int64_t bytes) { freeBytes_ = bytes; }
  // The process ends at the `n`th changing call from now on (1 = the next): that call and every
  // later write, replace, folder change, removal or link fails and changes nothing, so the
  // wrapped files hold exactly what a kill at that moment leaves. heal() ends it.
  void crashAtChange(int n) { crashAt_ = static_cast<int>(changes_.size()) + n; }
  // Whether the crash set by crashAtChange has happened.
  bool crashed() const { return crashAt_ != 0 && static_cast<int>(changes_.size()) >= crashAt_; }
  // Ends every injected fault; the counts stay.
  void heal();

  // Calls of `op` so far, the failed ones included.
  int calls(Op op) const;
  // Every changing call in order, as "<op> <path>" (op: write, replace, mkdir, rmdir, rm, link).
  const std::vector<std::string>& changes() const { return changes_; }

  std::string writablePath() const override { return target_.writablePath(); }
  void addSearchPath(const std::string& entry) override { target_.addSearchPath(entry); }
  std::vector<std::string> searchPaths() const override { return target_.searchPaths(); }
  std::string fullPathForFilename(const std::string& name) const override { return target_.fullPathForFilename(name); }
  bool isFileExist(const std::string& path) const override { return target_.isFileExist(path); }
  bool isDirectoryExist(const std::string& path) const override { return target_.isDirectoryExist(path); }
  std::optional<std::string> readFile(const std::string& path) const override;
  bool writeFile(const std::string& path, const std::string& data, const std::string& mode) override;
  bool replaceFileAtomically(const std::string& path, const std::string& data) override;
  // Gathered in memory, committed through replaceFileAtomically (and its faults); a commit that
  // the free bytes cannot hold reports outOfSpace().
  std::unique_ptr<PendingFile> beginReplace(const std::string& path) override;
  // Whether `bytes` more fit in the free bytes set by setFreeBytes.
  bool fitsFreeSpace(int64_t bytes) const { return freeBytes_ < 0 || bytes <= freeBytes_; }
  bool createDirectory(const std::string& path) override;
  bool canEnterDirectory(const std::string& path) const override { return target_.canEnterDirectory(path); }
  bool removeDirectory(const std::string& path) override;
  bool removeFile(const std::string& path) override;
  LinkResult linkFile(const std::string& existing, const std::string& newPath) override;
  std::vector<Entry> listDirectory(const std::string& path) const override { return target_.listDirectory(path); }
  std::string currentDirectory() const override { return target_.currentDirectory(); }
  void setPopupNotify(bool on) override { target_.setPopupNotify(on); }

 private:
  struct Rule {
    std::set<int> nth;  // call numbers that fail
    int from = 0;       // every call from this number on fails; 0 for none
  };
  // Counts the call and tells whether it is to fail.
  bool fails(Op op) const;
  // Records a changing call; true when it is to fail (an injected fault or the crash).
  bool change(Op op, const std::string& what);

  Files& target_;
  mutable std::map<Op, int> calls_;
  std::map<Op, Rule> rules_;
  std::set<std::string> unreadable_;
  int64_t freeBytes_ = -1;
  int crashAt_ = 0;  // 1-based number of the changing call at which the process ends; 0: never
  std::vector<std::string> changes_;
};

}  // namespace platform
