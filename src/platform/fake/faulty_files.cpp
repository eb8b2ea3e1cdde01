#include "launcher/platform/fake/faulty_files.h"

namespace platform {

void FaultyFiles::failNth(Op op, int n) { rules_[op].nth.insert(calls(op) + n); }

void FaultyFiles::failFrom(Op op, int n) { rules_[op].from = calls(op) + n; }

void FaultyFiles::heal() {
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
  const int number = ++calls_[op];
  auto it = rules_.find(op);
  if (it == rules_.end()) return false;
  return it->second.nth.count(number) != 0 || (it->second.from != 0 && number >= it->second.from);
}

bool FaultyFiles::change(Op op, const std::string& what) {
  changes_.push_back(what);
  const bool injected = fails(op);
  return injected || (crashAt_ != 0 && static_cast<int>(changes_.size()) >= crashAt_);
}

std::optional<std::string> FaultyFiles::readFile(const std::string& path) const {
  if (fails(Op::Read) || unreadable_.count(path)) return std::nullopt;
  return target_.readFile(path);
}

bool FaultyFiles::writeFile(const std::string& path, const std::string& data, const std::string& mode) {
  if (change(Op::Write, "write " + path)) return false;
  if (freeBytes_ < 0 || static_cast<int64_t>(data.size()) <= freeBytes_) {
    if (freeBytes_ >= 0) freeBytes_ -= static_cast<int64_t>(data.size());
    return target_.writeFile(path, data, mode);
  }
  const std::string fits = data.substr(0, static_cast<size_t>(freeBytes_));
  freeBytes_ = 0;
  return target_.writeFile(path, fits, mode);
}

namespace {

class FaultyReplace final : public BufferedReplace {
 public:
  FaultyReplace(FaultyFiles& files, std::string path) : BufferedReplace(files, std::move(path)), files_(files) {}
  bool commit() override {
    noSpace_ = !files_.fitsFreeSpace(static_cast<int64_t>(size()));
    return BufferedReplace::commit();
  }
  bool outOfSpace() const override { return noSpace_; }

 private:
  FaultyFiles& files_;
  bool noSpace_ = false;
};

}  // namespace

std::unique_ptr<PendingFile> FaultyFiles::beginReplace(const std::string& path) {
  return std::make_unique<FaultyReplace>(*this, path);
}

bool FaultyFiles::replaceFileAtomically(const std::string& path, const std::string& data) {
  if (change(Op::Replace, "replace " + path)) return false;
  if (freeBytes_ >= 0) {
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

}  // namespace platform
