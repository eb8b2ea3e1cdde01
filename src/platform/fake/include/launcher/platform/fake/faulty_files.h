#pragma once
// A Files wrapper that passes every call to another Files and injects the faults a test asks for:
// the Nth write that fails, every folder creation failing, a disk that fills up, a file that
// exists but cannot be read, an append that is refused (as a planted link refuses it) or cut
// short. It also counts the calls, so a test can tell that nothing was attempted. Streaming
// writers are the target's, wrapped: nothing is buffered here. Main thread only.

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "launcher/platform/files.h"

namespace launcher::platform {

class FaultyFiles final : public ForwardingFiles {
 public:
  // The calls that can be made to fail and are counted. Replace is replaceFileAtomically, whose
  // failing rename leaves the old content in place.
  // Append is openAppend (refused: nullptr); AppendWrite is one write of an append file, which
  // then stores half of its piece and fails (a short write); Commit is AppendFile::commitAs; Link is linkFile.
  // Flush is flushStored: a failing one reports a sync error and does not reach the target, so
  // what was committed stays unsynced there (MemoryFiles::powerCut tears it). List is
  // listDirectory: a failing one is cut by a read error after half of the folder's entries.
  enum class Op { Read, Write, Replace, CreateDirectory, RemoveDirectory, RemoveFile, Append, AppendWrite, Commit, Link, Flush, List };

  // `target` must outlive the wrapper.
  explicit FaultyFiles(Files& target) : ForwardingFiles(target), target_(target) {}

  // The `n`th call of `op` from now on (1 = the next one) fails; the others pass.
  void failNth(Op op, int n);
  // Every call of `op` from the `n`th on fails, until heal().
  void failFrom(Op op, int n = 1);
  // Reads of `path` (as the caller names it) fail although the file is there.
  void failReadsOf(const std::string& path) { unreadable_.insert(path); }
  // A disk with `bytes` left: a write that does not fit stores what fits and still reports success
  // (a plain write learns of the error only later); an atomic replace that does not fit fails and
  // leaves the old content; an append file writes what fits and then fails with outOfSpace().
  // Space only shrinks. -1 (the start) is a disk that never fills.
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
  // Every changing call in order, as "<op> <path>" (op: write, replace, mkdir, rmdir, rm, link,
  // append, commit; commit names the target).
  const std::vector<std::string>& changes() const { return changes_; }

  std::optional<std::string> readFile(const std::string& path) const override;
  // Through readFile above, so its faults apply.
  ReadResult readFileResult(const std::string& path) const override { return Files::readFileResult(path); }
  // Null for a file whose reads fail (failReadsOf), else the target's reader.
  std::unique_ptr<BodyReader> openReader(const std::string& path) const override;
  // A read, like readFile: its faults apply.
  std::unique_ptr<MappedFile> mapFile(const std::string& path) const override;
  bool writeFile(const std::string& path, const std::string& data, const std::string& mode) override;
  bool replaceFileAtomically(const std::string& path, const std::string& data) override;
  std::unique_ptr<AppendFile> openAppend(const std::string& path, uint64_t keep) override;
  bool flushStored() override { return !fails(Op::Flush) && target_.flushStored(); }
  // Takes as much of `bytes` as is free and returns it.
  int64_t takeSpaceUpTo(int64_t bytes);
  // Counts the call and tells whether it is to fail.
  bool fails(Op op) const;
  // Records a changing call; true when it is to fail (an injected fault or the crash).
  bool change(Op op, const std::string& what);
  bool createDirectory(const std::string& path) override;
  bool removeDirectory(const std::string& path) override;
  bool removeFile(const std::string& path) override;
  LinkResult linkFile(const std::string& existing, const std::string& newPath) override;
  Listing listDirectory(const std::string& path) const override;

 private:
  struct Rule {
    std::set<int> nth;  // call numbers that fail
    int from = 0;       // every call from this number on fails; 0 for none
  };
  Files& target_;
  mutable std::map<Op, int> calls_;
  std::map<Op, Rule> rules_;
  std::set<std::string> unreadable_;
  int64_t freeBytes_ = -1;
  int crashAt_ = 0;  // 1-based number of the changing call at which the process ends; 0: never
  std::vector<std::string> changes_;
};

}  // namespace launcher::platform
