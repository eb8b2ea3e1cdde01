/*
 * Brings the program from process start to a running controller: error reporter, script modules,
 * search paths, then the update controller. The app module, updater, update scene and game app are
 * built on first request and kept for later ones. Forgetting a script module moves its native
 * object to a retired list, so the next request builds a fresh one while late callbacks still find
 * the old. The scene and the updater refer to each other through weak pointers, so neither extends
 * the other's life. The launcher's constructor must finish before main(), which runs the steps in
 * a fixed order.
 */
#include "launcher/launch/launcher.h"

#include <cstdio>

#include "launcher/launch/client/script_modules.h"
#include "launcher/launch/scene/screen_config.h"


namespace launcher::launch {

using platform::TargetPlatform;

// Members are built in the order the class declares them, not the order written here, so a part
// has to be declared before one whose constructor uses it: the device before the reporter, the
// store and hooks before the updater.
UpdaterModule::UpdaterModule(Services& s, const std::string& downloadPath, ReleaseTrial* releaseTrial)
    : trial(releaseTrial),
      store(s.files, downloadPath, &s.log),
      services(s),
      device(s.native, s.sdk, s.globals),
      reporter(s.http, s.globals, s.native, device, s.log, s.trace),
      hooks(s, reporter),
      updater(s, store, hooks, releaseTrial) {}

void ModuleUpdaterHooks::bindScene(std::weak_ptr<DelayedCalls> scene) {
  scene_ = std::move(scene);
  // Stays true after the scene is gone; that is how a dead scene is told apart from one that was
  // not bound yet.
  bound_ = true;
}

void ModuleUpdaterHooks::performWithDelay(std::function<void()> fn, double seconds) {
  // Before a scene is bound, calls go to the event loop. Afterwards they go to the scene, and when
  // that no longer exists the call is dropped, not sent to the loop, so work meant for a closed
  // screen does not run.
  if (!bound_) return loop_.performWithDelay(std::move(fn), seconds);
  if (auto scene = scene_.lock()) scene->performWithDelay(std::move(fn), seconds);
}

void ModuleUpdaterHooks::stopPerformWithDelay() {
  if (!bound_) return loop_.stopPerformWithDelay();
  if (auto scene = scene_.lock()) scene->stopPerformWithDelay();
}

void ModuleUpdaterHooks::showAlert(const std::string& title, const std::string& message,
                                   const std::vector<std::string>& buttons, std::function<void(int)> callback) {
  launch::showAlert(services_, title, message, buttons, std::move(callback));
}

GameApp::GameApp(Services& services) : services_(services) {
  // The framework modules load at construction, so they are in place before run() calls into the
  // game's own module.
  for (const std::string& module : frameworkModules())
    services_.script.runString("require('" + module + "')", "=GameApp");
}

const std::vector<std::string>& GameApp::frameworkModules() {
  static const std::vector<std::string> kModules = {"framework.core", "framework.shortcuts", "framework.components",
                                                    "framework.bindings"};
  return kModules;
}

void GameApp::run() { services_.script.callModuleFunction("script.GameClient", "start"); }

// The settings are moved into supplied_, so the trial is given the member and not the emptied
// parameter; supplied_ and downloadPath_ must be declared before trial_.
Launcher::Launcher(Services& services, SuppliedSettings supplied)
    : services_(services),
      supplied_(std::move(supplied)),
      downloadPath_(services.files.writablePath() + kDownloadFolder),
      trial_(services, downloadPath_, supplied_) {}

Launcher::~Launcher() = default;

void Launcher::main() {
  // Comes first so that script errors raised by the later steps are already logged and traced.
  installErrorReporter();
  exposeLauncherModules(services_.script);
  services_.script.appendModuleSearchPath("src/");
  services_.files.setPopupNotify(false);
  startup();
}

void Launcher::installErrorReporter() {
  const std::string rule(40, '-');
  // The callback holds this launcher's pointer, so the launcher must live as long as the script
  // runtime can report errors through it.
  services_.script.setUncaughtErrorReporter([this, rule](const std::string& error, const std::string& traceback) {
    platform::Log& log = services_.log;
    log.write(rule);
    log.write(services_.script.name() + " ERROR: " + error + "\n");
    log.write(traceback);
    log.write(rule);
    services_.trace.record("lua_error", {{"message", error}, {"traceback", traceback}});
  });
}

void Launcher::startup() {
  platform::Files& files = services_.files;
  const std::string& downloadPath = downloadPath_;
  services_.log.write("downloadPath: " + downloadPath + "  pkgPath: res/");
  services_.globals.set("DOWNLOAD_PATH", downloadPath);
  // Keep the order of the folders. A 64-bit iPhone gets the download folder, cached_res64/,
  // res64/, cached_res/, res/; a 32-bit one skips the two res64 entries.
  files.addSearchPath(downloadPath);
  TargetPlatform platform = services_.native.targetPlatform();
  if (platform == TargetPlatform::IPhone || platform == TargetPlatform::IPad) {
    if (isSixtyFourBitDevice(services_.native)) {
      files.addSearchPath("cached_res64/");
      files.addSearchPath("res64/");
    }
  } else if (platform == TargetPlatform::Windows) {
    files.addSearchPath(std::string("cached_res/") + "/image");
  }
  files.addSearchPath("cached_res/");
  files.addSearchPath("res/");
  // Before the controller's first request: a release that kept failing its starts goes now.
  trial_.atLaunchStart();
  startController("update");
}

void Launcher::loadPackageSettings() {
  launch::loadPackageSettings(services_.globals, services_.log, services_.clock(), supplied_);
  exposeSettingsModule(services_.script, kPackageDefineModuleName);
}

UpdateAppModule& Launcher::appModule() {
  if (!appModule_) appModule_ = std::make_unique<UpdateAppModule>();
  return *appModule_;
}

UpdaterModule& Launcher::updaterModule() {
  if (!updater_) {
    // Shared ownership lets the scene's hooks hold it weakly and lets forgetModule() retire it
    // while it is in use.
    updater_ = std::make_shared<UpdaterModule>(services_, downloadPath_, &trial_);
    exposeUpdaterModule(services_.script, updater_);
  }
  return *updater_;
}

std::shared_ptr<UpdateScene> Launcher::updateScene() {
  if (!scene_) {
    updaterModule();  // the scene module loads the updater first
    // The hooks stay tied to this updater. If its module is forgotten later, an existing scene
    // goes on talking to the retired one, not to its replacement.
    std::weak_ptr<UpdaterModule> updater = updater_;
    UpdateSceneHooks hooks;
    hooks.updaterClean = [updater] {
      if (auto u = updater.lock()) u->updater.clean();
    };
    // With the updater gone the speed reads 1.0 byte per second, which the loading screen rounds
    // down to "(0KB/s)".
    hooks.downloadSpeed = [updater] { return updater.expired() ? 1.0 : updater.lock()->updater.downloadSpeed(); };
    hooks.updateFinalResInfo = [updater] {
      if (auto u = updater.lock()) u->updater.updateFinalResInfo();
    };
    hooks.recordState = [updater](const std::string& state, const platform::Value& value) {
      if (auto u = updater.lock()) u->updater.recordState(state, value);
    };
    hooks.sendReport = [updater](const std::string& event, int level) {
      if (auto u = updater.lock()) u->reporter.sendReport(event, level);
    };
    // The screen configuration and its rule come once per process, with the first scene.
    if (!services_.globals.isOn(kScreenConfigLoaded)) exposeAutoscaleRule();
    // autoscaleRule() chooses by scriptHoldsRule_, which exposeAutoscaleRule() sets, so the
    // exposure has to come before this call.
    scene_ = loadUpdateScene(services_, std::move(hooks), autoscaleRule());
    // From here the updater's delayed calls run on this scene instead of the event loop.
    updater_->hooks.bindScene(scene_);
  }
  return scene_;
}

void Launcher::exposeAutoscaleRule() {
  // The script framework calls the rule by its global name at the hand-over.
  platform::Globals& globals = services_.globals;
  services_.script.setGlobalFunction(
      kAutoscaleRule, [&globals](const std::vector<platform::Value>& args) {
        double w = 0, h = 0;
        // Extra arguments are ignored. Fewer than two, or one that is not a number, raises a
        // script error instead of computing with 0.
        if (args.size() < 2 || !args[0].toNumber(&w) || !args[1].toNumber(&h))
          throw platform::ScriptError{std::string(kAutoscaleRule) + " needs the frame width and height"};
        ScaleFactors f = screenAutoscale(globals, w, h);
        return std::vector<platform::Value>{f.x, f.y};
      });
  exposeSettingsModule(services_.script, kScreenConfigModuleName);
  // A runtime without script globals (no game client) keeps the built-in rule for good.
  scriptHoldsRule_ = services_.script.hasGlobal(kAutoscaleRule);
}

AutoscaleCallback Launcher::autoscaleRule() {
  if (!scriptHoldsRule_) {
    platform::Globals& globals = services_.globals;
    return [&globals](double w, double h) {
      ScaleFactors f = screenAutoscale(globals, w, h);
      return std::make_pair(f.x, f.y);
    };
  }
  // Read at every load: the game client may have replaced the rule, or removed it, before a
  // self-update. A rule that raises or gives no two numbers counts as none (its error is reported).
  platform::ScriptRuntime& script = services_.script;
  return [&script](double w, double h) -> std::optional<std::pair<double, double>> {
    auto results = script.callGlobalFunction(kAutoscaleRule, {w, h});
    double sx = 0, sy = 0;
    if (!results || results->size() < 2 || !(*results)[0].toNumber(&sx) || !(*results)[1].toNumber(&sy))
      return std::nullopt;
    return std::make_pair(sx, sy);
  };
}

GameApp& Launcher::gameApp() {
  if (!gameApp_) gameApp_ = std::make_unique<GameApp>(services_);
  return *gameApp_;
}

void Launcher::retire(std::shared_ptr<void> old) {
  // The old launch's scene, requests and hooks may still reach these until they wind down.
  if (old) retired_.push_back(std::move(old));
}

// The script side forgets the module first, then the native object is retired; a name not listed
// here affects the script side alone.
void Launcher::forgetModule(const std::string& name) {
  services_.script.forgetModule(name);
  if (name == "script.update.UpdateApp") {
    // Converting the unique pointer leaves appModule_ null, which makes appModule() build a new
    // one. If it was null already, the result is empty and retire() skips it.
    retire(std::shared_ptr<UpdateAppModule>(std::move(appModule_)));
  } else if (name == "script.update.updater") {
    retire(std::move(updater_));
    updater_.reset();
  } else if (name == "script.update.updateScene") {
    retire(std::move(scene_));
    scene_.reset();
  } else if (name == "script.base.packageDefine") {
    // Forgetting the module does not clear its loaded flag: the settings are not assigned again.
  }
}

void Launcher::startController(const std::string& name) {
  // The previous controller is retired, not destroyed, so it stays valid even when this call came
  // from its own code.
  retire(std::shared_ptr<UpdateApp>(std::move(controller_)));
  refuseLauncherOnlyModules(services_.script);
  // Stored before run(), so a controller started during run() retires this one instead of deleting
  // it mid-call.
  controller_ = std::make_unique<UpdateApp>(*this, services_, name);
  controller_->run();
}

}  // namespace launcher::launch
