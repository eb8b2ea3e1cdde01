#pragma once
// Trial starts of a new release and the rollback after too many failed ones. With the package
// setting FailedStartsBeforeRollback at N > 0, a main update keeps the release it replaces (the
// last-known-good set); once the update is recorded the new release is on trial, and every
// hand-over of it counts one start, durably, before the game client runs. The game client ends
// the trial with `require("script.update.updater").markReady()`, which drops the set. At the start
// of the launch after the N-th start that never reached it, before any request, the kept release
// comes back and the failed one is quarantined: the version gate never installs that version
// again, while any other version installs as usual. Unset or 0, nothing of this happens.
//
// A second update while a release is on trial keeps the same last-known-good release (the one
// on trial never proved itself) and puts the new release on trial with its own count.
//
// One per process: it outlives the self-update's fresh modules, so a process counts one start per
// release. Main thread only.

#include <cstdint>
#include <optional>
#include <string>

#include "launcher/launch/core/package_define.h"
#include "launcher/launch/core/report.h"
#include "launcher/launch/core/services.h"
#include "launcher/launch/core/settings.h"
#include "launcher/launch/release/last_known_good.h"

namespace launcher::launch {

// The preference holding the quarantined version keys, one a line.
inline constexpr const char* kQuarantinePreference = "launcher.quarantine";
// Whether `versionKey` (app version "_" resource version) was rolled back on this device.
bool isQuarantined(const platform::Preferences& prefs, const std::string& versionKey);

class ReleaseTrial {
 public:
  // Mixed case, so only the app's own settings can set it; a value that is not a whole number
  // from 0 to kMaxFailedStarts is ignored (trace "bad_setting") and the feature stays off.
  static constexpr const char* kSetting = kFailedStartsSetting;
  static constexpr int kMaxFailedStarts = 100;
  // Quarantined keys kept; the oldest go first.
  static constexpr size_t kMaxQuarantined = 32;

  // `downloadPath` ends with "/"; `supplied` are the app's settings, read once here.
  ReleaseTrial(Services& services, std::string downloadPath, const SuppliedSettings& supplied);

  bool on() const { return failedStartsBeforeRollback_ > 0; }
  int failedStartsBeforeRollback() const { return failedStartsBeforeRollback_; }

  // At the start of the launch, before any request: finishes a rollback or a drop that an ended
  // process began, drops a set the feature no longer wants, and rolls back a release whose
  // starts reached the setting. Trace "rollback" with the versions.
  void atLaunchStart();
  // A main update from `fromKey` to `toKey` is about to store files: opens or carries on the set.
  void runStarting(const std::string& fromKey, const std::string& toKey);
  // Just before a file is stored at the download folder + `relative`. A file that cannot be kept
  // ends the set (trace "keep_failed"): the update goes on as it would without the setting.
  void beforeStore(const std::string& relative);
  // The update was recorded (its version preferences flushed): the new release is on trial.
  void runRecorded();
  // Just before the hand-over: a release on trial counts this start (once per process and
  // release). A set still keeping whose update was never recorded is undone first, so the game
  // never starts from a mix of two releases.
  void beforeHandOver();
  // Whether beforeHandOver would undo an update that was cut short (a set still keeping whose
  // update was never recorded).
  bool undoesCutRunAtHandOver() const;
  // The game client's word that the release works: ends the trial and drops the set. True when a
  // trial ended.
  bool markReady();

  // The extra fields of the "rollback" report owed to the studio, once; nullopt when none.
  std::optional<Reporter::Fields> takeRollbackReport();

  const LastKnownGood& set() const { return set_; }

 private:
  void rollBack(const char* reason);
  // Ends a set whose release on trial is the one it keeps (trace "trial_dropped").
  void dropSameRelease();
  void readSetting(const SuppliedSettings& supplied);

  Services& services_;
  LastKnownGood set_;
  int failedStartsBeforeRollback_ = 0;
  std::string countedThisProcess_;
  std::optional<Reporter::Fields> report_;
};

}  // namespace launcher::launch
