#include "launcher/launch/run/content_check.h"

namespace launcher::launch {

bool ContentCheck::update(std::string_view bytes) {
  bytes_ += bytes.size();
  if (!listed_ || bytes_ > listed_->size) over_ = true;
  if (over_) return false;
  sha_.update(bytes);
  return true;
}

const char* ContentCheck::verdict() {
  if (!listed_) return "unlisted";
  if (over_ || bytes_ != listed_->size) return "size";
  if (sha_.hexDigest() != formats::sha256HexOf(listed_->sha256)) return "digest";
  return nullptr;
}

ContentWriter::ContentWriter(platform::Files& files, ContentRule rule) : files_(files), rule_(std::move(rule)) {
  if (rule_.checkListed) list_.emplace(rule_.listed);
}

bool ContentWriter::open(const std::string& path, uint64_t keep) {
  path_ = path;
  file_ = files_.openAppend(path, keep);
  if (!file_) {
    failure_ = EntryOutcome::NotStored;
    return false;
  }
  if (!judgesKeptBytes() || keep == 0) return true;
  // The digests cover the whole file: the kept bytes first, read back as they are.
  auto kept = files_.openReader(path);
  uint64_t seen = 0;
  if (kept) {
    kept->forEachPiece([&](std::string_view piece) {
      piece = piece.substr(0, static_cast<size_t>(std::min<uint64_t>(piece.size(), keep - seen)));
      if (rule_.checkMd5) md5_.update(piece);
      if (list_) list_->update(piece);
      seen += piece.size();
      return seen < keep;
    });
  }
  if (seen == keep) return true;
  failure_ = EntryOutcome::NotStored;
  return false;
}

bool ContentWriter::append(std::string_view bytes) {
  if (failure_ != EntryOutcome::Stored) return false;
  if (!file_) {
    failure_ = EntryOutcome::NotStored;
    return false;
  }
  if (rule_.checkMd5) md5_.update(bytes);
  if (list_ && !list_->update(bytes)) {
    failure_ = listOutcomeOf(list_->verdict());
    refusedBytes_ = true;
    return false;
  }
  const uint64_t after = file_->size() + bytes.size();
  if ((rule_.exactSize && after > *rule_.exactSize) || after > rule_.maxBytes) {
    failure_ = EntryOutcome::NotStored;  // not the file the rule names
    refusedBytes_ = true;
    return false;
  }
  if (file_->write(bytes)) return true;
  failure_ = file_->outOfSpace() ? EntryOutcome::NoSpace : EntryOutcome::NotStored;
  return false;
}

EntryOutcome ContentWriter::refusal() const {
  if (categoryOf(failure_) == FailureCategory::Signature) return failure_;
  if (rule_.checkMd5 && !platform::isMd5Hex(rule_.expectedMd5)) return EntryOutcome::BadChecksum;
  return EntryOutcome::Stored;
}

EntryOutcome ContentWriter::commitAs(const std::string& name) {
  const auto verdict = [&]() {
    if (const EntryOutcome refused = refusal(); refused != EntryOutcome::Stored) return refused;
    if (failure_ != EntryOutcome::Stored || !file_) return file_ ? failure_ : EntryOutcome::NotStored;
    if (rule_.exactSize && file_->size() != *rule_.exactSize) return EntryOutcome::BadSize;
    if (rule_.checkMd5 && !platform::sameMd5Hex(md5_.hexDigest(), rule_.expectedMd5))
      return EntryOutcome::BadChecksum;
    if (list_) {
      if (const char* why = list_->verdict()) return listOutcomeOf(why);
    }
    if (!file_->commitAs(name)) return file_->outOfSpace() ? EntryOutcome::NoSpace : EntryOutcome::NotStored;
    return EntryOutcome::Stored;
  };
  const EntryOutcome outcome = verdict();
  file_.reset();
  return outcome;
}

bool ContentWriter::keepAs(const std::string& name) {
  const bool kept = file_ && file_->commitAs(name);
  file_.reset();
  return kept;
}

void ContentWriter::discard() {
  file_.reset();
  if (!path_.empty()) files_.removeFile(path_);
}

}  // namespace launcher::launch
