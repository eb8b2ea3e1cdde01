#pragma once
// The one road of a fetched file's bytes into the download folder, and the partial downloads
// kept beside their targets so a cut transfer goes on where it stopped, in the same run or after
// the next launch.
//
// A FileFetch is the body sink (http.h) of one request: the client hands it the body as it
// arrives and it appends it, through Files::openAppend (confined, never following a link), to a
// temp file beside the target or to the target's partial; a finished file becomes the target by
// a rename, so every byte is written once. A text file's body is kept as served, like any other,
// and inflated into a file of its own beside the target once whole, so a cut one resumes too. The
// bytes stored are what the content judge (content_check.h) judges as they are written.
//
// The resume protocol lives here alone. A partial's bytes live in ".NAME.resume" beside the
// target; ".NAME.resume.tag" says what they belong to: the manifest value, the server's validator
// (sent back as If-Range) and the byte count known good. A large file appends to its partial as
// it arrives, its tag written before the first byte, so a kill loses nothing; a small one keeps
// what arrived only when its transfer is cut. A partial shorter than its tag's count, or whose tag
// names another value, is never used. Main thread, every call (the sink calls too: http.h), so
// the tag, the kept bytes' re-read and every append happen there and never on a transfer thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "launcher/launch/run/content_check.h"
#include "launcher/launch/run/entry_outcome.h"
#include "launcher/platform/digest.h"
#include "launcher/platform/files.h"
#include "launcher/platform/http.h"
#include "launcher/platform/inflate.h"

namespace launcher::launch {

class PartialDownloads {
 public:
  explicit PartialDownloads(platform::Files& files) : files_(files) {}

  struct Held {
    uint64_t bytes = 0;
    std::string validator;
  };
  // The partial kept for `target` (a full path) whose bytes belong to the manifest `value`;
  // its length in bytes is what is held. nullopt when none is kept, when it is empty, or when its
  // tag names another value or more bytes than the file holds. Reads the disk.
  std::optional<Held> find(const std::string& target, std::string_view value) const;
  // Whether this run has seen a partial of `target` (through find() or by keeping one); any
  // other target has none, and the disk need not be asked.
  bool knows(const std::string& target) const { return known_.count(target) > 0; }

  // Removes the partial of `target` and its tag, if any.
  void discard(const std::string& target);
  // A partial now exists for `target`.
  void noteKept(const std::string& target) { known_.insert(target); }

  // One request at a time appends to a target's partial: a locale variant of the same stored path
  // fetched meanwhile leaves it alone, so two answers never mix in one partial.
  bool claim(const std::string& target) { return appending_.insert(target).second; }
  void release(const std::string& target) { appending_.erase(target); }
  bool claimed(const std::string& target) const { return appending_.count(target) > 0; }

  platform::Files& files() const { return files_; }

 private:
  platform::Files& files_;
  mutable std::set<std::string> known_;
  std::set<std::string> appending_;
};

// What one fetch stores, and how it is judged.
struct FetchTarget {
  std::string target;                 // full path below the download folder
  // Where the finished body is renamed to; "" for `target`. A delta, which only rebuilds the
  // target, goes to a temp name beside it and keeps the target's partial slot for its cut bytes.
  std::string storeAs;
  std::string value;                  // the manifest value a kept partial's bytes belong to
  // One zlib or gzip stream, stored inflated: the body is kept as served (so a cut one resumes
  // like any other) and inflated into the target once whole.
  bool inflate = false;
  bool resumable = false;             // stored as served with a known size: a cut keeps its bytes
  bool appendsAsArrives = false;      // large: appended to the partial as it arrives (tag first)
  // What the stored bytes (inflated ones for `inflate`) must be: the judge's rule.
  ContentRule content;
  // The most an inflated file's body may hold as served, kept bytes included (a resumed
  // request's own limit covers only the rest).
  uint64_t maxServedBytes = UINT64_MAX;
};


class FileFetch final : public platform::BodySink, public std::enable_shared_from_this<FileFetch> {
 public:
  // A fetch of `target`, not yet started. `partials` (and its Files) must outlive the fetch.
  static std::shared_ptr<FileFetch> create(PartialDownloads& partials, FetchTarget target);
  // Starts `request` (not yet started) as this fetch's: claims the target's partial when it is
  // resumable, asks for the rest of a usable kept one (Range, If-Range) and takes the body as its
  // sink. `resuming` (may be empty) hears where a resumed fetch begins, just before the start.
  void startOn(platform::HttpRequest& request, const std::function<void(uint64_t from)>& resuming);
  // Releases nothing of the run; the calls below do.
  ~FileFetch() override;

