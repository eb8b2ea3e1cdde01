#include "launcher/launch/version_gate.h"

#include <gtest/gtest.h>

#include <optional>

#include "launcher/launch/release/release_trial.h"
#include "launcher/launch/trust/signed_documents.h"
#include "updater_harness.h"

namespace launcher::launch {
namespace {

// An updater and a gate in a fresh world; what the gate led to is read back as short words.
struct Gate : testing::World {
  Gate()
      : hooks(services),
        updater(services, store, hooks),
        gate(services, updater, VersionGate::Hooks{[this] { ++roots; }, {}, [](auto&, auto&) {}, {}}) {
    globals.set("IS_DOWNLOAD_PACKAGE", true);
    globals.set("FORCEUPGRADE", "1");
    globals.set("UPGRADEURL", "https://apps.example/brenq7");
  }

  // Words are grouped by kind and not by time: alerts, requests, root, opened pages, end. Pressing
  // the second button on the offered upgrade gives 遊戲更新[更新/下次在說] root. An empty string means that
  // none of these happened.
  std::string outcome() const {
    std::string out;
    auto add = [&](const std::string& word) { out += (out.empty() ? "" : " ") + word; };
    for (const auto& alert : native.alerts) {
      std::string buttons;
      for (const auto& b : alert.buttons) buttons += (buttons.empty() ? "" : "/") + b;
      add(alert.title + "[" + buttons + "]");
    }
    // A run's first request: the manifest, or with a key its sized envelope.
    for (const auto& r : http.records()) {
      // Only these endings count, so other requests of a run add no word, but a repeated one adds
      // its word again. Taking both endings lets signed and unsigned runs share the expected word.
      if (r.url.ends_with("md5zh_TW.zip") || r.url.ends_with("md5zh_TW.zip.sized.sig")) add("update");
      if (r.url.ends_with("md51.zip") || r.url.ends_with("md51.zip.sized.sig")) add("second");
    }
    if (roots) add("root");
    for (const auto& url : native.openedUrls) add("open:" + url);
    if (native.endProcessCalls) add("end");
    return out;
  }

