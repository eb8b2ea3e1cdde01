// The real launcher against nginx serving a published mirror: the update paths and the rows of
// the version decision, each checked through the event trace and what the device holds after it.

#include "e2e/e2e_fixture.h"

namespace mirror = launcher::mirror;

namespace e2e {
namespace {

using ::testing::ElementsAre;

// Publishes small resource trees, runs the launcher on them, then compares its event trace,
// installed files, index and preferences with what was published. Launches within a test share the
// device's writable folder, so a later launch starts from what the earlier one left and their
// order matters; the table test empties that folder before each row. Expected index contents are
// built from the manifests publish() returns, with newer entries laid over older ones.
class UpdatePathsTest : public E2eTest {
 protected:
  // A fatal failure inside serveWithNginx() would by itself return from that helper alone. The
  // wrapper turns it into a fatal failure of SetUp, and googletest then skips the test body.
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(serveWithNginx()); }
};

TEST_F(UpdatePathsTest, FreshInstallThenNothingThenOnlyWhatChanged) {
  const Tree v1 = sampleTree(1);
  const mirror::PublishResult p1 = publish(Release("1.0.0.1", v1));

  LaunchResult fresh = launch();
  ASSERT_EQ(fresh.exitCode, 0) << fresh.describe();
  ASSERT_TRUE(fresh.handedOver()) << fresh.describe();
  // The paths are compared as a multiset, so a file requested twice fails here just as a missing
  // one does.
  EXPECT_EQ(fetchedFiles(fresh.trace, "1.0.0.1"), pathsOf(v1));
  EXPECT_THAT(fresh.trace.gets("md5"), ElementsAre(mirrorUrl() + "/1.0.0.1/md5zh_TW.zip"));
  const std::vector<std::string> states = fresh.trace.updates();
  // Fatal, because the next lines index the list. Three entries also keep the first, the second
  // and the last from being the same event.
  ASSERT_GE(states.size(), 3u);
  EXPECT_EQ(states.front(), "state");
  EXPECT_EQ(states[1], "downloadStart");
  EXPECT_EQ(states.back(), "success");
  EXPECT_EQ(fresh.trace.count("update", "progress"), static_cast<int>(v1.size()));
  // The value reads done/total. It starts at 0 with the total already known, because the manifest
  // has been compared before the first file is requested.
  EXPECT_EQ(fresh.trace.named("update")[1].value("value", ""), "0/" + std::to_string(v1.size()));
  EXPECT_THAT(fresh.trace.reportEvents(),
              ElementsAre("launch", "requestarealist", "checkupdate", "startdownload", "updateover"));
  expectInstalled(v1);
  expectIndex(indexOf(p1.main));
  EXPECT_EQ(preferences(), (std::map<std::string, std::string>{{"LOCALETYPE", "zh_TW"}, {"resversion", "1.0.5_1.0.0.1"}}));

  LaunchResult again = launch();
  ASSERT_EQ(again.exitCode, 0) << again.describe();
  ASSERT_TRUE(again.handedOver()) << again.describe();
  // Equal version keys: no manifest, no file.
  EXPECT_TRUE(again.trace.gets(mirrorUrl()).empty()) << again.describe();
  EXPECT_TRUE(again.trace.updates().empty());
  expectInstalled(v1);
  expectIndex(indexOf(p1.main));

  // Five paths are written and one is removed. The five account for the request count and the
  // "0/5" below; the removal must cause no request.
  Tree v2 = v1;
  v2["script/main.lua"] = "-- changed\n" + randomText(4000, 20);
  v2["image/zh-TW/logo.png"] = randomBytes(21000, 21);
  v2["data/empty.txt"] = "no longer empty";
  v2["script/new/added.lua"] = "return 2";
  v2["zh-TW/added.png"] = randomBytes(100, 22);
  v2.erase("LICENSE");
  const mirror::PublishResult p2 = publish(Release("1.0.0.2", v2));

  LaunchResult delta = launch();
  ASSERT_EQ(delta.exitCode, 0) << delta.describe();
  ASSERT_TRUE(delta.handedOver()) << delta.describe();
  // None of these edits has a delta small enough: no index is published, the document announces
  // none, and the device that holds old contents asks for none.
  ASSERT_EQ(p2.deltas.size(), 1u);
  EXPECT_EQ(p2.deltas[0].offers, 0u);
  EXPECT_THAT(delta.trace.gets("md5"), ElementsAre(mirrorUrl() + "/1.0.0.2/md5zh_TW.zip"));
  // One manifest plus five files makes six requests. Counting everything sent to the mirror also
  // catches a repeated download or a request the narrower checks do not look for.
  EXPECT_EQ(delta.trace.gets(mirrorUrl()).size(), 1u + 5u) << delta.describe();
  EXPECT_TRUE(delta.trace.named("alert").empty()) << delta.describe();
  EXPECT_TRUE(delta.trace.named("delta_index").empty());
  EXPECT_EQ(fetchedFiles(delta.trace, "1.0.0.2"),
            (std::multiset<std::string>{"script/main.lua", "image/zh-TW/logo.png", "data/empty.txt",
                                        "script/new/added.lua", "zh-TW/added.png"}));
  // The total covers the files to fetch, five here, and not the size of the new tree.
  EXPECT_EQ(delta.trace.named("update")[1].value("value", ""), "0/5");
  // Nothing is ever deleted: the file the new version dropped stays, and so does its entry.
  Tree onDevice = v2;
  onDevice["LICENSE"] = v1.at("LICENSE");
  expectInstalled(onDevice);
  // Start from the first manifest and lay the second over it. Assigning through [] replaces the
  // values of changed paths and adds new ones, while LICENSE, absent from the second, keeps its
  // old entry.
  Index index = indexOf(p1.main);
  for (const auto& [path, value] : indexOf(p2.main)) index[path] = value;
  expectIndex(index);
  EXPECT_EQ(preferences().at("resversion"), "1.0.5_1.0.0.2");
}

// One launch per row of the decision table, from a device that holds nothing yet (or the
// preferences the row sets up).
TEST_F(UpdatePathsTest, VersionDecisionRows) {
  // The first six fields set up the server, the device and the command line; the rest say what the
  // launch must do with them.
  struct Row {
    std::string name;
    // The version the server announces. The device runs 1.0.5, so 1.0.6 and 1.0.4 both lead to the
    // upgrade dialog: a difference counts, in either direction.
    std::string appversion;
    // Extra settings for the release. Without FORCEUPGRADE the upgrade is forced, as the second
    // row shows.
    std::vector<std::pair<std::string, std::string>> config;
    std::string resversion;
    std::map<std::string, std::string> prefs;
    // The number after --answer is the alert button to press, counted from 1 in the order of the
    // button lists below.
    std::vector<std::string> args;
    // Expected:
    std::vector<std::pair<std::string, std::vector<std::string>>> alerts;  // title, buttons
    bool opensUpgradePage;
    bool updates;  // the main manifest is fetched and the tree installed
    // Separate from updates: with equal keys the game starts without any download, while a forced
    // upgrade gives neither.
    bool handsOver;
  };
  const std::vector<std::string> kUpgradeTwo = {"更新", "下次在說"};
  const std::vector<std::string> kWifi = {"更新", "退出"};
  const Row rows[] = {
      {"forced upgrade", "1.0.6", {{"FORCEUPGRADE", "1"}}, "1.0.0.1", {}, {"--answer", "1"},
       {{"遊戲更新", {"下載遊戲"}}}, true, false, false},
      {"forced upgrade by default, device newer than the server", "1.0.4", {}, "1.0.0.1", {}, {"--answer", "1"},
       {{"遊戲更新", {"下載遊戲"}}}, true, false, false},
      {"optional upgrade taken", "1.0.6", {{"FORCEUPGRADE", "0"}}, "1.0.0.1", {}, {"--answer", "1"},
       {{"遊戲更新", kUpgradeTwo}}, true, false, false},
      {"optional upgrade declined", "1.0.6", {{"FORCEUPGRADE", "0"}}, "1.0.0.1", {}, {"--answer", "2"},
       {{"遊戲更新", kUpgradeTwo}}, false, true, true},
      {"keys differ on Wi-Fi", "1.0.5", {}, "1.0.0.1", {}, {}, {}, false, true, true},
      {"keys differ on mobile, update", "1.0.5", {}, "1.0.0.1", {}, {"--network", "mobile", "--answer", "1"},
       {{"更新提示", kWifi}}, false, true, true},
      {"keys differ on mobile, exit", "1.0.5", {}, "1.0.0.1", {}, {"--network", "mobile", "--answer", "2"},
       {{"更新提示", kWifi}}, false, false, false},
      {"keys equal", "1.0.5", {}, "0.0.0.0", {}, {}, {}, false, false, true},
      {"keys equal, second pack already there", "1.0.5", {}, "0.0.0.0", {{"SecondRes", "2"}}, {}, {}, false, false,
       true},
      {"keys differ, second pack wanted: main update only", "1.0.5", {}, "1.0.0.1", {{"SecondRes", "1"}}, {}, {},
       false, true, true},
  };
  const Tree tree = sampleTree(7);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Must come before setPreferences(), which it would otherwise undo. Without it, files from an
    // earlier row would break the checks for an empty device.
    fs::remove_all(writable());
    if (!row.prefs.empty()) setPreferences(row.prefs);
    Release release(row.resversion, tree);
    release.appversion = row.appversion;
    // A second pack is on offer in every row, so a missing request for it below is the launcher's
    // decision and not an empty mirror.
    release.second = {{"second/only.png", "2nd"}};
    release.config = row.config;
    const mirror::PublishResult published = publish(release);

    LaunchResult r = launch(row.args);
    // Zero is expected even where the game does not start: leaving through an alert is an orderly
    // end.
    EXPECT_EQ(r.exitCode, 0) << r.describe();
    const std::vector<json> alerts = r.trace.named("alert");
    // Fatal because the loop indexes both lists with the same i. A mismatch therefore also stops
    // the remaining rows.
    ASSERT_EQ(alerts.size(), row.alerts.size()) << r.describe();
    for (size_t i = 0; i < alerts.size(); ++i) {
      EXPECT_EQ(alerts[i].value("title", ""), row.alerts[i].first);
      EXPECT_EQ(alerts[i].value("message", ""),
                row.alerts[i].first == "遊戲更新" ? "請重新下載並安裝最新版本！" : "您當前未連接到WIFI網路,確定使用流量更新？");
      EXPECT_EQ(alerts[i]["buttons"].get<std::vector<std::string>>(), row.alerts[i].second);
    }
    const std::vector<json> opened = r.trace.named("openurl");
    if (row.opensUpgradePage) {
      ASSERT_EQ(opened.size(), 1u) << r.describe();
      EXPECT_EQ(opened[0].value("url", ""), kUpgradeUrl);
    } else {
      EXPECT_TRUE(opened.empty()) << r.describe();
    }
    EXPECT_EQ(r.handedOver(), row.handsOver) << r.describe();
    EXPECT_TRUE(r.trace.gets("md51.zip").empty()) << "no second pack while the keys differ or nothing is wanted";
    if (row.updates) {
      EXPECT_EQ(r.trace.gets("md5").size(), 1u) << r.describe();
      EXPECT_EQ(fetchedFiles(r.trace, row.resversion), pathsOf(tree));
      expectInstalled(tree);
      expectIndex(indexOf(published.main));
      EXPECT_EQ(preferences().at("resversion"), "1.0.5_" + row.resversion);
      // A main update must leave this value alone. A wanted pack stays at "1", so a later launch
      // with equal keys can still fetch it.
      if (row.prefs.count("SecondRes")) {
        EXPECT_EQ(preferences().at("SecondRes"), row.prefs.at("SecondRes"));
      }
    } else {
      EXPECT_TRUE(r.trace.gets(mirrorUrl()).empty()) << r.describe();
      expectInstalled({});
      // Checks that no index was written at all, not even an empty one.
      EXPECT_FALSE(fs::exists(downloadFolder() + "md5.txt"));
    }
    // Rows without an alert or without an update have no pair of times to compare; back() on an
    // empty list would be undefined and at(0) would throw.
    if (row.alerts.empty() || !row.updates) continue;
    // An alert answered "更新" or "下次在說" leads to the manifest request after it.
    EXPECT_GT(r.trace.getTimes("md5").at(0), alerts.back().value("t", 0.0));
  }
}

