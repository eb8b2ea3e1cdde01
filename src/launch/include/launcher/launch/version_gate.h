#pragma once
// The version gate: after the server configuration, decides between an app upgrade (forced or
// offered), a main resource update (asking first when not on Wi-Fi), a second-pack update and the
// immediate hand-over. Version keys (app version "_" resource version) are compared only for
// equality. Main thread only.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/launch/core/services.h"
#include "launcher/launch/run/updater.h"

namespace launcher::launch {

// Whether `url` may be handed to the platform as the upgrade page: an http or https URL with a
// host, or on Android a market:// and on iOS an itms-apps:// store link; no space or control
// character anywhere. The configuration can change UPGRADEURL, so nothing else is opened.
bool isOpenableUpgradeUrl(std::string_view url, platform::TargetPlatform target);

class VersionGate {
 public:
  struct Hooks {
    // The hand-over to the game.
    std::function<void()> runRootScene;
    Updater::AlertHook showAlert;
    // The scene's handler, given to the update run.
    Updater::UpdateHandler updateHandler;
    // The scene's delayed call; the event loop when empty.
    Updater::DelayHook performWithDelay;
  };

  VersionGate(Services& services, Updater& updater, Hooks hooks);

  // Runs the gate once for the server configuration now in the globals (RESOURCE).
  void checkUpdate();
  // The decision once the app versions agree (or the player postponed the upgrade).
  void resourceDecision();

  // AppVersion "_" the resources element's resversion; nullopt without a resversion.
  std::optional<std::string> serverVersionKey() const;

 private:
  void openUpgradePageAndEnd();
  struct Rollback {
    bool refused = false;  // the server's version is below the highest accepted under the key
    std::string resume;    // then, when the last run did not finish: that highest version
  };
  // With a public key: whether the server names a resource version below the highest accepted
  // under it, so its update may not run. With an unfinished run the highest one is resumed
  // (traced "resume_unfinished"); otherwise nothing runs (traced "rollback").
  Rollback checkRollback(bool unfinished);
  // `version` "" fetches the server configuration's resource version; `mirrors` replaces its
  // mirrors when given.
  void startMainUpdate(const std::string& version, const std::optional<std::string>& mirrors = std::nullopt);
  // A main update, asking first when not on Wi-Fi.
  void startMainUpdateAsking(const std::string& version, const std::optional<std::string>& mirrors = std::nullopt);
  // The hand-over without an update, unless the last run was cut: a configuration that names no
  // version to fetch (no resources element, no resversion, downloads switched off) finishes the
  // cut version from the mirrors it was fetched from (trace "finish_unfinished"), or, with the
  // rollback setting keeping the release it replaced, lets the hand-over undo it. Never a
  // hand-over on a mix of two versions.
  void handOver();
  void later(double seconds, std::function<void()> fn);

  Services& services_;
  Updater& updater_;
  Hooks hooks_;
};

}  // namespace launcher::launch
