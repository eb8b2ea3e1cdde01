#include "launcher/launch/run/partial_download.h"

#include "launcher/formats/temp_name.h"
#include "launcher/platform/temp_name.h"

namespace launcher::launch {

std::optional<PartialDownloads::Held> PartialDownloads::find(const std::string& target, std::string_view value) const {
  const auto text = files_.readFile(platform::resumeTagPathBeside(target));
  if (!text) return std::nullopt;
  const auto tag = formats::parseResumeTag(*text);
  if (!tag || tag->value != value || tag->validator.empty()) return std::nullopt;
  // Bytes past the tag's count were appended under it by a transfer that was cut or killed; fewer
  // mean the file is not the one the tag was written for.
  const auto bytes = files_.fileSize(platform::resumePathBeside(target));
  if (!bytes || *bytes == 0 || *bytes < tag->bytes) return std::nullopt;
  known_.insert(target);
  return Held{*bytes, tag->validator};
}

void PartialDownloads::discard(const std::string& target) {
  if (known_.erase(target) == 0) return;
  // The tag first: a partial without one is never used.
  files_.removeFile(platform::resumeTagPathBeside(target));
  files_.removeFile(platform::resumePathBeside(target));
}

FileFetch::FileFetch(PartialDownloads& partials, FetchTarget target)
    : partials_(partials),
      files_(partials.files()),
      target_(std::move(target)),
      writer_(files_, target_.content),
      served_(files_, ContentRule{std::nullopt, target_.maxServedBytes}) {}

FileFetch::~FileFetch() = default;

std::shared_ptr<FileFetch> FileFetch::create(PartialDownloads& partials, FetchTarget target) {
  return std::shared_ptr<FileFetch>(new FileFetch(partials, std::move(target)));
}

void FileFetch::startOn(platform::HttpRequest& request, const std::function<void(uint64_t from)>& resuming) {
  const std::string& path = target_.target;
  // Only the fetch that claims the target's partial reads or writes it.
  claimed_ = target_.resumable && partials_.claim(path);
  ownsPartial_ = claimed_;
  // A large file's 200 starts the partial: from here on the run knows of it, so a discard removes it.
  if (claimed_ && target_.appendsAsArrives) partials_.noteKept(path);
  if (ownsPartial_ && partials_.knows(path)) {
    const auto held = partials_.find(path, target_.value);
    // A text file's size as served is not known: a range past its end is refused (416), which
    // drops the kept bytes.
    const auto& size = target_.content.exactSize;
    if (held && (target_.inflate || (size && held->bytes < *size))) {
      from_ = held->bytes;
      validator_ = held->validator;
    } else if (held) {
      partials_.discard(path);  // as long as the file or longer: not its beginning
    }
  }
  // A validator that would end the header line or start another is never sent.
  if (from_ > 0 && formats::isSendableValidator(validator_)) {
    request.addHeader("Range: bytes=" + std::to_string(from_) + "-");
    request.addHeader("If-Range: " + validator_);
  }
  request.setBodySink(shared_from_this());
  if (from_ > 0 && resuming) resuming(from_);
  request.start();
}

std::string FileFetch::validatorOf(const std::function<std::string(std::string_view)>& header) {
  return formats::resumeValidator(header("ETag"), header("Last-Modified"));
}

bool FileFetch::answersRange(int status, const std::function<std::string(std::string_view)>& header) const {
  return status == 206 && from_ > 0 && formats::contentRangeStart(header("Content-Range")) == from_;
}

bool FileFetch::sameValidator(const std::function<std::string(std::string_view)>& header) const {
  return formats::answersValidator(validator_, header("ETag"), header("Last-Modified"));
}

bool FileFetch::open(Into into, uint64_t keep) {
  into_ = into;
  if (into == Into::Temp) tempPath_ = platform::tempPathBeside(target_.target);
  const std::string path = into == Into::Temp ? tempPath_ : platform::resumePathBeside(target_.target);
  if (!body().open(path, keep)) {
    storeFailed_ = true;
    return false;
  }
  return true;
}

bool FileFetch::begin(int status, const std::function<std::string(std::string_view)>& header) {
  if (answersRange(status, header) && ownsPartial_) {
    // The rest of another version of the file: appended, it would make a mixed file.
    if (!sameValidator(header)) {
      validatorMismatch_ = true;
      return false;
    }
    // The rest goes after the kept bytes, under the tag that vouches for them.
    open(Into::Partial, from_);
    return true;
  }
  if (status != 200) return false;  // an error page, or a range nobody asked for
  const std::string validator = validatorOf(header);
  if (claimed_ && target_.appendsAsArrives && !validator.empty()) {
    // Until the new tag is written the partial matches no tag, so a kill in between loses it whole.
    // Whatever else holds the partial's name goes too: a link planted there is never opened, so
    // it would refuse every new partial.
    files_.removeFile(platform::resumeTagPathBeside(target_.target));
    files_.removeFile(platform::resumePathBeside(target_.target));
    if (open(Into::Partial, 0)) {
      validator_ = validator;
      from_ = 0;
      if (!files_.replaceFileAtomically(platform::resumeTagPathBeside(target_.target),
                                        formats::resumeTagText({target_.value, validator, 0}))) {
        storeFailed_ = true;
        body().close();
      }
    }
    return true;
  }
  validator_ = validator;
  from_ = 0;
  open(Into::Temp, 0);
  return true;
}

bool FileFetch::write(std::string_view piece) {
  if (!body().isOpen() || storeFailed_) {
    storeFailed_ = true;
    return false;
  }
  // Bytes the judge refuses (past the size or the list, a full disk) stop the transfer.
  if (!body().append(piece)) storeFailed_ = true;
  return !storeFailed_;
}

void FileFetch::dropTemp() {
  if (into_ != Into::Temp) return;
  body().discard();
  into_ = Into::Nothing;
}

void FileFetch::end(bool dropPartial) {
  if (!ended_ && claimed_) partials_.release(target_.target);
  ended_ = true;
  if (dropPartial) partials_.discard(target_.target);
}

EntryOutcome FileFetch::storeFailure() const {
  if (outOfSpace()) return EntryOutcome::NoSpace;
  return categoryOf(body().failure()) == FailureCategory::Signature ? body().failure() : EntryOutcome::NotStored;
}

EntryOutcome FileFetch::complete(const platform::HttpRequest& request) {
  const int status = request.statusCode();
  // A 200 replaces what was kept; the kept bytes go unless they are what this answer extends.
  const auto finish = [&](EntryOutcome outcome) {
    if (outcome != EntryOutcome::Stored) dropTemp();
    const bool keepPartial = into_ == Into::Partial && outcome == EntryOutcome::NoSpace;
    end(ownsPartial_ && !keepPartial);
    return outcome;
  };
  if (validatorMismatch_) return finish(EntryOutcome::BadValidator);
  // Past the list, or an entry that names no MD5 (it can never be checked): never stored.
  if (const EntryOutcome refused = writer_.refusal(); refused != EntryOutcome::Stored) return finish(refused);
  if (into_ == Into::Nothing && !storeFailed_) {
    // An empty body never reached the sink: an empty file, if one is what is asked for.
    if (status != 200 || target_.inflate) return finish(EntryOutcome::BadSize);
    open(Into::Temp, 0);
  }
  if (storeFailed_ || !body().isOpen()) return finish(outOfSpace() ? EntryOutcome::NoSpace : EntryOutcome::NotStored);
  const EntryOutcome judged = target_.inflate ? storeInflated() : writer_.commitAs(storedAt());
  if (judged == EntryOutcome::Stored && target_.inflate) dropTemp();  // the body as served
  if (judged != EntryOutcome::Stored) return finish(judged);
  if (into_ == Into::Partial) {
    // The partial is the target now, or inflated into it; its tag vouches for nothing.
    files_.removeFile(platform::resumeTagPathBeside(target_.target));
    if (target_.inflate) files_.removeFile(platform::resumePathBeside(target_.target));
    into_ = Into::Nothing;
  }
  return finish(EntryOutcome::Stored);
}

EntryOutcome FileFetch::storeInflated() {
  // Read back as served and inflated into a file of its own beside the target, judged on the way.
  const std::string served = into_ == Into::Temp ? tempPath_ : platform::resumePathBeside(target_.target);
  served_.close();
  const auto text = files_.openReader(served);
  if (!text || !writer_.open(platform::tempPathBeside(target_.target), 0)) {
    writer_.discard();
    return EntryOutcome::NotStored;
  }
  platform::StreamInflater inflater(target_.content.maxBytes);
  text->forEachPiece([&](std::string_view piece) {
    return inflater.feed(piece, [&](std::string_view bytes) { return writer_.append(bytes); }) ==
           platform::StreamInflater::Status::NeedMore;
  });
  // Bad data, a stream that ends early or inflates past the cap is not the file; the judge
  // tells the list's and the disk's refusals apart.
  EntryOutcome outcome = writer_.failure() != EntryOutcome::Stored ? writer_.failure() : EntryOutcome::Stored;
  if (outcome == EntryOutcome::Stored && inflater.status() != platform::StreamInflater::Status::Done)
    outcome = EntryOutcome::NotStored;
  if (outcome == EntryOutcome::Stored) outcome = writer_.commitAs(storedAt());
  if (outcome != EntryOutcome::Stored) writer_.discard();
  return outcome;
}

void FileFetch::refused(const platform::HttpRequest& request) {
  dropTemp();
  // A 416 answers the range, not the file: the kept bytes go and the file is fetched whole again.
  if (ownsPartial_ && from_ > 0 && request.statusCode() == 416) partials_.discard(target_.target);
  end();
}

void FileFetch::failed(const platform::HttpRequest& request) {
  const int status = request.statusCode();
  const bool pastLimit = request.error() == platform::HttpError::TooLarge;
  if (!ownsPartial_) {
    dropTemp();
  } else if (validatorMismatch_) {
    partials_.discard(target_.target);  // the server holds another version now
  } else if (into_ == Into::Partial) {
    // Appended as it arrived under its tag: what made it to the disk stays, up to a short write.
    // Bytes the judge refused (past the file's size, a 206 included, or not the listed content)
    // say the kept ones are not this file's beginning: asked for again from the same offset, the
    // rest would bring the same.
    body().close();
    if (pastLimit || body().refusedBytes()) partials_.discard(target_.target);
  } else if (into_ == Into::Temp && status == 200 && !validator_.empty() && !pastLimit && !body().refusedBytes() &&
             body().isOpen() && body().size() > 0) {
    // A cut small file: what arrived becomes its partial, under a tag written after it.
    partials_.discard(target_.target);
    partials_.noteKept(target_.target);
    const uint64_t bytes = body().size();
    const bool kept = body().keepAs(platform::resumePathBeside(target_.target)) &&
                      files_.replaceFileAtomically(platform::resumeTagPathBeside(target_.target),
                                                   formats::resumeTagText({target_.value, validator_, bytes}));
    into_ = Into::Nothing;
    if (!kept) {
      files_.removeFile(tempPath_);
      partials_.discard(target_.target);
    }
  } else {
    dropTemp();
    // No answer began: what is kept stays for the next attempt. The asked-for rest that brought
    // nothing leaves it too. Any other answer makes it useless.
    if (status != 0 && !(status == 206 && from_ > 0)) partials_.discard(target_.target);
  }
  end();
}

}  // namespace launcher::launch
