#include <gtest/gtest.h>

#include "support/launch_harness.h"

namespace launcher::launch {
namespace {

using platform::TargetPlatform;
using testing_support::LaunchHarness;

// The search order decides which copy of a file wins, so the whole list is compared. Devices with
// an archive width of 64 search the res64 folders before the common ones, and Windows has one
// additional image folder.
TEST(StartupTest, DownloadFolderAndSearchListPerDevice) {
  struct Case {
    const char* name;
    TargetPlatform platform;
    int longBytes;
    std::vector<std::string> afterDownloadFolder;
  } cases[] = {
      {"iPad, 8-byte long", TargetPlatform::IPad, 8, {"cached_res64/", "res64/", "cached_res/", "res/"}},
      {"iPhone, 8-byte long", TargetPlatform::IPhone, 8, {"cached_res64/", "res64/", "cached_res/", "res/"}},
      {"iPhone, 4-byte long", TargetPlatform::IPhone, 4, {"cached_res/", "res/"}},
      {"Android, 64-bit", TargetPlatform::Android, 8, {"cached_res/", "res/"}},
      {"Windows", TargetPlatform::Windows, 4, {"cached_res//image", "cached_res/", "res/"}},
      {"macOS", TargetPlatform::Mac, 8, {"cached_res/", "res/"}},
      {"Linux", TargetPlatform::Linux, 8, {"cached_res/", "res/"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LaunchHarness h;
    // Platform and long size must be set before start(), which works out the folders from them.
    h.native.target = c.platform;
    h.native.longBytes = c.longBytes;
    h.start({{"AppVersion", "1.0.6"}});
    // The folder is expected to begin with 1.0.5 although AppVersion is given as 1.0.6, so it does
    // not follow that setting.
    const std::string downloadPath = h.writable.path() + "1.0.5cached_res/";
    EXPECT_EQ(h.globals.text("DOWNLOAD_PATH"), downloadPath);
    std::vector<std::string> expected{downloadPath};
    expected.insert(expected.end(), c.afterDownloadFolder.begin(), c.afterDownloadFolder.end());
    EXPECT_EQ(h.files.searchPaths(), expected);
    ASSERT_FALSE(h.logLines.empty());
    EXPECT_EQ(h.logLines.front(), "downloadPath: " + downloadPath + "  pkgPath: res/");
    EXPECT_EQ(h.lua.moduleSearchPath(), std::vector<std::string>{"src/"});
    EXPECT_FALSE(h.files.popupNotify());
    EXPECT_EQ(h.launcher->appModule().archiveWidth, c.platform == TargetPlatform::IPad ||
                                                            (c.platform == TargetPlatform::IPhone && c.longBytes == 8)
                                                        ? 64
                                                        : 32);
  }
}

// The same name is looked up before and after a download without a restart, so an earlier lookup
// must not pin the packaged copy.
TEST(StartupTest, DownloadedFilesHidePackagedOnes) {
  LaunchHarness h;
  h.addPackaged("image/a.png", "packaged");
  h.start();
  EXPECT_EQ(h.files.fullPathForFilename("image/a.png"), h.appRoot.file("res/image/a.png"));
  testing_support::writeText(h.globals.text("DOWNLOAD_PATH") + "image/a.png", "downloaded");
  EXPECT_EQ(*h.files.readFile("image/a.png"), "downloaded");
}

// Once the log is silenced the text is lost there, but the error must still reach the trace with
// its chunk name and line number.
TEST(StartupTest, UncaughtErrorsAreReportedUntilTheSettingsSilenceTheLog) {
  LaunchHarness h;
  h.start();
  // The settings have loaded by now: the reporter writes through the silenced log.
  size_t before = h.logLines.size();
  EXPECT_FALSE(h.lua.runString("error('late')", "=t"));
  EXPECT_EQ(h.logLines.size(), before);
  ASSERT_EQ(h.trace.of("lua_error").size(), 1u);
  EXPECT_EQ(h.trace.of("lua_error")[0]->field("message").toText(), "t:1: late");
}

TEST(StartupTest, ReporterWritesFourItemsWhileTheLogIsOpen) {
  LaunchHarness h;
  // This launcher is never started, so no settings have silenced the log, and installing the
  // reporter is enough to see its full output.
  launch::Launcher launcher(h.services, {});
  launcher.installErrorReporter();
  EXPECT_FALSE(h.lua.runString("local function f() error('boom') end\nf()", "=game"));
  const std::string rule(40, '-');
  ASSERT_EQ(h.logLines.size(), 4u);
  EXPECT_EQ(h.logLines[0], rule);
  EXPECT_EQ(h.logLines[1], "LUA ERROR: game:1: boom\n");
  // An empty message before the trace leaves its line break, as the runtime writes it.
  EXPECT_EQ(h.logLines[2].rfind("\nstack traceback:", 0), 0u) << h.logLines[2];
  EXPECT_NE(h.logLines[2].find("in function 'f'"), std::string::npos) << h.logLines[2];
  EXPECT_EQ(h.logLines[3], rule);
}

}  // namespace
}  // namespace launcher::launch

namespace launcher::launch {
namespace {

// With the height fixed, a 1920 by 1080 frame over a design height of 540 gives 1080 / 540 = 2 for
// both axes. A call without a size must raise a Lua error, which pcall turns into false.
TEST(StartupTest, TheGameClientCanCallTheAutoscaleRuleByItsGlobalName) {
  testing_support::LaunchHarness h;
  h.start({{"SPLASHIMAGES", ""}});
  ASSERT_TRUE(h.lua.runString(R"(
    local sx, sy = CONFIG_SCREEN_AUTOSCALE_CALLBACK(1920, 1080)
    RESULT = string.format("%s %.4f %.4f", CONFIG_SCREEN_AUTOSCALE, sx, sy)
    local ok = pcall(CONFIG_SCREEN_AUTOSCALE_CALLBACK)
    CALL_WITHOUT_SIZE_FAILED = not ok
  )", "=client"));
  // The design size was adapted to the 1920x1080 frame when the scene module loaded.
  EXPECT_EQ(h.globals.text("RESULT"), "FIXED_HEIGHT 2.0000 2.0000");
  EXPECT_EQ(h.globals.get("CALL_WITHOUT_SIZE_FAILED"), platform::Value(true));
}

}  // namespace
}  // namespace launcher::launch
