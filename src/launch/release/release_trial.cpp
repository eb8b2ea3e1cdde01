#include "launcher/launch/release/release_trial.h"

#include <algorithm>
#include <charconv>

namespace launcher::launch {

namespace {

std::vector<std::string> quarantinedKeys(const platform::Preferences& prefs) {
  std::vector<std::string> keys;
  const std::string text = prefs.getString(kQuarantinePreference, "");
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = std::min(text.find('\n', start), text.size());
    if (end > start) keys.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return keys;
}

void quarantine(platform::Preferences& prefs, const std::string& versionKey) {
  std::vector<std::string> keys = quarantinedKeys(prefs);
  if (std::find(keys.begin(), keys.end(), versionKey) != keys.end()) return;
  keys.push_back(versionKey);
  if (keys.size() > ReleaseTrial::kMaxQuarantined)
    keys.erase(keys.begin(), keys.end() - static_cast<std::ptrdiff_t>(ReleaseTrial::kMaxQuarantined));
  std::string text;
  for (const auto& key : keys) text += (text.empty() ? "" : "\n") + key;
  prefs.setString(kQuarantinePreference, text);
}

}  // namespace

bool isQuarantined(const platform::Preferences& prefs, const std::string& versionKey) {
  const std::vector<std::string> keys = quarantinedKeys(prefs);
  return !versionKey.empty() && std::find(keys.begin(), keys.end(), versionKey) != keys.end();
}

ReleaseTrial::ReleaseTrial(Services& services, std::string downloadPath, const SuppliedSettings& supplied)
    : services_(services), set_(services.files, services.prefs, services.trace, std::move(downloadPath)) {
  readSetting(supplied);
}

void ReleaseTrial::readSetting(const SuppliedSettings& supplied) {
  const auto it = supplied.find(kSetting);
  if (it == supplied.end()) return;
  const std::string& text = it->second;
  int n = -1;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || n < 0 || n > kMaxFailedStarts) {
    services_.trace.record("bad_setting", {{"name", kSetting}, {"value", text}});
    return;
  }
  failedStartsBeforeRollback_ = n;
}

void ReleaseTrial::atLaunchStart() {
  if (set_.foreign()) {
    // Not the folder the launcher made (another app's link or file): nothing in it is the
    // device's old release, so nothing is rolled back, quarantined or removed through it.
    if (on())
      services_.trace.record("keep_failed", {{"path", std::string(LastKnownGood::kFolder)}, {"reason", "not_a_folder"}});
    return;
  }
  const std::optional<SetJournal>& journal = set_.journal();
  if (!journal) {
    // What an ended drop, or an open cut before its journal, left. Without the setting the
    // folder is the mirror's to fill, like any other: nothing of it is removed.
    if (on() && set_.folderPresent()) set_.drop();
    return;
  }
  switch (journal->phase) {
    case SetJournal::Phase::RollingBack:
      rollBack("unfinished");
      return;
    case SetJournal::Phase::Dropping:
      set_.drop();
      return;
    case SetJournal::Phase::Trial:
      if (!on()) {
        set_.drop();
      } else if (journal->from == journal->to) {
        dropSameRelease();
      } else if (journal->starts >= failedStartsBeforeRollback_) {
        rollBack("failed_starts");
      }
      return;
    case SetJournal::Phase::Keeping:
      // An update cut short: it goes on in this launch, or the hand-over undoes it.
      if (!on()) set_.drop();
      return;
  }
}

