#pragma once
// The rollout watch: `promote --max-rollback-rate` widens a rollout only while the devices that
// took the version rarely roll it back, and `halt --if-rollbacks-above` halts it when they do not,
// both from report lines alone (stats.h), so a studio can run them from a timer.
//
// Both print the figures they decided on. A decision that changes a document, and a promote held
// back, add an action "watch" to the release history with the figures (devices, rollbacks, rate,
// limit, minDevices) and the decision ("widened", "held", "halted").
// Exit codes: 0 widened or halted; 2 held or not halted (rollbacks at or above / at or under the
// limit, fewer devices than --min-devices, or nothing to halt): no document changed; 1 a file
// could not be read or written.

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "release.h"
#include "stats.h"

namespace launcher::mirror {

struct WatchOptions {
  std::vector<std::string> reports;  // report line files
  double limit = 0;                  // a fraction of the devices that took the version
  uint64_t minDevices = kDefaultMinDevices;
};

// Widens (or starts) the rollout of `promote.version` when fewer than `limit` of the devices
// that took it rolled it back, and at least `minDevices` took it.
CommandResult watchedPromote(const PromoteOptions& promote, const WatchOptions& watch, std::ostream& log);
// Halts the channel's rollout (or the release at 100%) when more than `limit` of the devices that
// took it rolled it back, and at least `minDevices` took it; otherwise changes nothing.
CommandResult watchedHalt(const HaltOptions& halt, const WatchOptions& watch, std::ostream& log);

}  // namespace launcher::mirror
