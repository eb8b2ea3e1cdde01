#pragma once
// The one judge of a stored file's content and the one writer of its bytes. A fetched body and a
// file rebuilt from a delta both reach the download folder through a ContentWriter: it appends
// through Files::openAppend (confined, never following a link) and judges the bytes as they go
// by (the size, the MD5, the signed SHA-256 list), so nothing is read again to check it, and it
// commits the file only when the content is what the rule names. Any one thread at a time, the
// one its Files allows for the appender (files.h).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "launcher/formats/sha_list.h"
#include "launcher/formats/signed_envelope.h"
#include "launcher/launch/run/entry_outcome.h"
#include "launcher/platform/digest.h"
#include "launcher/platform/files.h"

namespace launcher::launch {

// The check of one file's stored content against its list entry, fed as the bytes are stored.
class ContentCheck {
 public:
  // `listed` (copied) is the list's entry for the file; nullopt when the list does not name it,
  // which no content passes.
  explicit ContentCheck(std::optional<formats::ShaListEntry> listed) : listed_(std::move(listed)) {}
  // False once the bytes fed go past the listed size (or the file is unlisted): no use storing on.
  bool update(std::string_view bytes);
  // nullptr when what was fed is the listed content; otherwise why not: "unlisted", "size",
  // "digest". Ends the digest.
  const char* verdict();

 private:
  std::optional<formats::ShaListEntry> listed_;
  formats::Sha256 sha_;
  uint64_t bytes_ = 0;
  bool over_ = false;
};

// What a stored file must be.
struct ContentRule {
  std::optional<uint64_t> exactSize;  // exactly this many bytes
  uint64_t maxBytes = UINT64_MAX;     // never more than this many
  bool checkMd5 = false;              // the content must have the MD5 `expectedMd5` (hex, either case)
  std::string expectedMd5;
  // The content must be `listed`'s (size and SHA-256); nullopt: the list names no such file,
  // which is never stored.
  bool checkListed = false;
  std::optional<formats::ShaListEntry> listed;
};

class ContentWriter {
 public:
  ContentWriter(platform::Files& files, ContentRule rule);

  // Opens `path` to append to, its first `keep` bytes kept (Files::openAppend) and, when the
  // rule has digests (they cover the whole file), read back and judged before any new byte.
  // False when it cannot be opened or fewer than `keep` bytes read back; failure() is then
  // NotStored (the file stays open after a short read back).
  bool open(const std::string& path, uint64_t keep);
  bool isOpen() const { return file_ != nullptr; }

  // Judges and appends the next bytes. False once they cannot be the rule's content (past its
  // size, past the listed size, unlisted) or a write failed: no use going on.
  bool append(std::string_view bytes);
  // Why appending stopped: Stored while nothing did; Unlisted or ListedSize for the list; NoSpace
  // or NotStored for the disk (also for bytes past the rule's size, or a file that did not open).
  EntryOutcome failure() const { return failure_; }
  bool outOfSpace() const { return failure_ == EntryOutcome::NoSpace; }
  // Whether appending stopped at bytes the content cannot hold (past its size or the list's, or
  // unlisted), rather than at the disk.
  bool refusedBytes() const { return refusedBytes_; }
  // What refuses the content whatever its bytes: the list's stop, or an entry without an MD5 to
  // check; Stored when nothing does yet.
  EntryOutcome refusal() const;
  // Bytes the file holds (kept ones included).
  uint64_t size() const { return file_ ? file_->size() : 0; }

  // The verdict on the whole content, and the commit under `name` (beside the file) when it
  // passes: Stored; a refusal(); BadSize, BadChecksum, ListedDigest (or ListedSize); NoSpace or
  // NotStored when the commit failed. The file is closed afterwards, left under its own name
  // when the commit did not happen (discard() removes it).
  EntryOutcome commitAs(const std::string& name);
  // Renames the bytes as they are to `name`, unjudged: what arrived of a cut body, kept to be
  // resumed. False when that failed (the file stays under its own name).
  bool keepAs(const std::string& name);
  // Closes the file, which stays.
  void close() { file_.reset(); }
  // Closes and removes the file.
  void discard();

 private:
  bool judgesKeptBytes() const { return rule_.checkMd5 || list_.has_value(); }
  platform::Files& files_;
  const ContentRule rule_;
  std::string path_;
  std::unique_ptr<platform::AppendFile> file_;
  platform::Md5 md5_;
  std::optional<ContentCheck> list_;
  EntryOutcome failure_ = EntryOutcome::Stored;
  bool refusedBytes_ = false;
};

}  // namespace launcher::launch
