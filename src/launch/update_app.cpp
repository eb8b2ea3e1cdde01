/*
 * Takes the launcher from its update scene to the hand-over to the game. run() loads the settings,
 * enters the scene and sets the globals that make up the configuration address; when the splash
 * ends, initAreaList() asks one host per attempt for the server configuration. A document that can
 * be applied leads to the version gate or straight to runRootScene(), which loads the script
 * archives and starts the game, while a failed attempt schedules the next. The attempt counter
 * lives in the app module, and services_.globals carries settings between the steps. Scripts can
 * come back through the registered global, whose updateSelf loads another archive and starts the
 * controller again.
 */
#include "launcher/launch/update_app.h"

#include "launcher/launch/client/module_registry.h"
#include "launcher/launch/core/package_define.h"
#include "launcher/launch/scene/update_scene.h"
#include "launcher/launch/trust/key_rotation.h"
#include "launcher/launch/trust/rollout.h"
#include "launcher/launch/trust/signed_documents.h"
#include "launcher/launch/version_gate.h"

namespace launcher::launch {

using platform::HttpEventKind;
using platform::TargetPlatform;
using platform::Value;

namespace {
// About 0.033 s: used to put a step off until the current callback has returned, and as the pause
// between configuration attempts.
constexpr double kFrame = 1.0 / 30;
}  // namespace

// Only an iPhone or iPad can answer true. On other platforms, Android included, the answer is
// false whatever the width of a long, and run() leaves archiveWidth as it was.
bool isSixtyFourBitDevice(const platform::Native& native) {
  TargetPlatform p = native.targetPlatform();
  return (p == TargetPlatform::IPhone || p == TargetPlatform::IPad) && native.nativeLongBytes() >= 8;
}

// The order is also the order in which runRootScene() loads them, framework before game. Any width
// other than 64 gets the plain names.
std::vector<std::string> scriptArchivesFor(int archiveWidth) {
  if (archiveWidth == 64) return {"framework64.zip", "game64.zip"};
  return {"framework.zip", "game.zip"};
}

void showAlert(Services& services, const std::string& title, const std::string& message,
               const std::vector<std::string>& buttons, AlertCallback callback) {
  if (services.native.targetPlatform() == TargetPlatform::Android) {
    // Only the first two buttons can be told apart through the Android bridge.
    services.native.showAndroidAlert(title, message, buttons, [callback](const std::string& result) {
      // Button indexes start at 1. The result is compared as a whole string, so anything but this
      // exact text, whatever its cause, reaches the callback as the first button.
      int index = result == "{\"buttonIndex\":\"2\"}" ? 2 : 1;
      if (callback) callback(index);
    });
    return;
  }
  std::vector<std::string> shown = buttons;
  // An empty list becomes one button without a label, so the native alert is not asked for with no
  // buttons at all.
  if (shown.empty()) shown.push_back("");
  services.native.showAlert(title, message, shown, [callback](int index) {
    if (callback) callback(index);
  });
}

UpdateApp::UpdateApp(ModuleRegistry& launcher, Services& services, std::string name)
    : launcher_(launcher), services_(services), name_(std::move(name)) {
  registerGlobal();
}

UpdateApp::~UpdateApp() = default;

void UpdateApp::registerGlobal() {
  // Both host functions capture this, so the object must outlive any script call that can still
  // reach them.
  platform::ScriptRuntime::HostFunction exitFn = [this](const std::vector<Value>&) -> std::vector<Value> {
    exit();
    return {};
  };
  platform::ScriptRuntime::HostFunction updateSelfFn = [this](const std::vector<Value>& args) -> std::vector<Value> {
    std::string path = args.empty() ? "" : args[0].toText();
    // The game client calls this from inside a script; restart once that call has unwound.
    services_.loop.post([this, path] { updateSelf(path); });
    return {};
  };
  services_.script.setGlobalObject(name_, {{"name", Value(name_)}}, {{"exit", exitFn}, {"updateSelf", updateSelfFn}});
}

void UpdateApp::run() {
  launcher_.loadPackageSettings();
  UpdateAppModule& module = launcher_.appModule();
  if (isSixtyFourBitDevice(services_.native)) module.archiveWidth = 64;
  runUpdateScene([this] { runRootScene(); });
  copyPackagedConfig();

  // The updater's alert and delayed-call hooks are its module's, bound to this scene when it loaded.
  UpdaterModule& updater = launcher_.updaterModule();

  // A launch starts with a fresh run of attempts, beginning at the first host.
  module.attemptCounter = 0;
  platform::Globals& g = services_.globals;
  auto asValue = [](const std::optional<std::string>& v) { return v ? Value(*v) : Value(); };
  g.set("BundleID", asValue(updater.device.getBundleID()));
  g.set("AppVersion", asValue(updater.device.getAppVersion()));
  // The bundle ID and app version must be in the globals by now, since the address below is built
  // from them. The channel goes into that address too, so it is settled first.
  const std::string channel = updateChannel(g, services_.trace);
  g.set("AREA_LIST_URL",
        areaListUrl(g.text("BundleID"), g.text("AppVersion"), services_.clock().wallSeconds(), channel));
  if (!channel.empty()) updater.reporter.setReleaseField("channel", Value(channel));
  // The report keys belong to the report host the package ships.
  updater.reporter.trustReportUrl(g.text("REPORTURL"));
  updater.reporter.sendReport("launch", 1);
  // The studio hears of a rollback this launch made before its first request; unsent, it is lost.
  if (auto rollback = launcher_.releaseTrial().takeRollbackReport()) updater.reporter.sendReport("rollback", 1, *rollback);
}

void UpdateApp::copyPackagedConfig() {
  FileStore& store = launcher_.updaterModule().store;
  const std::string downloadPath = store.downloadPath();
  const std::string relative = "config/config.txt";
  // A copy already in the download directory wins, so the packaged file does not overwrite it. The
  // exits that follow are quiet as well: without a readable packaged file the launch goes on with
  // no copy made.
  if (store.exists(downloadPath + relative)) return;
  std::string packaged = services_.files.fullPathForFilename(relative);
  if (packaged.empty() || !services_.files.isFileExist(packaged)) return;
  auto bytes = store.readFile(packaged);
  if (!bytes) return;
  store.checkDirOK(downloadPath);
  store.saveFileAtomically(*bytes, relative);
}

void UpdateApp::runUpdateScene(std::function<void()> listener) {
  us_ = launcher_.updateScene()->addListener(std::move(listener));
  us_->setSplashEndHandler([this] {
    if (services_.network.internetReachable()) {
      // Delayed by a frame so that the splash handler has returned before the first request is
      // made.
      us_->performWithDelay([this] { initAreaList(); }, kFrame);
      return;
    }
    showAlert(services_, "網路錯誤", "請檢查您的網路連接。", {"確定"}, [this](int) { services_.native.endProcess(); });
  });
  enterScene(us_);
}

void UpdateApp::enterScene(std::shared_ptr<engine::Scene> scene) {
  // The director can only replace a scene that is running, so the first one has to be started with
  // runWithScene.
  if (services_.director.runningScene()) {
    services_.director.replaceScene(std::move(scene));
  } else {
    services_.director.runWithScene(std::move(scene));
  }
}

void UpdateApp::armDecisionReport(std::optional<double> rolloutShare) {
  const platform::Globals& g = services_.globals;
  // A decision report is armed only when there is something to tell apart: a rollout share, an
  // update channel, or the setting that asks for countable reports.
  if (!rolloutShare && updateChannel(g, services_.trace).empty() && !g.isOn(kCountableReportsSetting)) return;
  Reporter::Fields fields;
  if (rolloutShare) fields.emplace_back("rolloutShare", Value(*rolloutShare));
  // The trial as this launch found it: the starts counted before this one.
  const auto& journal = launcher_.releaseTrial().set().journal();
  // A journal in another phase is reported like no journal at all: trial 0 and trialStarts 0. On
  // trial with two starts counted, the fields are 1 and 2.
  const bool onTrial = journal && journal->phase == SetJournal::Phase::Trial;
  fields.emplace_back("trial", Value(onTrial ? 1.0 : 0.0));
  fields.emplace_back("trialStarts", Value(onTrial ? static_cast<double>(journal->starts) : 0.0));
  launcher_.updaterModule().reporter.armDecision(std::move(fields));
}

void UpdateApp::runRootScene() {
  // The scene's listener, the version gate's hook and applyAndDecide() can each lead here; the
  // flag lets only the first through, so the archives are loaded and the game started once.
  if (inited_) return;
  // Handing over without an update (or after one, whose decision was reported as it began).
  // Without a version gate the setting holds the packaged resource version, not yet a key.
  std::string held = services_.globals.text("APPResVersion");
  // A key is the app version, an underscore and the resource version: with app version "2.0", a
  // held "14" becomes "2.0_14". A value that already has an underscore is taken as a key and left
  // alone.
  if (held.find('_') == std::string::npos) held = services_.globals.text("AppVersion") + "_" + held;
  launcher_.updaterModule().reporter.sendDecision(held, 0);
  services_.native.setKeepScreenOn(false);
  inited_ = true;
  launcher_.releaseTrial().beforeHandOver();
  std::vector<Value> loaded;
  for (const std::string& archive : scriptArchivesFor(launcher_.appModule().archiveWidth)) {
    // A missing archive is skipped rather than stopping the hand-over, and the trace lists only
    // those that did load.
    if (!services_.files.isFileExist(archive)) continue;
    std::string full = services_.files.fullPathForFilename(archive);
    if (services_.script.loadArchive(full)) loaded.emplace_back(full);
  }
  services_.trace.record("handover", {{"archives", Value::list(loaded)}});
  // With no video player the game starts a frame later. Otherwise the start waits for the video's
  // end handler, and then one more frame so that the handler can return.
  if (!us_->video().player()) {
    us_->performWithDelay([this] { startGame(); }, kFrame);
    return;
  }
  us_->video().setEndHandler([this] { us_->performWithDelay([this] { startGame(); }, kFrame); });
}

void UpdateApp::startGame() {
  services_.trace.record("gamestart", {});
  launcher_.gameApp().run();
}

void UpdateApp::exit() {
  services_.director.stopMainLoop();
  services_.native.endProcess();
}

void UpdateApp::updateSelf(const std::string& archivePath) {
  // The order matters: the old modules and the global are dropped before the archive is loaded,
  // and the controller is started last, under the same name, so that the restart does not meet
  // what was there before.
  for (const char* module :
       {"script.update.UpdateApp", "script.update.updater", "script.update.updateScene", "script.base.packageDefine"})
    launcher_.forgetModule(module);
  services_.script.removeGlobal(name_);
  services_.script.loadArchive(archivePath);
  launcher_.startController(name_);
}

void UpdateApp::scheduleAreaListRetry() {
  us_->performWithDelay([this] { initAreaList(); }, kFrame);
}

void UpdateApp::initAreaList() {
  UpdateAppModule& module = launcher_.appModule();
  // Counting from 0, attempts run with the counter at 0 to 10, so eleven are made before the
  // alert. Choosing to retry sets it to 1, which gives ten more before the alert returns.
  if (module.attemptCounter > 10) {
    showAlert(services_, "網路錯誤", "请检查您的网络连接。\n\n是否重试？", {"重試", "退出"}, [this](int index) {
      if (index == 2) {
        services_.native.endProcess();
        return;
      }
      launcher_.appModule().attemptCounter = 1;
      scheduleAreaListRetry();
    });
    return;
  }
  const Value& hostsValue = services_.globals.get("HOSTS");
  std::vector<std::string> hosts;
  // HOSTS may be a list or a single text; any other value leaves the list empty.
  if (hostsValue.isTable()) {
    for (const auto& h : hostsValue.asTable()->array) hosts.push_back(h.toText());
  } else if (hostsValue.isText()) {
    hosts.push_back(hostsValue.asText());
  }
  if (hosts.empty()) {
    // Nothing to ask: count the attempt as failed so the player still gets the retry alert.
    ++module.attemptCounter;
    scheduleAreaListRetry();
    return;
  }
  // Hosts are taken in turn: with three of them, counters 0, 1, 2 and 3 pick the first, second,
  // third and first again. The list must not be empty here, or the remainder would divide by zero.
  size_t hostIndex = static_cast<size_t>(module.attemptCounter) % hosts.size();
  const std::string url = hosts[hostIndex] + services_.globals.text("AREA_LIST_URL");
  const std::string key = trustedKeys(services_.globals, services_.prefs);
  // A key that is no key list checks nothing: the document is fetched and then refused.
  const bool badKey = !key.empty() && !isKeyList(key);
  SignedFetch f = serverConfigurationFetch(url, badKey ? "" : key, services_.globals.text("AREA_LIST_URL"));
  // Copied out before the fetch settings are moved away; the callback needs it for the trace of a
  // refusal.
  const std::string envelopeUrl = f.envelopeUrl;
  configurations_.fetch(std::move(f), [this, badKey, envelopeUrl](const SignedResult& result,
                                                                   platform::HttpRequest* last) {
    onConfiguration(result, last, badKey, envelopeUrl);
  });
  // Counted when the request is made, not when it fails, so a retry from onConfiguration() already
  // picks the next host.
  ++module.attemptCounter;
  launcher_.updaterModule().reporter.sendReport("requestarealist", 2);
}

void UpdateApp::onConfiguration(const SignedResult& result, platform::HttpRequest* last, bool badKey,
                                const std::string& envelopeUrl) {
  switch (result.step) {
    case SignedResult::Step::Accepted:
      // Tested before the document is used: with a bad key the fetch ran without keys, so Accepted
      // only means that the document arrived.
      if (badKey) {
        services_.trace.record("bad_public_key", {});
      } else if (applyAndDecide(result.document)) {
        return;
      }
      break;
    case SignedResult::Step::Document:
      // last is null when the request could not be created, and then there is nothing to cancel.
      if (result.lastEvent == HttpEventKind::Failed && last) last->cancel();
      break;
    case SignedResult::Step::Envelope:
    case SignedResult::Step::Signature:
      // An unsigned or badly signed document is a failed attempt: the next host 1/30 s later.
      services_.trace.record("bad_signature", {{"url", Value(envelopeUrl)}, {"reason", Value(result.reason)}});
      break;
  }
  // Reached by each outcome except a document that was applied and led on to a next step.
  scheduleAreaListRetry();
}

// Returns true once the update check or the hand-over has been started. False makes the caller
// count this document as a failed attempt and go on to the next host.
bool UpdateApp::applyAndDecide(const std::string& document) {
  XmlCollectResult parsed = collect(document);
  if (!parsed.ok()) return false;
  platform::Globals& g = services_.globals;
  const std::string app = g.text("AppVersion");
  // Until a version has been stored, the packaged one stands in: app version "1.2" with resource
  // version "5" gives "1.2_5", the same form applyRollout() compares against.
  const std::string localKey = services_.prefs.getString("resversion", app + "_" + g.text("APPResVersion"));
  // Has to run before applyServerConfiguration(), which copies the resources element into the
  // globals. Run later, its change to the version in parsed.items would not reach RESOURCE.
  const auto rollout = applyRollout(parsed.items, app, localKey, services_.prefs, services_.trace);
  if (rollout) {
    Reporter& reporter = launcher_.updaterModule().reporter;
    reporter.setReleaseField("rollout", Value(RolloutDecision::name(rollout->outcome)));
    reporter.setReleaseField("rolloutVersion", Value(rollout->version));
    reporter.setReleaseField("rolloutBucket", Value(rollout->bucket));
  }
  armDecisionReport(rollout ? std::optional<double>(rollout->share) : std::nullopt);
  applyServerConfiguration(g, parsed.items, [this](const std::string& name) {
    services_.log.write("server configuration may not set " + name);
    services_.trace.record("refused_setting", {{"name", platform::Value(name)}});
  });
  // With a key only a signed document gets here, and its report host is the publisher's word.
  if (!trustedKeys(g, services_.prefs).empty()) launcher_.updaterModule().reporter.trustReportUrl(g.text("REPORTURL"));
  if (g.isOn("IS_DOWNLOAD_PACKAGE") && g.has("RESOURCE")) {
    checkUpdate();
    return true;
  }
  if (g.has("AREA_LIST")) {
    // A cut run is finished or undone before any hand-over (the version gate's hand-over).
    if (Updater::unfinishedRun(services_.prefs)) {
      checkUpdate();
    } else {
      runRootScene();
    }
    return true;
  }
  // With neither an update to check nor an area list there is nothing to go on with.
  return false;
}

void UpdateApp::checkUpdate() {
  UpdaterModule& updater = launcher_.updaterModule();
  // The hooks hold the scene weakly, so the gate does not keep it alive. Once the scene is gone,
  // state updates and delayed steps are dropped without a call.
  std::weak_ptr<UpdateScene> scene = us_;
  VersionGate::Hooks hooks;
  hooks.runRootScene = [this] { runRootScene(); };
  hooks.showAlert = [this](const std::string& title, const std::string& message,
                           const std::vector<std::string>& buttons, std::function<void(int)> cb) {
    showAlert(services_, title, message, buttons, std::move(cb));
  };
  hooks.updateHandler = [scene](const std::string& state, const platform::Value& value) {
    if (auto s = scene.lock()) s->_updateHandler(state, value);
  };
  hooks.performWithDelay = [scene](std::function<void()> fn, double seconds) {
    if (auto s = scene.lock()) s->performWithDelay(std::move(fn), seconds);
  };
  // The gate's alerts and delayed steps outlive this call; the controller keeps it.
  gate_ = std::make_unique<VersionGate>(services_, updater.updater, std::move(hooks));
  gate_->checkUpdate();
}

}  // namespace launcher::launch