  // Where the asked-for rest begins; 0 when the whole file is asked for.
  uint64_t resumeFrom() const { return from_; }

  // BodySink, on the main thread like the rest.
  bool begin(int status, const std::function<std::string(std::string_view)>& header) override;
  bool write(std::string_view piece) override;

  // After "completed" with 200, or 206 for the asked-for rest: judges the stored bytes and
  // renames them over the target (or to `storeAs`). The partial is used up, or kept only for a full disk.
  // Stored, NoSpace, NotStored, BadChecksum, BadSize, BadValidator or one of the signed list's.
  EntryOutcome complete(const platform::HttpRequest& request);
  // After "completed" with any other status: a 416 drops the partial.
  void refused(const platform::HttpRequest& request);
  // After a failure ("failed", or another notification with an error): keeps what arrived of a
  // 200 with a validator or of the asked-for rest as the partial, drops a partial that the answer
  // made useless, removes a temp file.
  void failed(const platform::HttpRequest& request);
  // Whether the transfer was stopped by the store (the sink refused a piece), so the failure is
  // the disk's or the content's, not the network's; storeFailure() tells which.
  bool storeFailed() const { return storeFailed_; }
  bool outOfSpace() const { return served_.outOfSpace() || writer_.outOfSpace(); }
  // Why the store stopped the transfer: NoSpace, one of the signed list's, or NotStored.
  EntryOutcome storeFailure() const;
  // The name complete() renames the body to: `storeAs`, or the target.
  const std::string& storedAt() const { return target_.storeAs.empty() ? target_.target : target_.storeAs; }
  // Bytes the stored file holds so far (kept ones included).
  uint64_t storedBytes() const { return body().size(); }

 private:
  enum class Into { Nothing, Temp, Partial };
  FileFetch(PartialDownloads& partials, FetchTarget target);
  // The one judge of an answer's validators: the answer to a range, and the validator a 200 is
  // kept under ("" for none).
  bool answersRange(int status, const std::function<std::string(std::string_view)>& header) const;
  // Whether the answer's ETag (for an entity tag) or Last-Modified (for a date) is the kept
  // bytes' validator, the If-Range that was sent.
  bool sameValidator(const std::function<std::string(std::string_view)>& header) const;
  static std::string validatorOf(const std::function<std::string(std::string_view)>& header);
  bool open(Into into, uint64_t keep);
  // Where the body goes as it arrives: the judge itself, or for a text file the writer of its
  // body as served, bound only by maxServedBytes.
  ContentWriter& body() { return target_.inflate ? served_ : writer_; }
  const ContentWriter& body() const { return target_.inflate ? served_ : writer_; }
  // A text file's whole body, as served, inflated through the judge into the target.
  EntryOutcome storeInflated();
  void dropTemp();
  // The fetch is over: its claim on the partial is let go, and with `dropPartial` the partial too.
  void end(bool dropPartial = false);

  PartialDownloads& partials_;
  platform::Files& files_;
  const FetchTarget target_;
  // Whether this fetch may use and change the target's partial, and whether it claimed it.
  bool ownsPartial_ = false;
  bool claimed_ = false;
  uint64_t from_ = 0;
  std::string validator_;  // of the kept bytes, or of the 200 that started the partial
  Into into_ = Into::Nothing;
  std::string tempPath_;
  ContentWriter writer_;
  ContentWriter served_;
  bool storeFailed_ = false;
  bool ended_ = false;
  bool validatorMismatch_ = false;
};

}  // namespace launcher::launch