void ReleaseTrial::rollBack(const char* reason) {
  const double began = services_.clock().now();
  const SetJournal journal = *set_.journal();
  const LastKnownGood::Counts counts = set_.counts();
  // A set always keeps the index it replaced, or marks it as added: one that holds nothing would
  // put nothing back, and a rollback that restored nothing is no rollback. (A rollback already
  // under way may have put everything back before it was cut.)
  if (journal.phase != SetJournal::Phase::RollingBack && counts.kept + counts.added == 0) {
    services_.trace.record("keep_failed", {{"path", std::string(LastKnownGood::kFolder)}, {"reason", "empty"}});
    set_.drop();
    return;
  }
  // Only a release that failed its starts is kept out, and before anything is undone: a rollback
  // that an ended process began has its quarantine already.
  if (journal.phase == SetJournal::Phase::Trial) {
    quarantine(services_.prefs, journal.to);
    if (!services_.prefs.flush()) {
      services_.trace.record("rollback", {{"from", journal.to}, {"to", journal.from}, {"done", false}});
      return;
    }
  }
  const bool done = set_.rollBack();
  services_.trace.record("rollback", {{"from", journal.to},
                                      {"to", journal.from},
                                      {"starts", journal.starts},
                                      {"reason", reason},
                                      {"kept", counts.kept},
                                      {"added", counts.added},
                                      {"done", done},
                                      {"seconds", services_.clock().now() - began}});
  if (!done) return;
  // The tree is whole again: no cut run is left to finish.
  if (services_.prefs.contains(kUnfinishedRunPreference)) {
    services_.prefs.remove(kUnfinishedRunPreference);
    services_.prefs.flush();
  }
  report_ = Reporter::Fields{{"rollbackfrom", journal.to},
                             {"rollbackto", journal.from},
                             {"failedstarts", journal.starts},
                             {"reason", reason}};
}

void ReleaseTrial::runStarting(const std::string& fromKey, const std::string& toKey) {
  if (!on()) return;
  if (!set_.open(fromKey, toKey)) {
    services_.trace.record("keep_failed", {{"path", "md5.txt"}});
    set_.drop();
  }
}

void ReleaseTrial::beforeStore(const std::string& relative) {
  if (!set_.journal() || set_.keep(relative)) return;
  services_.trace.record("keep_failed", {{"path", relative}});
  set_.drop();
}

void ReleaseTrial::runRecorded() {
  if (!set_.journal() || set_.journal()->phase != SetJournal::Phase::Keeping) return;
  if (set_.journal()->from == set_.journal()->to) {
    dropSameRelease();
    return;
  }
  set_.beginTrial();
}

void ReleaseTrial::dropSameRelease() {
  // An update back to the release the set keeps (a cut update, then the server named the old
  // version again): the device runs what a rollback would restore, so there is nothing to try,
  // and counting its starts would end in quarantining the release it holds.
  services_.trace.record("trial_dropped", {{"version", set_.journal()->to}, {"reason", "same_release"}});
  set_.drop();
}

void ReleaseTrial::beforeHandOver() {
  if (!set_.journal()) return;
  // A rollback that failed at the start of the launch (a file that could not be put back) is
  // tried once more rather than starting the game from a mix.
  if (set_.journal()->phase == SetJournal::Phase::RollingBack) {
    rollBack("unfinished");
    return;
  }
  if (!on()) return;
  if (set_.journal()->phase == SetJournal::Phase::Keeping) {
    // Recorded, but cut before the trial began: the new release is whole.
    if (services_.prefs.getString("resversion", "") == set_.journal()->to) {
      if (set_.journal()->from == set_.journal()->to) {
        dropSameRelease();
        return;
      }
      set_.beginTrial();
    } else {
      rollBack("abandoned");
      return;
    }
  }
  const SetJournal& journal = *set_.journal();
  if (journal.phase == SetJournal::Phase::Trial && journal.from == journal.to) {
    dropSameRelease();
    return;
  }
  if (journal.phase != SetJournal::Phase::Trial || countedThisProcess_ == journal.to) return;
  if (!set_.countStart()) return;
  countedThisProcess_ = journal.to;
  services_.trace.record("trial_start", {{"version", set_.journal()->to},
                                         {"start", set_.journal()->starts},
                                         {"limit", failedStartsBeforeRollback_}});
}

bool ReleaseTrial::undoesCutRunAtHandOver() const {
  const auto& journal = set_.journal();
  return on() && journal && journal->phase == SetJournal::Phase::Keeping &&
         services_.prefs.getString("resversion", "") != journal->to;
}

bool ReleaseTrial::markReady() {
  if (!set_.journal() || set_.journal()->phase != SetJournal::Phase::Trial) return false;
  const std::string version = set_.journal()->to;
  const bool dropped = set_.drop();
  services_.trace.record("ready", {{"version", version}, {"dropped", dropped}});
  return true;
}

std::optional<Reporter::Fields> ReleaseTrial::takeRollbackReport() {
  std::optional<Reporter::Fields> out = std::move(report_);
  report_.reset();
  return out;
}

}  // namespace launcher::launch