TEST_F(UpdatePathsTest, SecondPackWantedByTheGameIsFetchedOnceTheMainTreeIsCurrent) {
  const Tree main = sampleTree(3);
  const Tree second = {{"pack2/hero.png", randomBytes(30000, 31)},
                       {"pack2/zh-TW/voice.mp3", randomBytes(40000, 32)},
                       {"pack2/skills.lua", randomText(5000, 33)}};
  Release release("1.0.0.4", main);
  release.second = second;
  const mirror::PublishResult p = publish(release);

  LaunchResult first = launch();
  ASSERT_TRUE(first.handedOver()) << first.describe();
  EXPECT_TRUE(first.trace.gets("md51.zip").empty());

  // What the game client does when the player asks for the second pack.
  setPreferences({{"SecondRes", "1"}});
  // The main keys are equal now, so SecondRes is the sole reason for this launch to contact the
  // mirror.
  LaunchResult pack = launch();
  ASSERT_EQ(pack.exitCode, 0) << pack.describe();
  ASSERT_TRUE(pack.handedOver()) << pack.describe();
  EXPECT_THAT(pack.trace.gets("md5"), ElementsAre(mirrorUrl() + "/1.0.0.4/md51.zip"));
  EXPECT_EQ(fetchedFiles(pack.trace, "1.0.0.4"), pathsOf(second));
  EXPECT_TRUE(pack.trace.named("alert").empty()) << "no Wi-Fi question for the second pack";
  Tree both = main;
  // insert() keeps a value that is already there, so the pack's paths must not repeat paths of the
  // main tree.
  both.insert(second.begin(), second.end());
  expectInstalled(both);
  // The pack has its own manifest, but its entries join those of the main tree in one index.
  Index index = indexOf(p.main);
  for (const auto& [path, value] : indexOf(p.second)) index[path] = value;
  expectIndex(index);
  // The launcher itself moved SecondRes from "1" to "2". That marks the pack as installed, which
  // is why the next launch asks the mirror for nothing.
  EXPECT_EQ(preferences(), (std::map<std::string, std::string>{
                               {"LOCALETYPE", "zh_TW"}, {"SecondRes", "2"}, {"resversion", "1.0.5_1.0.0.4"}}));

  LaunchResult after = launch();
  ASSERT_TRUE(after.handedOver()) << after.describe();
  EXPECT_TRUE(after.trace.gets(mirrorUrl()).empty()) << after.describe();
}

