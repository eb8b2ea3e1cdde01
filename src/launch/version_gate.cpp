#include "launcher/launch/version_gate.h"

#include <cctype>

#include "launcher/launch/core/package_define.h"
#include "launcher/launch/core/text.h"
#include "launcher/launch/release/release_trial.h"
#include "launcher/launch/trust/key_rotation.h"
#include "launcher/launch/trust/signed_documents.h"

namespace launcher::launch {

namespace {

const char* const kUpgradeTitle = "遊戲更新";
const char* const kUpgradeMessage = "請重新下載並安裝最新版本！";
const char* const kWifiTitle = "更新提示";
const char* const kWifiMessage = "您當前未連接到WIFI網路,確定使用流量更新？";
constexpr int kSecondButton = 2;
constexpr double kFrame = 1.0 / 30;

// Returns a reference, so the nil for a missing element or attribute table has to be a static that
// outlives the call.
const platform::Value& attribute(const platform::Value& element, const std::string& name) {
  static const platform::Value kNil;
  if (!element.isTable()) return kNil;
  const platform::Value& xarg = element.asTable()->field("xarg");
  return xarg.isTable() ? xarg.asTable()->field(name) : kNil;
}

}  // namespace

VersionGate::VersionGate(Services& services, Updater& updater, Hooks hooks)
    : services_(services), updater_(updater), hooks_(std::move(hooks)) {
  if (!hooks_.showAlert) {
    hooks_.showAlert = [this](const std::string& title, const std::string& message,
                              const std::vector<std::string>& buttons, std::function<void(int)> callback) {
      services_.native.showAlert(title, message, buttons, std::move(callback));
    };
  }
}

void VersionGate::later(double seconds, std::function<void()> fn) {
  if (hooks_.performWithDelay) {
    hooks_.performWithDelay(std::move(fn), seconds);
  } else {
    services_.loop.scheduleAfter(seconds, std::move(fn));
  }
}

// Joins app and resource version, "1.2" and "1.0.5" giving "1.2_1.0.5", the same form
// updateFinalResInfo stores. nullopt means the configuration has no resversion at all.
std::optional<std::string> VersionGate::serverVersionKey() const {
  const platform::Value& resversion = attribute(services_.globals.get("RESOURCE"), "resversion");
  if (resversion.isNil()) return std::nullopt;
  return services_.globals.text("AppVersion") + "_" + resversion.toText();
}

VersionGate::Rollback VersionGate::checkRollback(bool unfinished) {
  const std::string key = trustedKeys(services_.globals, services_.prefs);
  if (key.empty()) return {};
  const std::string version = attribute(services_.globals.get("RESOURCE"), "resversion").toText();
  const std::string channel = updateChannel(services_.globals);
  if (!isRollback(services_.prefs, key, version, channel)) return {};
  const std::string highest = highestAccepted(services_.prefs, key, channel);
  if (unfinished) {
    // The files are partly of the highest version: only finishing it gives a whole tree again.
    services_.trace.record("resume_unfinished", {{"version", version}, {"highest", highest}});
    return {true, highest};
  }
  // A signed launch never goes back: the device keeps what it holds, and the trace says why.
  services_.trace.record("rollback", {{"version", version}, {"highest", highest}});
  return {true, ""};
}

bool isOpenableUpgradeUrl(std::string_view url, platform::TargetPlatform target) {
  for (char c : url)
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return false;
  const auto startsWith = [url](std::string_view scheme) {
    // A bare scheme with nothing behind it does not count. Only the URL's side is lowercased, so
    // the schemes passed in must be lower case.
    if (url.size() <= scheme.size()) return false;
    for (size_t i = 0; i < scheme.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) return false;
    return true;
  };
  if (startsWith("http://") || startsWith("https://")) {
    const size_t hostStart = url.find("//") + 2;
    return hostStart < url.size() && url[hostStart] != '/';
  }
  if (target == platform::TargetPlatform::Android) return startsWith("market://");
  if (target == platform::TargetPlatform::IPhone || target == platform::TargetPlatform::IPad)
    return startsWith("itms-apps://");
  return false;
}

void VersionGate::openUpgradePageAndEnd() {
  const std::string url = services_.globals.text("UPGRADEURL");
  if (isOpenableUpgradeUrl(url, services_.native.targetPlatform())) {
    services_.native.openUrl(url);
  } else {
    services_.trace.record("refused_url", {{"url", url}});
  }
  // The process ends even when the URL was refused, so the outdated app does not carry on.
  services_.native.endProcess();
}

void VersionGate::startMainUpdate(const std::string& version, const std::optional<std::string>& mirrors) {
  updater_.update(hooks_.updateHandler, version, mirrors);
}

void VersionGate::startMainUpdateAsking(const std::string& version, const std::optional<std::string>& mirrors) {
  if (services_.network.isWifi()) {
    startMainUpdate(version, mirrors);
    return;
  }
  hooks_.showAlert(kWifiTitle, kWifiMessage, {"更新", "退出"}, [this, version, mirrors](int button) {
    if (button == kSecondButton) {
      services_.native.endProcess();
      return;
    }
    later(kFrame, [this, version, mirrors] { startMainUpdate(version, mirrors); });
  });
}

void VersionGate::handOver() {
  const auto cut = Updater::unfinishedRun(services_.prefs);
  if (cut && !cut->version.empty() && !updater_.handOverUndoesCutRun()) {
    services_.trace.record("finish_unfinished", {{"version", cut->version}});
    startMainUpdateAsking(cut->version, cut->mirrors);
    return;
  }
  if (hooks_.runRootScene) hooks_.runRootScene();
}

void VersionGate::checkUpdate() {
  auto& globals = services_.globals;
  if (!globals.isOn("IS_DOWNLOAD_PACKAGE") || !globals.has("RESOURCE")) {
    handOver();
    return;
  }
  const platform::Value& serverApp = attribute(globals.get("RESOURCE"), "appversion");
  if (!serverApp.isNil() && serverApp.toText() == globals.text("AppVersion")) {
    resourceDecision();
    return;
  }
  const platform::Value& force = globals.get("FORCEUPGRADE");
  if (force.isText() && force.asText() == "1") {
    hooks_.showAlert(kUpgradeTitle, kUpgradeMessage, {"下載遊戲"}, [this](int) { openUpgradePageAndEnd(); });
    return;
  }
  hooks_.showAlert(kUpgradeTitle, kUpgradeMessage, {"更新", "下次在說"}, [this](int button) {
    if (button == kSecondButton) {
      resourceDecision();
    } else {
      openUpgradePageAndEnd();
    }
  });
}

void VersionGate::resourceDecision() {
  auto& globals = services_.globals;
  auto& prefs = services_.prefs;
  const std::string app = globals.text("AppVersion");
  const std::string locale = globals.text("LOCALETYPE");
  std::string local = prefs.getString("resversion", app + "_" + globals.text("APPResVersion"));
  const std::string second = prefs.getString("SecondRes", "");
  if (prefs.getString("LOCALETYPE", locale) != locale) local = app + "_0.0.0.0";
  if (split(local, "_")->front() != app) {
    // An overwrite install: the files belong to another app version. Flushed with the next update.
    local = app + "_" + globals.text("APPResVersion");
    prefs.setString("resversion", local);
  }
  globals.set("APPResVersion", local);

  const std::optional<std::string> serverKey = serverVersionKey();
  if (!serverKey) {
    // No resource version to fetch: play with what the device holds.
    services_.trace.record("gate_no_resversion", {});
    handOver();
    return;
  }
  // A run that began replacing files and never ended left a partial tree: never hand over on it,
  // whatever version the configuration names now.
  const bool unfinished = !prefs.getString(Updater::kUnfinishedRunSetting, "").empty();
  if (*serverKey != local || unfinished) {
    if (!unfinished && isQuarantined(prefs, *serverKey)) {
      // Rolled back on this device after failed starts: the device keeps the release that works.
      services_.trace.record("quarantined", {{"version", *serverKey}, {"local", local}});
      if (hooks_.runRootScene) hooks_.runRootScene();
      return;
    }
    const Rollback rollback = checkRollback(unfinished);
    if (rollback.refused && rollback.resume.empty()) {
      if (hooks_.runRootScene) hooks_.runRootScene();
      return;
    }
    startMainUpdateAsking(rollback.resume);
    return;
  }
  if (second == "1") {
    updater_.updateSecond(hooks_.updateHandler);
    return;
  }
  if (hooks_.runRootScene) hooks_.runRootScene();
}

}  // namespace launcher::launch
