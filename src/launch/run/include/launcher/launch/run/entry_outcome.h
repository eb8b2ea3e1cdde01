#pragma once
// The one vocabulary of how an attempt at a manifest entry ended, whole file or delta: stored, or
// a failure of one category (network, disk, content, signature, refused) with its detail. The
// logic branches on the outcome; the names the trace and the reports use come from one table
// (describe()), so a name changes in one place. Any thread: plain values.

#include <cstdint>

namespace launcher::launch {

enum class FailureCategory {
  None,       // stored
  Network,    // the transfer did not bring the body: asked again, counted like any failure
  Disk,       // the store could not take it: a full disk, a refused write, open or rename
  Content,    // the bytes are not the entry's (length, MD5, another version's rest, a delta's rebuild)
  Signature,  // not the size and SHA-256 the signed list names
  Refused,    // the server answered with another status than the one asked for
};

enum class EntryOutcome : uint8_t {
  Stored,
  // Disk
  NoSpace,    // the file system had no space left
  NotStored,  // a write, the rename or the decoding failed, or the body did not come
  // Content
  BadChecksum,     // whole, but not the content the MD5 names
  BadSize,         // not the length the entry names (an empty, short, padded or wrong range body)
  BadValidator,    // the rest asked for came under another ETag or Last-Modified
  BaseChanged,     // a delta's base is gone or no longer has the base md5
  BadDelta,        // the delta is not the one the index names, is too long, or does not decode
  RebuildMismatch, // the rebuilt file's size or md5 is not the entry's, or its picture does not re-encode
  // Signature
  Unlisted,      // the signed list names no such file
  ListedSize,    // not the listed size
  ListedDigest,  // not the listed SHA-256
  // Network
  Dropped,  // a failure notification or another notification with an error code
  // Refused
  Status,  // a status other than 200 (or 206 for the asked-for rest)
};

struct OutcomeNames {
  FailureCategory category;
  // The trace event of a whole file that was fetched but not stored ("" for none), and its
  // "reason" field ("" for none).
  const char* trace;
  const char* reason;
  // The "reason" of the delta_fallback event when a delta ends so.
  const char* deltaFallback;
  // The failed-run report's name of the last failure.
  const char* report;
};

// How one attempt at an entry ended (EntryFetch, entry_fetch.h), for the plan to apply.
struct EntryEnd {
  EntryOutcome outcome = EntryOutcome::Stored;
  bool delta = false;                // a delta was fetched instead of the file
  uint64_t deltaSize = 0;            // its size, as the index names it
  bool failureNotification = false;  // Dropped: by a failure notification, not an error code
  int status = 0;                    // the answer's status (0: none came)
  bool rangeRefused = false;         // Status: a 416 to the asked-for rest
  int64_t responseLength = 0;        // the answer's length
  int64_t elapsedSeconds = 0;        // since the attempt started
};

// The names of an outcome.
const OutcomeNames& describe(EntryOutcome outcome);
inline FailureCategory categoryOf(EntryOutcome outcome) { return describe(outcome).category; }
// The signed list's verdict ("unlisted", "size", "digest"; nullptr: the listed content) as an outcome.
EntryOutcome listOutcomeOf(const char* verdict);

}  // namespace launcher::launch
