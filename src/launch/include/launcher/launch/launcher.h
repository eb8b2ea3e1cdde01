#pragma once
// The launcher as a whole: the entry, `Startup`, and the modules it loads by name. A module is
// made on first use and forgotten by the controller's self-update, so the next use makes it
// afresh; a forgotten module stays alive until nothing of the old launch can reach it.

#include <memory>
#include <string>
#include <vector>

#include "launcher/launch/device_bridge.h"
#include "launcher/launch/file_store.h"
#include "launcher/launch/package_define.h"
#include "launcher/launch/release_trial.h"
#include "launcher/launch/report.h"
#include "launcher/launch/services.h"
#include "launcher/launch/update_app.h"
#include "launcher/launch/update_scene.h"
#include "launcher/launch/updater.h"

namespace launch {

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
  void sendReport(const std::string& event, int level) override { reporter_.sendReport(event, level); }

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

class Launcher {
 public:
  Launcher(Services& services, SuppliedSettings supplied);
  ~Launcher();

  // The entry: error reporter, module search path, no missing-file pop-ups, then `Startup`.
  void main();
  // The uncaught-error reporter: four items through the global log function.
  void installErrorReporter();
  // `Startup`'s run: download folder, file search list, controller "update".
  void startup();

  void loadPackageSettings();
  UpdateAppModule& appModule();
  UpdaterModule& updaterModule();
  std::shared_ptr<UpdateScene> updateScene();
  GameApp& gameApp();
  void forgetModule(const std::string& name);

  // Creates the controller under `name` and runs it (`Startup`, and again after a self-update).
  void startController(const std::string& name);
  UpdateApp* controller() const { return controller_.get(); }

  Services& services() { return services_; }
  // The trial of a new release: one per process, across self-updates.
  ReleaseTrial& releaseTrial() { return trial_; }

  // The download folder's fixed version text: app upgrades keep the same folder.
  static constexpr const char* kDownloadFolder = "1.0.5cached_res/";
  // The global through which scripts see, and may replace, the auto-scale rule.
  static constexpr const char* kAutoscaleRule = "CONFIG_SCREEN_AUTOSCALE_CALLBACK";

 private:
  void retire(std::shared_ptr<void> old);
  void exposeAutoscaleRule();
  AutoscaleCallback autoscaleRule();

  Services& services_;
  SuppliedSettings supplied_;
  // The writable folder + kDownloadFolder, fixed when the launcher is made; DOWNLOAD_PATH is
  // set from it for the game client, and nothing reads the global back.
  const std::string downloadPath_;
  ReleaseTrial trial_;
  std::unique_ptr<UpdateAppModule> appModule_;
  std::shared_ptr<UpdaterModule> updater_;
  std::shared_ptr<UpdateScene> scene_;
  std::unique_ptr<GameApp> gameApp_;
  std::unique_ptr<UpdateApp> controller_;
  std::vector<std::shared_ptr<void>> retired_;
  // Whether the script runtime holds the auto-scale rule, so a scene load reads it there.
  bool scriptHoldsRule_ = false;
};

}  // namespace launch
