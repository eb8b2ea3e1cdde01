#include "launcher/launch/update_app.h"

#include <gtest/gtest.h>

#include "support/launch_harness.h"

namespace launcher::launch {
namespace {

using platform::FakeHttpReply;
using platform::FakeHttpRule;
using platform::TargetPlatform;
using platform::Value;
using testing_support::LaunchHarness;

// Also the wait between a failed server-list attempt and the next one. Tests straddle it:
// advance(kFrame - 1e-6) must show no change, and 2e-6 more must show it, which pins the moment
// from both sides.
constexpr double kFrame = 1.0 / 30;
// Two hosts are the least that make rotation visible: in a run of failures the requests with even
// index go to h1 and those with odd index to h2.
const char* kHosts = "http://h1.example/serverlist,http://h2.example/serverlist";
// The elements stand side by side without a common root. That is the accepted form: the same kind
// of content wrapped in one root element is among the retry causes below. The two config values
// are chosen because they end up differently, FORCEUPGRADE as the text "0" and USEDSDK as the
// boolean true.
const char* kGoodDocument =
    "<?xml version=\"1.0\"?>\n<areas><area id=\"1\" name=\"one\"/></areas>\n"
    "<config><forceupgrade>0</forceupgrade><usedsdk>1</usedsdk></config>\n"
    "<sdkconfig><channelId>77</channelId><empty/></sdkconfig>\n";

// A launch with no splash pictures, so the splash phase ends on the first frame.
LaunchHarness::Supplied quiet() { return {{"HOSTS", kHosts}, {"SPLASHIMAGES", ""}}; }

// Splash over and onSplashEnd run: the server-list request is next, 1/30 s later.
void reachSplashEnd(LaunchHarness& h) { h.advance(kFrame + 0.2 + 1e-6); }

// Leaves out the POST reports, which share the record list with the server-list requests. An index
// in this result is therefore not an index in http.records(); to answer a request, the tests take
// http.count() - 1 instead.
std::vector<std::string> getUrls(const LaunchHarness& h) {
  std::vector<std::string> urls;
  for (const auto& r : h.http.records())
    if (r.method == platform::HttpMethod::Get) urls.push_back(r.url);
  return urls;
}

// No time passes between start and the first block of checks, so these values and the launch
// report come from start itself. The one request is the POST; the server-list GET has to wait for
// the splash phase. The identity comes from the SDK answers, and the area list name is built from
// both: bundle com.example.game and version 2.3.4 give arealist_com.example.game_2.3.4.xml.
TEST(UpdateAppTest, RunTakesIdentityFromTheSdkAndReportsLaunchBeforeTheSceneEnters) {
  LaunchHarness h;
  h.native.target = TargetPlatform::Android;
  h.sdk.answer("getBundleID", "com.example.game");
  h.sdk.answer("getAppVersion", "2.3.4");
  auto supplied = quiet();
  supplied["REPORTURL"] = "http://reports.example/gamereport/client/";
  h.start(supplied);
  EXPECT_EQ(h.globals.text("BundleID"), "com.example.game");
  EXPECT_EQ(h.globals.text("AppVersion"), "2.3.4");
  EXPECT_EQ(h.globals.text("AREA_LIST_URL"), "/arealist_com.example.game_2.3.4.xml?_t=1766458800");
  ASSERT_EQ(h.http.count(), 1u);
  EXPECT_EQ(h.http.records()[0].method, platform::HttpMethod::Post);
  EXPECT_NE(h.http.records()[0].body.find("\"event\":\"launch\""), std::string::npos);
  EXPECT_EQ(h.director.runningScene(), nullptr) << "the scene becomes active after run has returned";
  EXPECT_EQ(h.launcher->appModule().attemptCounter, 0);
  EXPECT_EQ(h.trace.of("update").size(), 0u);
  h.advance(kFrame);
  EXPECT_EQ(h.director.runningScene(), h.scene());
  ASSERT_TRUE(h.lua.hasGlobal("update"));
}

// The copy is checked right after start, with no frame run, so it belongs to start. The row with
// an existing copy uses a different text, so that an overwrite would show as "packaged" instead of
// "old copy".
TEST(UpdateAppTest, PackagedConfigIsCopiedOnceAndNeverReplaced) {
  struct Case {
    const char* name;
    bool packaged, alreadyDownloaded;
    std::string expected;  // content in the download folder afterwards; "" for none
  } cases[] = {
      {"fresh folder", true, false, "packaged"},
      {"copy already there", true, true, "old copy"},
      {"nothing packaged", false, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LaunchHarness h;
    if (c.packaged) h.addPackaged("config/config.txt", "packaged");
    std::string target = h.writable.path() + "1.0.5cached_res/config/config.txt";
    if (c.alreadyDownloaded) testing_support::writeText(target, "old copy");
    h.start(quiet());
    // A missing file reads as no value and becomes "", which is what the row without a packaged
    // file expects.
    auto content = h.files.readFile(target);
    EXPECT_EQ(content.value_or(""), c.expected);
  }
}

// Five seconds are far more than the splash phase needs, so the missing request is a decision and
// not a matter of time. Unlike the alert after failed attempts, this one offers no retry: its
// single button ends the process, and another minute brings no GET.
TEST(UpdateAppTest, NoInternetAtSplashEndShowsOneButtonAlertThatEndsTheProcess) {
  LaunchHarness h;
  h.network.reachable = false;
  h.start(quiet());
  h.advance(5);
  ASSERT_EQ(h.native.alerts.size(), 1u);
  EXPECT_EQ(h.native.alerts[0].title, "網路錯誤");
  EXPECT_EQ(h.native.alerts[0].message, "請檢查您的網路連接。");
  EXPECT_EQ(h.native.alerts[0].buttons, std::vector<std::string>{"確定"});
  EXPECT_TRUE(getUrls(h).empty());
  ASSERT_TRUE(h.native.press(1));
  EXPECT_EQ(h.native.endProcessCalls, 1);
  h.advance(60);
  EXPECT_TRUE(getUrls(h).empty()) << "no retry on this path";
}

// The rule has an empty URL part and no delay, so each attempt fails at once and only the pause
// between attempts is left. The first series makes 11 requests, index 0 to 10. Pressing the first
// button adds 10, which gives 21, and brings the second alert.
TEST(UpdateAppTest, FailedAttemptsRotateHostsElevenThenTenPerSeries) {
  LaunchHarness h;
  h.http.addRule(FakeHttpRule{"", FakeHttpReply::failed(7), 0.0, -1});
  h.start(quiet());
  reachSplashEnd(h);
  EXPECT_TRUE(getUrls(h).empty());
  // One count per frame checks two things in one comparison: the attempts are one frame apart, and
  // they stop after the eleventh although time goes on.
  std::vector<size_t> countsPerFrame;
  for (int i = 0; i < 14; ++i) {
    h.advance(kFrame);
    countsPerFrame.push_back(getUrls(h).size());
  }
  // One request per 1/30 s: eleven, then the alert and no more.
  EXPECT_EQ(countsPerFrame, (std::vector<size_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 11, 11, 11}));
  std::vector<std::string> urls = getUrls(h);
  for (size_t i = 0; i < urls.size(); ++i) {
    SCOPED_TRACE(i);
    // rfind with start position 0 can match only at the beginning, so this is a prefix test.
    EXPECT_EQ(urls[i].rfind(i % 2 == 0 ? "http://h1.example/serverlist/arealist_" : "http://h2.example/serverlist/", 0),
              0u)
        << urls[i];
  }
  ASSERT_EQ(h.native.alerts.size(), 1u);
  EXPECT_EQ(h.native.alerts[0].title, "網路錯誤");
  EXPECT_EQ(h.native.alerts[0].message, "请检查您的网络连接。\n\n是否重试？");
  EXPECT_EQ(h.native.alerts[0].buttons, (std::vector<std::string>{"重試", "退出"}));

  ASSERT_TRUE(h.native.press(1));
  // Ten attempts at 1/30 s take about a third of a second, so after two seconds the series is
  // over. Index 11 is odd and goes to h2, so the alternation carries on across the alert instead
  // of starting again at h1.
  h.advance(2);
  urls = getUrls(h);
  ASSERT_EQ(urls.size(), 21u);
  EXPECT_EQ(urls[11].rfind("http://h2.example/", 0), 0u) << "a new series starts at host 2";
  EXPECT_EQ(urls[12].rfind("http://h1.example/", 0), 0u);
  ASSERT_EQ(h.native.alerts.size(), 2u);
  ASSERT_TRUE(h.native.press(2));
  EXPECT_EQ(h.native.endProcessCalls, 1);
  for (const auto& r : h.http.records())
    if (r.method == platform::HttpMethod::Get) {
      // These hold for the requests of both series: an encoding setting, a cancel after the
      // failure and a limit on the body size.
      EXPECT_EQ(r.acceptEncoding, 1);
      EXPECT_TRUE(r.cancelled) << r.url;
      EXPECT_GT(r.maxBodyBytes, 0);
    }
}

// Each row answers the first request in another way that must lead to one new attempt. The
// cancelled column differs on purpose: a plain failure and too many progress notifications cancel
// the request, while a completed one, and the "other" notification with an error, leave it
// uncancelled.
TEST(UpdateAppTest, EachRetryCauseSchedulesExactlyOneAttemptOnTheNextHost) {
  struct Case {
    const char* name;
    std::function<void(platform::FakeHttpClient&, size_t)> deliver;
    bool cancelled;
  } cases[] = {
      {"failed", [](auto& http, size_t i) { http.deliverFailed(i, 28); }, true},
      {"101st progress",
       [](auto& http, size_t i) {
         // The 101st notification is the one that counts as a cause; the next test shows that 100
         // are still accepted.
         for (int p = 1; p <= 101; ++p) http.deliverProgress(i, p);
       },
       true},
      {"status 304", [](auto& http, size_t i) { http.deliverCompleted(i, 304, kGoodDocument); }, false},
      {"status 500", [](auto& http, size_t i) { http.deliverCompleted(i, 500, ""); }, false},
      {"malformed document", [](auto& http, size_t i) { http.deliverCompleted(i, 200, "<areas><a></areas>"); }, false},
      {"root element around areas",
       [](auto& http, size_t i) { http.deliverCompleted(i, 200, "<root><areas/><resources/></root>"); }, false},
      {"other with error", [](auto& http, size_t i) { http.deliverOther(i, "state", 6); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LaunchHarness h;
    h.start(quiet());
    reachSplashEnd(h);
    h.advance(kFrame);
    ASSERT_EQ(getUrls(h).size(), 1u);
    size_t index = h.http.count() - 1;
    c.deliver(h.http, index);
    EXPECT_EQ(h.http.records()[index].cancelled, c.cancelled);
    // Together with the next advance this places the retry at one frame after the answer, neither
    // at once nor later.
    h.advance(kFrame - 1e-6);
    EXPECT_EQ(getUrls(h).size(), 1u);
    h.advance(2e-6);
    ASSERT_EQ(getUrls(h).size(), 2u);
    EXPECT_EQ(getUrls(h)[1].rfind("http://h2.example/", 0), 0u);
    // A cause handled twice would schedule two attempts, and the second would show up within this
    // extra second.
    h.advance(1);
    EXPECT_EQ(getUrls(h).size(), 2u) << "exactly one new attempt";
  }
}

// The lower side of the limit used above: after 100 notifications the request is neither cancelled
// nor repeated, even a second later.
TEST(UpdateAppTest, HundredProgressNotificationsStillGoOn) {
  LaunchHarness h;
  h.start(quiet());
  reachSplashEnd(h);
  h.advance(kFrame);
  for (int p = 1; p <= 100; ++p) h.http.deliverProgress(0 + h.http.count() - 1, p);
  h.advance(1);
  EXPECT_EQ(getUrls(h).size(), 1u);
  EXPECT_FALSE(h.http.records().back().cancelled);
}

// Two answers in a row show that applying a document adds to the globals and does not reset them.
// The first holds only resources, so with updating switched off there is nothing to go on with and
// the next attempt follows. The second brings areas, which leads to the hand-over. RESOURCE from
// the first answer and FORMER, set by hand, must both survive.
TEST(UpdateAppTest, DocumentIsAppliedWithoutClearingAndAreasHandOver) {
  LaunchHarness h;
  h.addDemoArchives();
  auto supplied = quiet();
  supplied["IS_DOWNLOAD_PACKAGE"] = "false";
  h.start(supplied);
  h.globals.set("FORMER", "kept");
  reachSplashEnd(h);
  h.advance(kFrame);
  // A document with resources only is applied and retried: updating is off here.
  h.http.deliverCompleted(h.http.count() - 1, 200, "<resources resversion=\"1.0.0.1\">http://m</resources>");
  EXPECT_TRUE(h.globals.has("RESOURCE"));
  h.advance(kFrame);
  ASSERT_EQ(getUrls(h).size(), 2u);
  h.http.deliverCompleted(h.http.count() - 1, 200, kGoodDocument);
  EXPECT_TRUE(h.globals.has("RESOURCE")) << "values of earlier attempts stay";
  EXPECT_EQ(h.globals.text("FORMER"), "kept");
  EXPECT_EQ(h.globals.text("FORCEUPGRADE"), "0");
  EXPECT_EQ(h.globals.get("USEDSDK"), Value(true));
  const Value& sdk = h.globals.get("SDKCONFIG");
  ASSERT_TRUE(sdk.isTable());
  EXPECT_EQ(sdk.asTable()->field("channelId"), Value("77"));
  EXPECT_EQ(sdk.asTable()->field("empty"), Value(""));
  ASSERT_TRUE(h.globals.get("AREA_LIST").isTable());
  EXPECT_EQ(h.globals.get("AREA_LIST").asTable()->field("label"), Value("areas"));

  // The archives are handed over while the answer is being delivered, but the game starts one
  // frame later. Code that runs between the two sees the archives loaded and no game yet.
  EXPECT_TRUE(h.controller().inited());
  ASSERT_EQ(h.trace.of("handover").size(), 1u);
  EXPECT_EQ(h.trace.of("gamestart").size(), 0u);
  h.advance(kFrame - 1e-6);
  EXPECT_EQ(h.trace.of("gamestart").size(), 0u);
  h.advance(2e-6);
  EXPECT_EQ(h.trace.of("gamestart").size(), 1u);
  // The demo game counts its starts here, so a second start would read 2. The last check of this
  // test and the one for updateSelf rely on that.
  EXPECT_EQ(h.globals.get("GAME_STARTED"), Value(1));
  EXPECT_TRUE(h.lua.runString("assert(FRAMEWORK_ORDER == 'core,shortcuts,components,bindings,')", "=t"));
  EXPECT_TRUE(h.lua.runString("assert(GAME_SAW_UPDATE == 'update')", "=t"));
  // The screen setting is only switched off here. Switching it on belongs to an update run, and
  // none took place.
  EXPECT_EQ(h.native.keepScreenOnCalls, std::vector<bool>{false});

  h.controller().runRootScene();
  h.advance(1);
  EXPECT_EQ(h.globals.get("GAME_STARTED"), Value(1)) << "the hand-over happens once per controller";
}

// Calls the reader and applyServerConfiguration directly, without a launch. Names are upper-cased,
// so UsedSdk sets USEDSDK. That one value turns into a boolean, true for the exact text "1" and
// false for " 1", "yes" or an empty element. The other values stay text: "0" for
// IS_DOWNLOAD_PACKAGE is not a false.
TEST(UpdateAppTest, ConfigOverridesFollowTheirRules) {
  struct Case {
    const char* child;
    const char* name;
    Value expected;
  } cases[] = {
      {"<usedsdk>1</usedsdk>", "USEDSDK", Value(true)},
      {"<UsedSdk>yes</UsedSdk>", "USEDSDK", Value(false)},
      {"<usedsdk> 1</usedsdk>", "USEDSDK", Value(false)},
      {"<usedsdk/>", "USEDSDK", Value(false)},
      {"<is_download_package>0</is_download_package>", "IS_DOWNLOAD_PACKAGE", Value("0")},
      {"<appversion>9.9.9</appversion>", "APPVERSION", Value("9.9.9")},
      {"<LogLevel>2</LogLevel>", "LOGLEVEL", Value("2")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.child);
    platform::Globals g;
    g.set("AppVersion", "1.0.5");
    auto parsed = collect(std::string("<config>") + c.child + "</config>");
    ASSERT_TRUE(parsed.ok());
    applyServerConfiguration(g, parsed.items);
    EXPECT_EQ(g.get(c.name), c.expected);
    // Names in the globals are case-sensitive: a server value lands in APPVERSION and leaves the
    // app's own AppVersion alone.
    EXPECT_EQ(g.text("AppVersion"), "1.0.5");
  }
}

// The framework archive exists only under its common name, the game archive only under its 64-bit
// one. On an iPad with 8-byte longs the hand-over lists game64.zip alone, and the framework's
// marker global stays unset because framework.zip is passed over.
TEST(UpdateAppTest, SixtyFourBitDeviceNeverFallsBackToTheCommonArchives) {
  LaunchHarness h;
  h.native.target = TargetPlatform::IPad;
  h.native.longBytes = 8;
  h.addDemoArchives("framework.zip", "game64.zip");
  auto supplied = quiet();
  supplied["IS_DOWNLOAD_PACKAGE"] = "false";
  h.start(supplied);
  reachSplashEnd(h);
  h.advance(kFrame);
  // An empty areas element is enough for the hand-over.
  h.http.deliverCompleted(h.http.count() - 1, 200, "<areas/>");
  h.advance(1);
  ASSERT_EQ(h.trace.of("handover").size(), 1u);
  const Value& archives = h.trace.of("handover")[0]->field("archives");
  ASSERT_TRUE(archives.isTable());
  ASSERT_EQ(archives.asTable()->array.size(), 1u);
  EXPECT_NE(archives.asTable()->array[0].toText().find("game64.zip"), std::string::npos);
  EXPECT_FALSE(h.globals.has("FRAMEWORK_ORDER"));
}

// Android answers with a piece of text, the other platforms with the button number. In the Android
// rows only the exact form with "2" gives 2; a third button, an empty text and a space after the
// colon all give 1. Elsewhere the number passes through, so the third button is 3.
TEST(UpdateAppTest, AlertButtonsPerPlatform) {
  struct Case {
    const char* name;
    TargetPlatform platform;
    std::string androidResult;  // used on Android
    int pressed;                // used elsewhere
    int expected;
  } cases[] = {
      {"android second", TargetPlatform::Android, "{\"buttonIndex\":\"2\"}", 0, 2},
      {"android third", TargetPlatform::Android, "{\"buttonIndex\":\"3\"}", 0, 1},
      {"android empty", TargetPlatform::Android, "", 0, 1},
      {"android spaced", TargetPlatform::Android, "{\"buttonIndex\": \"2\"}", 0, 1},
      {"ios third", TargetPlatform::IPhone, "", 3, 3},
      {"windows first", TargetPlatform::Windows, "", 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LaunchHarness h;
    h.native.target = c.platform;
    // No row expects 0, so a callback that never runs fails the comparison below.
    int got = 0;
    showAlert(h.services, "t", "m", {"a", "b", "c"}, [&](int index) { got = index; });
    if (c.platform == TargetPlatform::Android) {
      ASSERT_EQ(h.native.androidAlerts.size(), 1u);
      EXPECT_EQ(h.native.androidAlerts[0].labels, (std::vector<std::string>{"a", "b", "c"}));
      h.native.answerAndroid(c.androidResult);
    } else {
      ASSERT_EQ(h.native.alerts.size(), 1u);
      h.native.press(c.pressed);
    }
    EXPECT_EQ(got, c.expected);
  }
}

// Goes through two launches in one harness. What must be new is the controller, the scene and the
// attempt counter; what must stay is the server configuration and the emptied splash list.
TEST(UpdateAppTest, UpdateSelfStartsASecondLaunchWithFreshModulesAndKeptSettings) {
  LaunchHarness h;
  h.addDemoArchives();
  auto supplied = quiet();
  supplied["IS_DOWNLOAD_PACKAGE"] = "false";
  supplied["SPLASHIMAGES"] = "a.png";
  h.start(supplied);
  h.advance(3);  // the one splash picture is shown and removed from the list
  h.advance(0.3);
  h.advance(kFrame);
  h.http.deliverCompleted(h.http.count() - 1, 200, kGoodDocument);
  h.advance(1);
  ASSERT_EQ(h.globals.get("GAME_STARTED"), Value(1));
  // Kept for comparison with the controller of the second launch.
  UpdateApp* first = h.launcher->controller();
  auto firstScene = h.scene();
  testing_support::writeZip(h.appRoot.file("patch.zip"), {{"script/Patch.lua", "return 1"}});

  // Started from Lua, as the running game would do it. The patch archive holds script/Patch.lua,
  // and the later require of script.Patch proves that the archive was loaded.
  ASSERT_TRUE(h.lua.runString("update:updateSelf('" + h.appRoot.file("patch.zip") + "')", "=client"));
  h.advance(kFrame);
  UpdateApp* second = h.launcher->controller();
  EXPECT_NE(second, first);
  EXPECT_NE(h.scene(), firstScene);
  EXPECT_EQ(h.director.runningScene(), h.scene());
  EXPECT_TRUE(h.lua.runString("assert(require('script.Patch') == 1)", "=t"));
  EXPECT_EQ(h.globals.text("FORCEUPGRADE"), "0") << "settings of the first server configuration stay";
  EXPECT_EQ(h.launcher->appModule().attemptCounter, 0);
  EXPECT_TRUE(h.globals.get("SPLASHIMAGES").asTable()->array.empty());
  // The first launch needed three more seconds for its picture. The list is empty now, so the
  // splash phase is over within this short wait and the request goes out a frame later.
  h.advance(0.3);
  h.advance(kFrame);
  h.http.deliverCompleted(h.http.count() - 1, 200, kGoodDocument);
  h.advance(1);
  EXPECT_EQ(h.globals.get("GAME_STARTED"), Value(2)) << "the second hand-over starts the loaded client again";
  EXPECT_TRUE(h.lua.runString("assert(GAME_SAW_UPDATE == 'update')", "=t"));
}

}  // namespace
}  // namespace launcher::launch

namespace launcher::launch {
namespace {

// runRootScene is called directly, which skips the server list. It loads the archives at once, but
// the start of the game depends on the video: five seconds change nothing, and the start follows
// one frame after the completed event.
TEST(UpdateAppTest, HandOverWaitsForTheIntroVideoToEnd) {
  LaunchHarness h;
  h.addDemoArchives();
  // The intro video, found in the download folder like any resource.
  testing_support::writeText(h.writable.file(std::string(Launcher::kDownloadFolder) + "res/open.mp4"), "video");
  h.start(quiet());
  h.advance(kFrame + 1.0 / 60 + 1e-6);  // the scene entered, its splash phase over, the video started
  auto scene = h.scene();
  ASSERT_TRUE(scene->video().player()) << "the video plays";
  h.controller().runRootScene();
  EXPECT_EQ(h.trace.of("handover").size(), 1u) << "archives load at once";
  h.advance(5);
  EXPECT_FALSE(h.globals.has("GAME_STARTED"));
  ASSERT_TRUE(scene->video().hasEndHandler());
  ASSERT_TRUE(h.video.latest()->deliver(platform::kVideoCompleted));
  h.advance(kFrame - 1e-6);
  EXPECT_FALSE(h.globals.has("GAME_STARTED"));
  h.advance(2e-6);
  EXPECT_EQ(h.globals.get("GAME_STARTED"), Value(1));
}

// The start of the game is one of the scene's delayed calls. Whoever stops those calls between the
// hand-over and the next frame also cancels the start, and nothing schedules it again.
TEST(UpdateAppTest, StoppingDelayedCallsCancelsAPendingStartOfTheGame) {
  LaunchHarness h;
  h.addDemoArchives();
  h.start(quiet());
  h.advance(kFrame);
  h.controller().runRootScene();
  h.scene()->stopPerformWithDelay();
  h.advance(1);
  EXPECT_FALSE(h.globals.has("GAME_STARTED"));
}

}  // namespace
}  // namespace launcher::launch
