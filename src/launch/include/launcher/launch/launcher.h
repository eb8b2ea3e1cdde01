#pragma once
// The launcher as a whole: the entry, `Startup`, and the modules it loads by name. A module is
// made on first use and forgotten by the controller's self-update, so the next use makes it
// afresh; a forgotten module stays alive until nothing of the old launch can reach it.

#include <memory>
#include <string>
#include <vector>

#include "launcher/launch/client/module_registry.h"
#include "launcher/launch/core/package_define.h"
#include "launcher/launch/core/services.h"
#include "launcher/launch/release/release_trial.h"
#include "launcher/launch/run/file_store.h"
#include "launcher/launch/run/updater.h"
#include "launcher/launch/scene/update_scene.h"
#include "launcher/launch/update_app.h"

namespace launcher::launch {

// The module registry of a process: the modules, the controller and the trial of a release.
class Launcher final : public ModuleRegistry {
 public:
  Launcher(Services& services, SuppliedSettings supplied);
  ~Launcher();

  // The entry: error reporter, module search path, no missing-file pop-ups, then `Startup`.
  void main();
  // The uncaught-error reporter: four items through the global log function.
  void installErrorReporter();
  // `Startup`'s run: download folder, file search list, controller "update".
  void startup();

  void loadPackageSettings() override;
  UpdateAppModule& appModule() override;
  UpdaterModule& updaterModule() override;
  std::shared_ptr<UpdateScene> updateScene() override;
  GameApp& gameApp() override;
  void forgetModule(const std::string& name) override;

  // Creates the controller under `name` and runs it (`Startup`, and again after a self-update).
  void startController(const std::string& name) override;
  UpdateApp* controller() const { return controller_.get(); }

  Services& services() { return services_; }
  // The trial of a new release: one per process, across self-updates.
  ReleaseTrial& releaseTrial() override { return trial_; }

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

}  // namespace launcher::launch
