#pragma once
// The modules of one launch as the controller reaches them: the updater module (file store,
// device bridge, reports, update run), the hand-over to the game client, and the registry that
// loads each module once by name and restarts the controller. UpdateApp depends on the registry,
// not on the Launcher that implements it. Main thread only.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "launcher/launch/core/device_bridge.h"
#include "launcher/launch/core/report.h"
#include "launcher/launch/core/services.h"
#include "launcher/launch/release/release_trial.h"
#include "launcher/launch/run/file_store.h"
#include "launcher/launch/run/updater.h"

namespace launcher::launch {

struct UpdateAppModule;
class UpdateScene;

// The update run's hooks in a launch: the delayed calls of the scene the module was loaded with
// (the event loop until one is bound), the native alert, the module's reports.
class ModuleUpdaterHooks final : public UpdaterHooks {
 public:
  ModuleUpdaterHooks(Services& services, Reporter& reporter)
      : services_(services), reporter_(reporter), loop_(services) {}
  void bindScene(std::weak_ptr<DelayedCalls> scene);

  void performWithDelay(std::function<void()> fn, double seconds) override;
  void stopPerformWithDelay() override;
  void showAlert(const std::string& title, const std::string& message, const std::vector<std::string>& buttons,
                 std::function<void(int buttonIndex)> callback) override;
  void sendReport(const std::string& event, int level, const ReportFields& extra) override {
    reporter_.sendReport(event, level, extra);
  }
  void runPlanned(const std::string& versionKey, double bytes) override { reporter_.sendDecision(versionKey, bytes); }
  void runFailed(const std::string& reason) override { reporter_.sendDownloadFailed(reason); }

 private:
  Services& services_;
  Reporter& reporter_;
  LoopUpdaterHooks loop_;
  bool bound_ = false;
  std::weak_ptr<DelayedCalls> scene_;
};

// `script.update.updater`: the file store, the device bridge, the reports and the update run.
struct UpdaterModule {
  // `downloadPath`: the download folder the store writes below, fixed for the launch. `trial`
  // (optional, outliving the module) keeps what the runs replace and hears markReady.
  UpdaterModule(Services& services, const std::string& downloadPath, ReleaseTrial* trial = nullptr);
  ReleaseTrial* trial;
  // The launcher's own store: its folder is fixed for the launch.
  FileStore store;
  // The game client's saveFile and checkPath: below the DOWNLOAD_PATH global as it is at the
  // call, which the game client may change (the server configuration cannot set it).
  FileStore clientStore() const { return FileStore(services.files, services.globals.text("DOWNLOAD_PATH"), &services.log); }
  Services& services;
  DeviceBridge device;
  Reporter reporter;
  ModuleUpdaterHooks hooks;
  Updater updater;
};

// `script.scene.GameApp`: the hand-over to the game client.
class GameApp {
 public:
  // Loading the module loads the script framework's four modules, in order.
  explicit GameApp(Services& services);
  // Loads `script.GameClient` and calls its `start`.
  void run();

  static const std::vector<std::string>& frameworkModules();

 private:
  Services& services_;
};

// What the controller needs of the launch: each module loaded once by its dotted name (the first
// call loads it), forgetting a module so that its next load runs it anew, and starting a new
// controller (after a self-update).
class ModuleRegistry {
 public:
  virtual ~ModuleRegistry() = default;
  // `script.base.packageDefine`: nothing happens when it is loaded already.
  virtual void loadPackageSettings() = 0;
  virtual UpdateAppModule& appModule() = 0;
  virtual UpdaterModule& updaterModule() = 0;
  virtual std::shared_ptr<UpdateScene> updateScene() = 0;
  virtual GameApp& gameApp() = 0;
  virtual void forgetModule(const std::string& name) = 0;
  // Creates the controller under `name` and runs it.
  virtual void startController(const std::string& name) = 0;
  // The trial of a new release: one per process, across self-updates.
  virtual ReleaseTrial& releaseTrial() = 0;
};

}  // namespace launcher::launch
