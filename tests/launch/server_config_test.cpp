// What the server configuration may change: the package settings, the screen configuration and
// the framework switches, and names the launcher never reads; never the download folder, the
// request path, the document's own elements or the auto-scale rule.

#include "launcher/launch/trust/server_config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "support/compression.h"
#include "support/launch_harness.h"

namespace launcher::launch {
namespace {

using platform::FakeHttpReply;
using platform::Value;
using testing_support::LaunchHarness;

constexpr double kFrame = 1.0 / 30;

// The upper-case package settings the server configuration may replace.
const std::set<std::string> kServerSettable = {
    "IS_DOWNLOAD_PACKAGE", "USEDSDK",   "PAYOPEN",        "HOSTS", "AREA_LIST_URL",      "HOST",       "FVALUE",
    "MTACHANNEL",          "MTAAPPKEY", "SPLASHIMAGES",   "SPLASHVIEW", "DEFAULT_FONTNAME",
    "FORCELOGIN",          "LOCALETYPE", "BATTLESOLIDERZOOM", "PASSPORT", "LOGINURL", "LOGINNOTICEURL",
    "REPORTURL",           "REPORTAPPID", "REPORTAPIKEY", "COINRATE",  "UPGRADEURL", "FORCEUPGRADE",
    "GOLD_COST_CONFIRM",   "RANDON_PLAYER_NAME", "LOGLEVEL", "USELUASDK", "LOCAL_PUSH_SWITCH",
    "GO_MARKET_SWITCH",    "OFFICIAL",  "FORUM",
    // The screen configuration and the framework switches.
    "DEBUG", "DEBUG_FPS", "DEBUG_MEM", "LOAD_DEPRECATED_API", "LOAD_SHORTCODES_API", "USE_SCRIPT_FRAMEWORK",
    "CONFIG_SCREEN_ORIENTATION", "CONFIG_SCREEN_WIDTH", "CONFIG_SCREEN_HEIGHT", "CONFIG_SCREEN_AUTOSCALE"};

// Digits and underscores pass, and so does an empty name. Names with lower-case letters, such as
// AppVersion, are left out of the sweep below, since the names in a server document are turned to
// upper case before they are set and so cannot match them.
bool isUpperName(const std::string& name) {
  for (char c : name)
    if (c >= 'a' && c <= 'z') return false;
  return true;
}

TEST(ServerConfigTest, OnlySettingsMeantForTheServerAreApplied) {
  struct Case {
    const char* child;
    const char* name;  // the global the child would set
    bool applied;
  } cases[] = {
      {"<forceupgrade>0</forceupgrade>", "FORCEUPGRADE", true},
      {"<ReportUrl>http://r.example/gamereport/client/</ReportUrl>", "REPORTURL", true},
      {"<hosts>http://other.example/serverlist</hosts>", "HOSTS", true},
      {"<newgameswitch>1</newgameswitch>", "NEWGAMESWITCH", true},  // no launcher code reads it
      {"<download_path>/tmp/elsewhere/</download_path>", "DOWNLOAD_PATH", false},
      {"<Download_Path>/</Download_Path>", "DOWNLOAD_PATH", false},
      {"<area_list_url>/arealist_other.xml</area_list_url>", "AREA_LIST_URL", true},
      {"<resource>http://evil</resource>", "RESOURCE", false},
      {"<area_list/>", "AREA_LIST", false},
      {"<sdkconfig>x</sdkconfig>", "SDKCONFIG", false},
      {"<config_screen_autoscale_callback>x</config_screen_autoscale_callback>", "CONFIG_SCREEN_AUTOSCALE_CALLBACK",
       false},
      // The loaded flag is packageDefine, out of reach; PACKAGEDEFINE is a name nothing reads.
      {"<packagedefine/>", "PACKAGEDEFINE", true},
      {"<config_screen_width>1280</config_screen_width>", "CONFIG_SCREEN_WIDTH", true},
      {"<config_screen_autoscale>FIXED_WIDTH</config_screen_autoscale>", "CONFIG_SCREEN_AUTOSCALE", true},
      {"<debug_fps>true</debug_fps>", "DEBUG_FPS", true},
      {"<debug>9</debug>", "DEBUG", true},
      {"<use_script_framework>0</use_script_framework>", "USE_SCRIPT_FRAMEWORK", true},
      {"<load_shortcodes_api>0</load_shortcodes_api>", "LOAD_SHORTCODES_API", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.child);
    platform::Globals g;
    g.set("DOWNLOAD_PATH", "/w/1.0.5cached_res/");
    g.set("CONFIG_SCREEN_WIDTH", 960);
    const Value before = g.get(c.name);
    auto parsed = collect(std::string("<config>") + c.child + "</config>");
    ASSERT_TRUE(parsed.ok());
    std::vector<std::string> refused;
    applyServerConfiguration(g, parsed.items, [&](const std::string& name) { refused.push_back(name); });
    EXPECT_EQ(serverMaySet(c.name), c.applied);
    if (c.applied) {
      EXPECT_NE(g.get(c.name), before);
      EXPECT_TRUE(refused.empty());
    } else {
      EXPECT_EQ(g.get(c.name), before);
      EXPECT_EQ(refused, std::vector<std::string>{c.name});
    }
  }
}

// A launch up to the server-list request, with updating on and one host.
struct ConfigLaunch : LaunchHarness {
  ConfigLaunch() {
    start({{"HOSTS", "http://h1.example/serverlist"}, {"SPLASHIMAGES", ""}});
    advance(kFrame + 0.2 + 1e-6);  // splash over; the request follows one frame later
    advance(kFrame);
  }
};

// A document may move its own request path, as it may move the hosts: the next attempt asks it.
TEST(ServerConfigTest, ADocumentThatMovesItsRequestPathIsAskedThereNext) {
  ConfigLaunch h;
  ASSERT_EQ(h.http.count(), 1u);
  h.http.deliverCompleted(0, 200, "<config><area_list_url>/arealist_moved.xml?_t=1</area_list_url></config>");
  EXPECT_EQ(h.trace.count("refused_setting"), 0u);
  h.advance(kFrame);
  ASSERT_EQ(h.http.count(), 2u) << "a document with neither areas nor resources is retried";
  EXPECT_EQ(h.http.records()[1].url, "http://h1.example/serverlist/arealist_moved.xml?_t=1");
}

TEST(ServerConfigTest, EveryValueTheLauncherSetsForItselfIsOutOfTheServersReach) {
  ConfigLaunch h;
  ASSERT_EQ(h.http.count(), 1u) << "the server-list request is under way";
  int checked = 0;
  for (const auto& [name, value] : h.globals.all()) {
    if (!isUpperName(name) || kServerSettable.count(name)) continue;
    ++checked;
    EXPECT_FALSE(serverMaySet(name)) << name << " is the launcher's own";
  }
  EXPECT_GE(checked, 1) << "DOWNLOAD_PATH at least";
  for (const auto& name : kServerSettable) EXPECT_TRUE(serverMaySet(name)) << name;
}

// Goes beyond the global and looks at the disk: the update that follows the document must write
// where the launcher decided, whatever folder the document names.
TEST(ServerConfigTest, ADocumentNamingAnotherDownloadFolderChangesNeitherWhereFilesGoNorTheGlobal) {
  ConfigLaunch h;
  const std::string dl = h.writable.path() + "1.0.5cached_res/";
  // Lies inside the writable folder of the test but is not created here, so its existence at the
  // end would mean that something had written there.
  const std::string elsewhere = h.writable.path() + "elsewhere/";
  h.network.wifi = true;
  // The answers are registered before the server list is delivered, since that delivery starts the
  // update. A manifest entry reads path@md5_size, so this one names a.png with the md5 text "m"
  // and a size of 1.
  h.http.addRule({"md5zh_TW.zip", FakeHttpReply::completed(200, testing_support::compressedStream("a.png@m_1", 15)),
                  0.05, -1});
  h.http.addRule({"a.png", FakeHttpReply::completed(200, "A"), 0.05, -1});
  // The document carries a valid resource version next to the refused setting, so the update still
  // has a file to fetch and the folder is put to use.
  h.http.deliverCompleted(h.http.count() - 1, 200,
                          "<resources resversion=\"1.0.0.1\" appversion=\"1.0.5\">http://m1</resources>"
                          "<config><download_path>" + elsewhere + "</download_path><forceupgrade>0</forceupgrade>"
                          "</config>");
  // Plenty of time for the manifest and the file, which take 0.05 seconds each once they are asked
  // for.
  h.advance(5);
  EXPECT_EQ(h.globals.text("DOWNLOAD_PATH"), dl);
  EXPECT_EQ(h.globals.text("FORCEUPGRADE"), "0") << "the rest of the document still applies";
  // One record for one refused name; forceupgrade from the same document must not add another.
  ASSERT_EQ(h.trace.of("refused_setting").size(), 1u);
  EXPECT_EQ(h.trace.of("refused_setting")[0]->field("name"), Value("DOWNLOAD_PATH"));
  EXPECT_TRUE(std::filesystem::exists(dl + "a.png"));
  EXPECT_FALSE(std::filesystem::exists(elsewhere));
}

}  // namespace
}  // namespace launcher::launch
