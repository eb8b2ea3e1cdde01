#pragma once
// What an update run needs from its surroundings: the scene's delayed calls, the native alert
// and the event reports.

#include <functional>
#include <string>
#include <unordered_set>
#include <vector>

#include "launcher/launch/core/delayed_calls.h"
#include "launcher/launch/core/report.h"
#include "launcher/launch/core/services.h"

namespace launcher::launch {

// Given to the updater when it is made. Every method is called on the main thread and returns at
// once. The delayed calls are the scene's (see DelayedCalls).
class UpdaterHooks : public DelayedCalls {
 public:
  // Shows the native alert; `callback` later gets the 1-based index of the pressed button.
  virtual void showAlert(const std::string& title, const std::string& message,
                         const std::vector<std::string>& buttons, std::function<void(int buttonIndex)> callback) = 0;
  // Sends one event report with `extra` laid over its built-in fields (Reporter::sendReport);
  // fire and forget.
  virtual void sendReport(const std::string& event, int level, const ReportFields& extra) = 0;
  // The run's version and cost are known, before its first file: the version key it installs
  // (a second pack: the one the device holds) and the bytes it will fetch. Nothing by default.
  virtual void runPlanned(const std::string& /*versionKey*/, double /*bytes*/) {}
  // The run stopped at the download-error alert; `reason` names its last failure as traced.
  virtual void runFailed(const std::string& /*reason*/) {}
};

// Hooks without a scene: delays on the event loop, alerts straight to the native dialog, reports
// dropped. For tools and tests that run the updater alone.
class LoopUpdaterHooks final : public UpdaterHooks {
 public:
  explicit LoopUpdaterHooks(Services& services) : services_(services) {}
  ~LoopUpdaterHooks() override;
  void performWithDelay(std::function<void()> fn, double seconds) override;
  void stopPerformWithDelay() override;
  void showAlert(const std::string& title, const std::string& message, const std::vector<std::string>& buttons,
                 std::function<void(int buttonIndex)> callback) override;
  void sendReport(const std::string&, int, const ReportFields&) override {}

 private:
  Services& services_;
  std::unordered_set<engine::TimerId> timers_;
};

}  // namespace launcher::launch
