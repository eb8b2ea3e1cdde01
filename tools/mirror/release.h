#pragma once
// The release commands on a mirror (promote, halt, rollback, status, prune) over the release
// model of release_model.h.

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "release_model.h"

namespace launcher::mirror {

// A command's outcome: `refused` for what the publisher asked wrongly (exit 2, nothing written),
// otherwise `error` for a failure of the file system (exit 1).
struct CommandResult {
  bool ok = false;
  bool refused = false;
  std::string error;
  std::string documentPath;
  std::vector<std::string> signatureFiles;
  std::string version;  // the version promoted (rollback: the new one)
  int exitCode() const { return ok ? 0 : refused ? 2 : 1; }
};

struct PromoteOptions {
  std::string out;
  std::string version;
  std::optional<std::string> channel;  // the version's own when absent
  double share = 1;
  std::string signKeyFile;
  int64_t expires = 0;
  std::string serverlistOut;  // overrides the one recorded at publish
  int64_t now = 0;            // Unix seconds recorded in the history
  std::string notes;          // recorded in the history
  // Undo the channel's last promote instead: its document and envelope as they were before it,
  // byte for byte, while the document is still the one that promote wrote. `version` unused;
  // `bundle`/`appversion` only when several documents use the channel.
  bool undo = false;
  std::string bundle, appversion;
};
CommandResult promote(const PromoteOptions& options, std::ostream& log);

struct HaltOptions {
  std::string out;
  std::string channel;
  std::string bundle, appversion;  // needed only when the channel has several documents
  std::string signKeyFile;
  int64_t expires = 0;
  int64_t now = 0;
  std::string notes;
};
CommandResult halt(const HaltOptions& options, std::ostream& log);

struct RollbackOptions {
  std::string out;
  std::string to;                      // the version whose content comes back
  std::string resversion;              // the new version; the highest published + 1 when empty
  std::optional<std::string> channel;  // the version's own when absent
  std::string signKeyFile;
  int64_t expires = 0;
  int64_t now = 0;
  std::string notes;
};
CommandResult rollback(const RollbackOptions& options, std::ostream& log);

struct StatusReport {
  struct Version {
    std::string version, bundle, appversion, channel;
    int64_t publishedAt = 0;
    std::string state;  // "live", "rollout", "halted", "previous" (kept for a halt), "pending",
                        // "unreachable"
  };
  std::vector<Version> versions;  // ascending within each track
  std::vector<ChannelState> channels;
  std::vector<std::string> unreachable;  // version folders no document can reach
  std::vector<std::string> leftovers;    // staging folders of a rollback that was cut short
  std::vector<std::string> warnings;     // history lines skipped, documents that disagree with it
};
// Folders of OUT that hold a manifest count as version folders, recorded or not. A version above
// every version its track made live is pending (about to be promoted) and never unreachable.
bool releaseStatus(const std::string& out, StatusReport* report, std::string* error);
void printStatus(const StatusReport& report, bool json, std::ostream& out);

struct PruneOptions {
  std::string out;
  bool dryRun = false;
  int64_t now = 0;
};
CommandResult prune(const PruneOptions& options, std::ostream& log);

// `mirror history`: the journal as recorded, one line per action (time, action, channel, version,
// share, user@host, notes), or the lines themselves as a JSON array with `json`.
bool printHistory(const std::string& out, bool json, std::ostream& os, std::string* error);

// Every command that writes holds this lock (flock on the mirror folder) while it reads and
// writes, so a second command (a prune during a publish) waits for the first. Reentrant within a process
// (publish --promote). `ok()` false (and `error()`) when the lock file cannot be opened.
class ReleaseLock {
 public:
  // `wait` false: when another command holds it, ok() is false at once and busy() true.
  explicit ReleaseLock(const std::string& out, bool wait = true);
  ~ReleaseLock();
  ReleaseLock(const ReleaseLock&) = delete;
  ReleaseLock& operator=(const ReleaseLock&) = delete;
  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  bool busy() const { return busy_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
  bool busy_ = false;
  std::string path_;
  std::string error_;
};

// What a command killed while it wrote a channel's document left: a document its envelope signs
// still in a temp file beside it is renamed into place (the kill came between the renames), the
// other temp files of documents and envelopes are removed. Every command that writes does this
// first, under the lock; `status` when no other command holds it. Each action is printed as
// "repaired: ..."; false (and `error`) on a file system failure.
bool repairMirror(const std::string& out, std::ostream& log, std::string* error);

// A test hook for kill tests: with MIRROR_KILL_AT=<step> in the environment the process kills
// itself (SIGKILL) on reaching that step, as a crash or an operator's kill would.
void killPoint(const char* step);

}  // namespace launcher::mirror