TEST_F(UpdatePathsTest, LocaleSwitchComparesTheOtherManifestAtEveryLaunchUntilTheVersionChanges) {
  // Both locales share one version folder; they differ in their locale folders only.
  const Tree tw = sampleTree(4);
  Tree cn = tw;
  cn.erase("image/zh-TW/logo.png");
  cn.erase("image/ui/zh-TW/title.png");
  cn["image/zh-CN/logo.png"] = randomBytes(9000, 41);
  cn["image/ui/zh-CN/title.png"] = randomBytes(3000, 42);
  const mirror::PublishResult ptw = publish(Release("1.0.0.5", tw));
  // Published under the same version number, so the stored key cannot tell the two locales apart.
  Release inChinese("1.0.0.5", cn);
  inChinese.locale = "zh_CN";
  const mirror::PublishResult pcn = publish(inChinese);

  LaunchResult first = launch();
  ASSERT_TRUE(first.handedOver()) << first.describe();

  LaunchResult switched = launch({"--set", "LOCALETYPE=zh_CN"});
  ASSERT_EQ(switched.exitCode, 0) << switched.describe();
  ASSERT_TRUE(switched.handedOver()) << switched.describe();
  // The device holds old contents of the differing paths, but this version announces no deltas:
  // the manifest alone.
  EXPECT_THAT(switched.trace.gets("md5"), ElementsAre(mirrorUrl() + "/1.0.0.5/md5zh_CN.zip"));
  EXPECT_TRUE(switched.trace.named("delta_index").empty());
  // The other paths have the same contents in both trees, so their index entries already match and
  // they are not requested.
  EXPECT_EQ(fetchedFiles(switched.trace, "1.0.0.5"),
            (std::multiset<std::string>{"image/zh-CN/logo.png", "image/ui/zh-CN/title.png"}));
  // Without its locale folder each lands where the zh-TW file was.
  expectInstalled(cn);
  // The index keeps the full paths: the zh-TW entries stay beside the zh-CN ones, although both
  // name the same place on the device.
  Index index = indexOf(ptw.main);
  for (const auto& [path, value] : indexOf(pcn.main)) index[path] = value;
  expectIndex(index);
  // The stored key already names this version, so neither it nor the locale is written: the
  // switch is found again at the next launch.
  EXPECT_EQ(preferences(), (std::map<std::string, std::string>{{"LOCALETYPE", "zh_TW"}, {"resversion", "1.0.5_1.0.0.5"}}));

  // The manifest is fetched again, but the index now holds the zh-CN entries too, so the
  // comparison finds no file to request.
  LaunchResult again = launch({"--set", "LOCALETYPE=zh_CN"});
  ASSERT_TRUE(again.handedOver()) << again.describe();
  EXPECT_EQ(again.trace.gets("md5").size(), 1u);
  EXPECT_TRUE(fetchedFiles(again.trace, "1.0.0.5").empty()) << again.describe();
}

