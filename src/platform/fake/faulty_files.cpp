/*
 * Puts a fault check in front of a wrapped Files. Calls that change something go through change(),
 * which logs them and applies both the per-operation rules and the crash point; reads and listings
 * use fails() alone, and openReader looks only at the unreadable paths. Plain writes, atomic
 * replaces and append writers draw on one shared budget of free bytes. An append writer keeps a
 * reference to the FaultyFiles that opened it, so it must not outlive it.
 */
#include "launcher/platform/fake/faulty_files.h"

#include <algorithm>

namespace launcher::platform {

// Counted from the calls already made: after 3 writes, failNth(Op::Write, 2) marks write number 5.
// Repeated calls add further numbers.
void FaultyFiles::failNth(Op op, int n) { rules_[op].nth.insert(calls(op) + n); }

void FaultyFiles::failFrom(Op op, int n) { rules_[op].from = calls(op) + n; }

void FaultyFiles::heal() {
  // An append writer that has already failed keeps its own failed_ flag, so it goes on failing
  // after this.
  crashAt_ = 0;
  rules_.clear();
  unreadable_.clear();
  freeBytes_ = -1;
}

int FaultyFiles::calls(Op op) const {
  auto it = calls_.find(op);
  return it == calls_.end() ? 0 : it->second;
}

bool FaultyFiles::fails(Op op) const {
  // Counted before the rules are consulted, so passing calls advance the number too. calls_ is
  // mutable because const reads are counted as well.
  const int number = ++calls_[op];
  auto it = rules_.find(op);
  if (it == rules_.end()) return false;
  return it->second.nth.count(number) != 0 || (it->second.from != 0 && number >= it->second.from);
}

bool FaultyFiles::change(Op op, const std::string& what) {
  // Logged first, because the crash test compares against a size that includes this call: with 4
  // changes logged, crashAtChange(1) sets crashAt_ to 5 and the next call, the fifth, fails.
  changes_.push_back(what);
  // Evaluated on its own line so that the call is counted even when the crash alone would make it
  // fail.
  const bool injected = fails(op);
  return injected || (crashAt_ != 0 && static_cast<int>(changes_.size()) >= crashAt_);
}

std::optional<std::string> FaultyFiles::readFile(const std::string& path) const {
  // fails() stands first so that a read of an unreadable path is still counted.
  if (fails(Op::Read) || unreadable_.count(path)) return std::nullopt;
  return target_.readFile(path);
}

std::unique_ptr<BodyReader> FaultyFiles::openReader(const std::string& path) const {
  if (unreadable_.count(path)) return nullptr;
  return target_.openReader(path);
}

std::unique_ptr<MappedFile> FaultyFiles::mapFile(const std::string& path) const {
  if (fails(Op::Read) || unreadable_.count(path)) return nullptr;
  return target_.mapFile(path);
}

bool FaultyFiles::writeFile(const std::string& path, const std::string& data, const std::string& mode) {
  if (change(Op::Write, "write " + path)) return false;
  // A negative freeBytes_ means no limit. With 10 bytes free, 25 bytes of data skip this branch:
  // the first 10 are stored below and the budget drops to 0.
  if (freeBytes_ < 0 || static_cast<int64_t>(data.size()) <= freeBytes_) {
    if (freeBytes_ >= 0) freeBytes_ -= static_cast<int64_t>(data.size());
    return target_.writeFile(path, data, mode);
  }
  const std::string fits = data.substr(0, static_cast<size_t>(freeBytes_));
  freeBytes_ = 0;
  return target_.writeFile(path, fits, mode);
}

int64_t FaultyFiles::takeSpaceUpTo(int64_t bytes) {
  if (freeBytes_ < 0) return bytes;
  const int64_t taken = std::min(bytes, freeBytes_);
  freeBytes_ -= taken;
  return taken;
}

namespace {

class FaultyAppend final : public AppendFile {
 public:
  FaultyAppend(FaultyFiles& files, std::unique_ptr<AppendFile> target) : files_(files), target_(std::move(target)) {}
  bool write(std::string_view data) override {
    // After the crash nothing reaches the disk.
    if (failed_ || files_.crashed()) return false;
    if (files_.fails(FaultyFiles::Op::AppendWrite)) {
      // Half is rounded down: a 5-byte piece leaves 2 bytes in the target. failed_ then blocks
      // every later write and the commit.
      target_->write(data.substr(0, data.size() / 2));
      failed_ = true;
      return false;
    }
    const auto fits = static_cast<size_t>(files_.takeSpaceUpTo(static_cast<int64_t>(data.size())));
    if (fits < data.size()) {
      // What fits is written, as a disk fills up mid-write.
      target_->write(data.substr(0, fits));
      failed_ = true;
      noSpace_ = true;
      return false;
    }
    if (!target_->write(data)) failed_ = true;
    return !failed_;
  }
  uint64_t size() const override { return target_->size(); }
  bool outOfSpace() const override { return noSpace_ || target_->outOfSpace(); }
  bool commitAs(const std::string& target) override {
    // change() comes first, so the attempt is logged and counted even when an earlier write has
    // already failed.
    if (files_.change(FaultyFiles::Op::Commit, "commit " + target) || failed_) return false;
    return target_->commitAs(target);
  }

 private:
  FaultyFiles& files_;
  std::unique_ptr<AppendFile> target_;
  bool failed_ = false;
  bool noSpace_ = false;
};

}  // namespace

std::unique_ptr<AppendFile> FaultyFiles::openAppend(const std::string& path, uint64_t keep) {
  if (change(Op::Append, "append " + path)) return nullptr;
  auto target = target_.openAppend(path, keep);
  if (!target) return nullptr;
  return std::make_unique<FaultyAppend>(*this, std::move(target));
}

bool FaultyFiles::replaceFileAtomically(const std::string& path, const std::string& data) {
  if (change(Op::Replace, "replace " + path)) return false;
  if (freeBytes_ >= 0) {
    // All or nothing: a replace that does not fit takes no space, unlike writeFile.
    if (static_cast<int64_t>(data.size()) > freeBytes_) return false;
    freeBytes_ -= static_cast<int64_t>(data.size());
  }
  return target_.replaceFileAtomically(path, data);
}

bool FaultyFiles::createDirectory(const std::string& path) {
  return !change(Op::CreateDirectory, "mkdir " + path) && target_.createDirectory(path);
}

bool FaultyFiles::removeDirectory(const std::string& path) {
  return !change(Op::RemoveDirectory, "rmdir " + path) && target_.removeDirectory(path);
}

bool FaultyFiles::removeFile(const std::string& path) {
  return !change(Op::RemoveFile, "rm " + path) && target_.removeFile(path);
}

Files::LinkResult FaultyFiles::linkFile(const std::string& existing, const std::string& newPath) {
  if (change(Op::Link, "link " + newPath)) return LinkResult::Failed;
  return target_.linkFile(existing, newPath);
}

Files::Listing FaultyFiles::listDirectory(const std::string& path) const {
  Listing listing = target_.listDirectory(path);
  // The target is asked first because the fault shortens a real listing: 5 entries become 2, with
  // failed set.
  if (fails(Op::List)) {
    listing.entries.resize(listing.entries.size() / 2);
    listing.failed = true;
  }
  return listing;
}

}  // namespace launcher::platform
