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
};
CommandResult promote(const PromoteOptions& options, std::ostream& log);

struct HaltOptions {
  std::string out;
  std::string channel;
  std::string bundle, appversion;  // needed only when the channel has several documents
  std::string signKeyFile;
  int64_t expires = 0;
  int64_t now = 0;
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

}  // namespace launcher::mirror