// Each download URL percent-encodes the path, so any name a manifest can carry reaches its own file.
TEST_F(UpdatePathsTest, EveryNameAManifestCarriesArrivesUnderItsOwnName) {
  // Some names are paired so that a wrong request would still succeed. Sent raw, "ui/f?g.png"
  // would fetch "ui/f", which exists with other contents, and "c%41.png" would be decoded to
  // "cA.png"; the percent sign itself has to travel as %25.
  const Tree tree = {{"ui/按鈕.png", randomBytes(900, 61)},
                     {"ui/zh-TW/標題.lua", "return '標題'"},
                     {"ui/a-b_c.d.e.png", "dots"},
                     {"ui/(x)+[y]!$&',;=~.png", "sub-delimiters"},
                     {"ui/a b.png", "space"},
                     {"ui/c%41.png", "percent, not A"},
                     {"ui/c.png", "the other one"},
                     {"ui/d#e.png", "fragment mark"},
                     {"ui/f?g.png", "query mark"},
                     {"ui/f", "what the query mark would have fetched"},
                     {"ui/h\tj.png", "tab"},
                     {"ui/k:l.lua", "colon"},
                     {"ui/folder with space/m.txt", "nested"}};
  const mirror::PublishResult p = publish(Release("1.0.0.8", tree));
  // Stops here if the publisher refuses a name, so that the launch is not blamed for it.
  ASSERT_TRUE(p.ok) << p.error;
  LaunchResult r = launch();
  ASSERT_EQ(r.exitCode, 0) << r.describe();
  ASSERT_TRUE(r.handedOver()) << r.describe();
  EXPECT_TRUE(r.trace.named("alert").empty()) << r.describe();
  EXPECT_TRUE(r.trace.named("skipped_path").empty()) << r.describe();
  EXPECT_EQ(fetchedFiles(r.trace, "1.0.0.8"), pathsOf(tree));
  expectInstalled(tree);
  expectIndex(indexOf(p.main));
}

TEST_F(UpdatePathsTest, OverwriteInstallFromAnOlderAppFetchesTheWholeTree) {
  const Tree tree = sampleTree(5);
  const mirror::PublishResult p = publish(Release("1.0.0.6", tree));
  // Left by app 1.0.4; its downloads lived in another folder.
  setPreferences({{"resversion", "1.0.4_1.0.0.3"}, {"LOCALETYPE", "zh_TW"}});
  // The folder name carries the app version. An index left there must not count for 1.0.5, which
  // has to start with no known files.
  writeWhole(writable() + "1.0.4cached_res/md5.txt", "script/main.lua@x_1");

  LaunchResult r = launch();
  ASSERT_EQ(r.exitCode, 0) << r.describe();
  ASSERT_TRUE(r.handedOver()) << r.describe();
  EXPECT_EQ(fetchedFiles(r.trace, "1.0.0.6"), pathsOf(tree));
  expectInstalled(tree);
  expectIndex(indexOf(p.main));
  EXPECT_EQ(preferences().at("resversion"), "1.0.5_1.0.0.6");
}

}  // namespace
}  // namespace e2e
