#include "launcher/launch/core/package_define.h"

#include <cstdio>

#include "launcher/formats/release_channel.h"
#include "launcher/launch/core/text.h"

namespace launcher::launch {

using platform::Value;

std::string areaListUrl(const std::string& bundleId, const std::string& appVersion, int64_t wallSeconds,
                        const std::string& channel) {
  return "/" + formats::serverListName(bundleId, appVersion, channel) + "?_t=" + std::to_string(wallSeconds);
}

std::string updateChannel(const platform::Globals& globals, platform::Trace& trace) {
  const platform::Value& setting = globals.get(kUpdateChannelSetting);
  if (setting.isNil()) return "";
  const std::string channel = setting.toText();
  if (channel.empty()) return "";
  if (!formats::isChannelName(channel)) {
    trace.record("bad_update_channel", {{"channel", Value(channel)}});
    return "";
  }
  return channel;
}

std::string updateChannel(const platform::Globals& globals) {
  platform::NullTrace quiet;
  return updateChannel(globals, quiet);
}

Value suppliedValue(const std::string& name, const std::string& text) {
  if (text == "true") return Value(true);
  if (text == "false") return Value(false);
  if (name == "HOSTS" || name == "SPLASHIMAGES") {
    auto pieces = split(text, ",");
    std::vector<std::string> items;
    for (auto& p : *pieces)
      if (!p.empty()) items.push_back(p);
    return Value::list(items);
  }
  return Value(text);
}

void loadPackageSettings(platform::Globals& g, platform::Log& log, const engine::Clock& clock,
                         const SuppliedSettings& supplied) {
  if (g.isOn("packageDefine")) return;

  g.set("IS_DOWNLOAD_PACKAGE", true);
  g.set("USEDSDK", false);
  g.set("PAYOPEN", 0);
  // Hosts, ports and keys are the deployment's: they have no built-in value here.
  g.set("HOSTS", Value::list(std::vector<std::string>{}));
  g.set("gamecode", "brenq");
  g.set("AppVersion", "1.0.5");
  g.set("APPResVersion", "0.0.0.0");
  g.set("BundleID", "com.tz.brenq.larkmoornew3");
  g.set("AreaId", "1");
  g.set("FVALUE", "00000000000");
  g.set("MTACHANNEL", "appstore");
  g.set("SPLASHIMAGES", Value::list(std::vector<std::string>{"splash_larkmoor_android.png"}));
  g.set("SPLASHVIEW", false);
  g.set("DEFAULT_FONTNAME", "");
  g.set("SDKCONFIG", Value::table());
  g.set("FORCELOGIN", "1");
  g.set("LOCALETYPE", "zh_TW");
  g.set("BATTLESOLIDERZOOM", "1");
  g.set("LOGINURL", "/callback/login.verify?pid={platformID}&sid=");
  g.set("COINRATE", "1");
  g.set("FORCEUPGRADE", "1");
  g.set("GOLD_COST_CONFIRM", "0");
  g.set("RANDON_PLAYER_NAME", "1");
  g.set("LOGLEVEL", 1);
  g.set("USELUASDK", false);
  g.set("LOCAL_PUSH_SWITCH", "0");
  g.set("GO_MARKET_SWITCH", "0");

  for (const auto& [name, text] : supplied) g.set(name, suppliedValue(name, text));

  if (!supplied.count("HOST")) {
    const Value& hosts = g.get("HOSTS");
    if (hosts.isTable() && !hosts.asTable()->array.empty()) g.set("HOST", hosts.asTable()->array.front());
  }
  g.set("AREA_LIST_URL", areaListUrl(g.text("BundleID"), g.text("AppVersion"), clock.wallSeconds()));

  log.silence();
  g.set("packageDefine", true);
}

}  // namespace launcher::launch