  LoopUpdaterHooks hooks;
  Updater updater;
  VersionGate gate;
  int roots = 0;
};

TEST(VersionGateTest, DecisionTable) {
  // The defaults stand for a server with the package's own resources and the device's app version,
  // so a row names only what differs. Designated initializers have to follow the order of these
  // fields.
  struct Case {
    std::string name;
    std::string serverRes = "0.0.0.0";
    std::optional<std::string> serverApp = "1.0.5";
    platform::Value force = "1";
    std::map<std::string, std::string> prefs = {};
    bool wifi = true;
    std::vector<int> presses = {};
    std::string outcome;
    std::string appResVersion;
    std::vector<std::string> prefWrites = {};
  };
  const std::string kUp = "遊戲更新[更新/下次在說]";
  const std::string kForce = "遊戲更新[下載遊戲]";
  const std::string kWifi = "更新提示[更新/退出]";
  const std::string kOpen = "open:https://apps.example/brenq7 end";
  const Case cases[] = {
      {.name = "first launch, nothing new", .outcome = "root", .appResVersion = "1.0.5_0.0.0.0"},
      {.name = "first launch, second pack wanted", .prefs = {{"SecondRes", "1"}}, .outcome = "second",
       .appResVersion = "1.0.5_0.0.0.0"},
      {.name = "second pack already there", .prefs = {{"SecondRes", "2"}}, .outcome = "root",
       .appResVersion = "1.0.5_0.0.0.0"},
      {.name = "new resources on wifi", .serverRes = "1.0.0.3", .outcome = "update", .appResVersion = "1.0.5_0.0.0.0"},
      {.name = "new resources off wifi, confirmed", .serverRes = "1.0.0.3", .wifi = false, .presses = {1},
       .outcome = kWifi + " update", .appResVersion = "1.0.5_0.0.0.0"},
      {.name = "new resources off wifi, exit", .serverRes = "1.0.0.3", .wifi = false, .presses = {2},
       .outcome = kWifi + " end", .appResVersion = "1.0.5_0.0.0.0"},
      {.name = "second pack waits for the main update", .serverRes = "1.0.0.3", .prefs = {{"SecondRes", "1"}},
       .outcome = "update", .appResVersion = "1.0.5_0.0.0.0"},
      {.name = "up to date with stored key", .serverRes = "1.0.0.3", .prefs = {{"resversion", "1.0.5_1.0.0.3"}},
       .outcome = "root", .appResVersion = "1.0.5_1.0.0.3"},
      {.name = "overwrite install", .serverRes = "1.0.0.9", .prefs = {{"resversion", "1.0.4_1.0.0.3"}},
       .outcome = "update", .appResVersion = "1.0.5_0.0.0.0", .prefWrites = {"resversion=1.0.5_0.0.0.0"}},
      {.name = "overwrite install, server at the package version", .prefs = {{"resversion", "1.0.4_1.0.0.3"}},
       .outcome = "root", .appResVersion = "1.0.5_0.0.0.0", .prefWrites = {"resversion=1.0.5_0.0.0.0"}},
      {.name = "stored key without _ is another app", .prefs = {{"resversion", "garbage"}}, .outcome = "root",
       .appResVersion = "1.0.5_0.0.0.0", .prefWrites = {"resversion=1.0.5_0.0.0.0"}},
      {.name = "locale switch", .serverRes = "1.0.0.3",
       .prefs = {{"resversion", "1.0.5_1.0.0.3"}, {"LOCALETYPE", "zh_CN"}}, .outcome = "update",
       .appResVersion = "1.0.5_0.0.0.0"},
      {.name = "locale switch, server at the package version",
       .prefs = {{"resversion", "1.0.5_1.0.0.3"}, {"LOCALETYPE", "zh_CN"}}, .outcome = "root",
       .appResVersion = "1.0.5_0.0.0.0"},
      {.name = "newer device app, forced", .serverApp = "1.0.4", .presses = {1}, .outcome = kForce + " " + kOpen,
       .appResVersion = "0.0.0.0"},
      {.name = "forced, whatever is pressed", .serverApp = "1.0.6", .presses = {2}, .outcome = kForce + " " + kOpen,
       .appResVersion = "0.0.0.0"},
      {.name = "offered, upgrade", .serverApp = "1.0.6", .force = "0", .presses = {1}, .outcome = kUp + " " + kOpen,
       .appResVersion = "0.0.0.0"},
      {.name = "offered, later", .serverApp = "1.0.6", .force = "0", .presses = {2}, .outcome = kUp + " root",
       .appResVersion = "1.0.5_0.0.0.0"},
      {.name = "offered, later, then new resources", .serverRes = "1.0.0.3", .serverApp = "1.0.6", .force = "0",
       .presses = {2}, .outcome = kUp + " update", .appResVersion = "1.0.5_0.0.0.0"},
      {.name = "a number 1 does not force", .serverApp = "1.0.6", .force = 1, .presses = {2}, .outcome = kUp + " root",
       .appResVersion = "1.0.5_0.0.0.0"},
      {.name = "no appversion attribute", .serverApp = std::nullopt, .presses = {1}, .outcome = kForce + " " + kOpen,
       .appResVersion = "0.0.0.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Gate g;
    const std::string mirrors = "http://m1";
    g.setResource(c.serverRes, c.serverApp.value_or(""), &mirrors);
    g.globals.set("FORCEUPGRADE", c.force);
    // Entries given to the constructor are not counted by writes(), so the comparison below sees
    // only what the gate stored.
    g.prefs = platform::MemoryPreferences(c.prefs);
    g.network.wifi = c.wifi;
    g.gate.checkUpdate();
    for (int button : c.presses) {
      ASSERT_FALSE(g.native.alerts.empty());
      g.native.press(button);
      // An update agreed to on the wifi question starts one frame later, so without running the
      // loop its request would be missing from outcome().
      g.runUntil(g.loop.now() + 1);
    }
    EXPECT_EQ(g.outcome(), c.outcome);
    EXPECT_EQ(g.globals.text("APPResVersion"), c.appResVersion);
    EXPECT_EQ(g.prefs.writes(), c.prefWrites);
    EXPECT_EQ(g.prefs.flushCount(), 0);
  }
}

TEST(VersionGateTest, QuarantineTable) {
  // The device rolled back from 1.0.0.2 to 1.0.0.1 after failed starts; with a key, 1.0.0.2 had
  // been accepted under it, so it is the highest version the key has vouched for.
  const std::string kKey(64, 'a');
  struct Case {
    std::string name;
    std::string serverRes;
    bool signedKey;
    std::string outcome;
    std::string trace;  // the gate's trace event, if any
  } cases[] = {
      {"the same version again", "1.0.0.2", false, "root", "quarantined"},
      {"the same version again, signed", "1.0.0.2", true, "root", "quarantined"},
      {"a higher version", "1.0.0.3", false, "update", ""},
      {"a higher version, signed", "1.0.0.3", true, "update", ""},
      {"a lower version, signed", "1.0.0.0", true, "root", "rollback"},
      {"a lower version, unsigned: versions are not ordered", "1.0.0.0", false, "update", ""},
      {"the version the device holds", "1.0.0.1", true, "root", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Gate g;
    const std::string mirrors = "http://m1";
    g.setResource(c.serverRes, "1.0.5", &mirrors);
    g.prefs = platform::MemoryPreferences({{"resversion", "1.0.5_1.0.0.1"},
                                           {"LOCALETYPE", "zh_TW"},
                                           {kQuarantinePreference, "1.0.5_0.9\n1.0.5_1.0.0.2"}});
    if (c.signedKey) {
      g.globals.set(Updater::kPublicKeySetting, kKey);
      recordAccepted(g.prefs, kKey, "1.0.0.2");
    }
    g.gate.checkUpdate();
    EXPECT_EQ(g.outcome(), c.outcome);
    // Both events are counted in every row, so a row without a trace proves that neither was
    // written, and a quarantined row that no rollback came with it.
    for (const std::string event : {"quarantined", "rollback"}) {
      const auto n = std::count_if(g.trace.records.begin(), g.trace.records.end(),
                                   [&](const auto& r) { return r.first == event; });
      EXPECT_EQ(n, c.trace == event ? 1 : 0) << event;
    }
  }
}

TEST(VersionGateTest, OnlyAWebOrStoreUpgradePageIsOpened) {
  using platform::TargetPlatform;
  // Web addresses need a host and may hold no space or line break; the scheme is matched whatever
  // its case. Store schemes go with their platform: market passes on Android but not on Linux,
  // itms-apps on iPhone but not on Android.
  struct Case {
    std::string url;
    TargetPlatform target;
    bool opened;
  } cases[] = {
      {"https://apps.example/brenq7", TargetPlatform::Linux, true},
      {"HTTP://apps.example/", TargetPlatform::Windows, true},
      {"market://details?id=com.example", TargetPlatform::Android, true},
      {"itms-apps://apps.apple.example/app/id1", TargetPlatform::IPhone, true},
      {"itms-apps://apps.apple.example/app/id1", TargetPlatform::Android, false},
      {"market://details?id=com.example", TargetPlatform::Linux, false},
      {"--help", TargetPlatform::Linux, false},
      {"-a /bin/sh", TargetPlatform::Mac, false},
      {"file:///etc/passwd", TargetPlatform::Linux, false},
      {"javascript:alert(1)", TargetPlatform::IPad, false},
      {"https://", TargetPlatform::Linux, false},
      {"https:///path", TargetPlatform::Linux, false},
      {"https://a.example/ --new", TargetPlatform::Linux, false},
      {"https://a.example/\nx", TargetPlatform::Linux, false},
      {"", TargetPlatform::Linux, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(isOpenableUpgradeUrl(c.url, c.target), c.opened);
  }
  // The forced upgrade with a refused page still ends the process, and says why.
  Gate g;
  const std::string mirrors = "http://m1";
  g.setResource("0.0.0.0", "1.0.9", &mirrors);
  g.globals.set("UPGRADEURL", "--version");
  g.gate.checkUpdate();
  g.native.press(1);
  EXPECT_TRUE(g.native.openedUrls.empty());
  EXPECT_EQ(g.native.endProcessCalls, 1);
  ASSERT_EQ(g.trace.records.size(), 1u);
  EXPECT_EQ(g.trace.records[0].first, "refused_url");
  EXPECT_EQ(g.trace.records[0].second, (platform::Trace::Fields{{"url", platform::Value("--version")}}));
}

TEST(VersionGateTest, UpdateFromTheWifiQuestionStartsOneFrameLaterThroughTheDelayHook) {
  Gate g;
  std::vector<double> delays;
  VersionGate gate(g.services, g.updater,
                   {[&] { ++g.roots; }, {}, {}, [&](std::function<void()> fn, double s) {
                      delays.push_back(s);
                      g.loop.scheduleAfter(s, std::move(fn));
                    }});
  g.setResource("1.0.0.3", "http://m1");
  g.network.wifi = false;
  gate.checkUpdate();
  ASSERT_EQ(g.native.alerts.size(), 1u);
  EXPECT_EQ(g.native.alerts[0].message, "您當前未連接到WIFI網路,確定使用流量更新？");
  g.native.press(1);
  ASSERT_EQ(delays, std::vector<double>{1.0 / 30});
  // A microsecond on either side of 1/30 s pins the request to that frame without depending on an
  // exact floating-point match.
  g.runUntil(1.0 / 30 - 1e-6);
  EXPECT_EQ(g.http.count(), 0u);
  g.runUntil(1.0 / 30 + 1e-6);
  EXPECT_EQ(g.http.count(), 1u);
}

TEST(VersionGateTest, HandsOverWhenUpdatingIsOffOrThereIsNothingToCompare) {
  {
    SCOPED_TRACE("updating off");
    Gate g;
    g.setResource("1.0.0.3", "http://m1");
    g.globals.set("IS_DOWNLOAD_PACKAGE", false);
    g.gate.checkUpdate();
    EXPECT_EQ(g.outcome(), "root");
    // The gate hands over before it sets up the key, so the global keeps its starting value.
    EXPECT_EQ(g.globals.text("APPResVersion"), "0.0.0.0");
  }
  {
    SCOPED_TRACE("no resources element");
    Gate g;
    g.gate.checkUpdate();
    EXPECT_EQ(g.outcome(), "root");
  }
  {
    SCOPED_TRACE("updating switched on by text \"0\" still counts as on");
    Gate g;
    g.setResource("1.0.0.3", "http://m1");
    g.globals.set("IS_DOWNLOAD_PACKAGE", "0");
    g.gate.checkUpdate();
    EXPECT_EQ(g.outcome(), "update");
  }
  {
    SCOPED_TRACE("no resversion attribute");
    Gate g;
    const std::string mirrors = "http://m1";
    // An empty resource version gives nothing to compare, so the gate hands over and leaves one
    // trace event saying so.
    g.setResource("", "1.0.5", &mirrors);
    g.gate.checkUpdate();
    EXPECT_EQ(g.outcome(), "root");
    ASSERT_EQ(g.trace.records.size(), 1u);
    EXPECT_EQ(g.trace.records[0].first, "gate_no_resversion");
  }
}

TEST(VersionGateTest, AfterASelfUpdateTheDefaultKeyHasTwoSeparatorsAndAnUpdateRuns) {
  Gate g;
  g.setResource("1.0.0.3", "http://m1");
  g.globals.set("APPResVersion", "1.0.5_1.0.0.3");  // left by the first gate of this process
  g.gate.checkUpdate();
  EXPECT_EQ(g.globals.text("APPResVersion"), "1.0.5_1.0.5_1.0.0.3");
  EXPECT_EQ(g.outcome(), "update");
}

}  // namespace
}  // namespace launcher::launch
