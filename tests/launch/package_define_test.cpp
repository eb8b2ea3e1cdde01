/*
 * Checks how loadPackageSettings fills the globals from defaults and supplied texts, and how
 * suppliedValue gives a single text its type. The first two tests load into a fresh Loaded, whose
 * log lines land in a vector and whose clock starts at a set time. One covers a first load, the
 * other what a repeated load must leave alone; the last calls suppliedValue directly, without
 * globals.
 */
#include "launcher/launch/core/package_define.h"

#include <gtest/gtest.h>

namespace launcher::launch {
namespace {

using platform::Value;

struct Loaded {
  // The same number is expected after "_t=" in AREA_LIST_URL below, so the two change together.
  engine::ManualClock clock{1766458800};
  platform::Globals globals;
  std::vector<std::string> lines;
  // The sink captures this, so a Loaded must stay where it was built; lines is declared first and
  // so outlives the log.
  platform::Log log{[this](const std::string& l) { lines.push_back(l); }};
};

TEST(PackageSettingsTest, DefaultsSuppliedValuesAndDerivedSettings) {
  Loaded s;
  loadPackageSettings(s.globals, s.log, s.clock,
                      {{"HOSTS", "http://main.example/serverlist,http://test.example/serverlist"},
                       {"REPORTAPPID", "app-id"},
                       {"USELUASDK", "true"}});
  const platform::Globals& g = s.globals;
  EXPECT_TRUE(g.isOn("packageDefine"));
  EXPECT_TRUE(g.isOn("IS_DOWNLOAD_PACKAGE"));
  EXPECT_FALSE(g.isOn("USEDSDK"));
  EXPECT_EQ(g.text("AppVersion"), "1.0.5");
  EXPECT_EQ(g.text("APPResVersion"), "0.0.0.0");
  EXPECT_EQ(g.text("BundleID"), "com.tz.brenq.larkmoornew3");
  EXPECT_EQ(g.text("FVALUE"), "00000000000");
  EXPECT_EQ(g.text("LOCALETYPE"), "zh_TW");
  EXPECT_EQ(g.text("FORCEUPGRADE"), "1");
  EXPECT_EQ(g.get("LOGLEVEL"), Value(1));
  EXPECT_EQ(g.get("PAYOPEN"), Value(0));
  EXPECT_FALSE(g.isOn("SPLASHVIEW"));
  EXPECT_TRUE(g.get("SDKCONFIG").isTable());
  ASSERT_TRUE(g.get("SPLASHIMAGES").isTable());
  EXPECT_EQ(g.get("SPLASHIMAGES").asTable()->array, std::vector<Value>{Value("splash_larkmoor_android.png")});
  ASSERT_TRUE(g.get("HOSTS").isTable());
  EXPECT_EQ(g.get("HOSTS").asTable()->array.size(), 2u);
  // HOST is the first of the two comma-separated entries supplied as HOSTS.
  EXPECT_EQ(g.text("HOST"), "http://main.example/serverlist");
  EXPECT_EQ(g.text("REPORTAPPID"), "app-id");
  EXPECT_EQ(g.get("USELUASDK"), Value(true));
  EXPECT_EQ(g.text("AREA_LIST_URL"), "/arealist_com.tz.brenq.larkmoornew3_1.0.5.xml?_t=1766458800");
  EXPECT_FALSE(g.has("AREA_LIST"));
  EXPECT_FALSE(g.has("RESOURCE"));
  EXPECT_FALSE(g.has("DOWNLOAD_PATH"));
}

TEST(PackageSettingsTest, SecondLoadChangesNothingAndTheLogStaysSilent) {
  Loaded s;
  // Set before the first load, so the check below covers both loads.
  s.globals.set("DOWNLOAD_PATH", "/w/1.0.5cached_res/");
  s.log.write("before");
  loadPackageSettings(s.globals, s.log, s.clock, {});
  s.log.write("after");
  // Both values now differ from what a load would set; finding "0" and an empty list afterwards
  // shows that neither supplied values nor defaults are applied again.
  s.globals.set("FORCEUPGRADE", "0");
  s.globals.set("SPLASHIMAGES", Value::list(std::vector<std::string>{}));
  loadPackageSettings(s.globals, s.log, s.clock, {{"FORCEUPGRADE", "1"}});
  EXPECT_EQ(s.globals.text("FORCEUPGRADE"), "0");
  EXPECT_TRUE(s.globals.get("SPLASHIMAGES").asTable()->array.empty());
  EXPECT_EQ(s.globals.text("DOWNLOAD_PATH"), "/w/1.0.5cached_res/");
  EXPECT_EQ(s.lines, std::vector<std::string>{"before"});
}

TEST(PackageSettingsTest, SuppliedTextsReadAsTheSettingsFileMeansThem) {
  // Booleans are recognised, "2" stays text, and HOSTS becomes a list even without a comma.
  struct Case {
    std::string name, text;
    Value expected;
  } cases[] = {
      {"USEDSDK", "true", Value(true)},
      {"SPLASHVIEW", "false", Value(false)},
      {"LOGLEVEL", "2", Value("2")},
      {"REPORTURL", "http://r.example/gamereport/client/", Value("http://r.example/gamereport/client/")},
      {"HOSTS", "http://one", Value::list(std::vector<std::string>{"http://one"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + "=" + c.text);
    Value v = suppliedValue(c.name, c.text);
    if (c.expected.isTable()) {
      // Stops here on a non-table, before asTable() is dereferenced.
      ASSERT_TRUE(v.isTable());
      EXPECT_EQ(v.asTable()->array, c.expected.asTable()->array);
    } else {
      EXPECT_EQ(v, c.expected);
    }
  }
}

}  // namespace
}  // namespace launcher::launch
