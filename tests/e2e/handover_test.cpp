// The hand-over after a real launch: script archives that arrived with an update are the ones the
// game starts from, and a 64-bit iPhone asks for its own scripts and archives.

#include "e2e/e2e_fixture.h"
#include "support/launch_harness.h"

namespace mirror = launcher::mirror;
namespace testing_support = launcher::testing_support;

namespace e2e {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A game script archive `folder` + `name` whose client is `source`; its bytes.
std::string clientArchive(const std::string& folder, const std::string& name, const std::string& source) {
  const std::string path = folder + name;
  fs::create_directories(folder);
  testing_support::writeZip(path, {{"script/GameClient.lua", source}});
  return readWhole(path);
}

// A game script archive whose client prints `greeting` and the resource version, then ends.
std::string gameArchive(const std::string& folder, const std::string& name, const std::string& greeting) {
  return clientArchive(folder, name,
                       "return { start = function()\n"
                       "  io.stdout:write('" + greeting + " ', tostring(APPResVersion), '\\n')\n"
                       "  update:exit()\n"
                       "end }\n");
}

class HandoverTest : public E2eTest {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(serveWithNginx()); }
};

TEST_F(HandoverTest, ADownloadedGameArchiveIsTheOneThatStarts) {
  Tree tree = sampleTree(21);
  tree["game.zip"] = gameArchive(work_.path() + "zips/", "game.zip", "hot-updated client");
  const mirror::PublishResult p = publish(Release("1.0.0.9", tree));

  LaunchResult r = launch();
  ASSERT_EQ(r.exitCode, 0) << r.describe();
  ASSERT_TRUE(r.handedOver()) << r.describe();
  EXPECT_EQ(r.trace.named("handover")[0]["archives"],
            json::array({std::string(TEST_STAGE_DIR) + "/app/res/framework.zip", downloadFolder() + "game.zip"}));
  EXPECT_THAT(r.out, HasSubstr("hot-updated client 1.0.5_1.0.0.9"));
  EXPECT_TRUE(r.trace.named("lua_error").empty()) << r.describe();
  expectInstalled(tree);
  expectIndex(indexOf(p.main));
}

TEST_F(HandoverTest, AGameClientsScriptErrorIsPrintedWithItsTracebackAndEndsAHeadlessRun) {
  Tree tree = sampleTree(22);
  tree["game.zip"] = clientArchive(work_.path() + "zips/", "game.zip",
                                   "local function look(t) return t.name end\n"
                                   "return { start = function()\n"
                                   "  look(nil)\n"
                                   "end }\n");
  publish(Release("1.0.0.9", tree));

  LaunchResult r = launch({}, 20);
  EXPECT_FALSE(r.timedOut) << r.describe();
  EXPECT_EQ(r.exitCode, 5) << r.describe();
  ASSERT_TRUE(r.trace.has("end")) << r.describe();
  EXPECT_EQ(r.trace.named("end").back().value("reason", ""), "script error");
  EXPECT_THAT(r.err, HasSubstr("game client script error"));
  EXPECT_THAT(r.err, HasSubstr("attempt to index local 't'"));
  EXPECT_THAT(r.err, HasSubstr("stack traceback:"));
  EXPECT_THAT(r.err, HasSubstr("in function 'look'")) << "the traceback names where it happened";
}

TEST_F(HandoverTest, TheGameClientRestartsTheLauncherFromTheDownloadedArchive) {
  const std::string zips = work_.path() + "zips/";
  fs::create_directories(zips);
  testing_support::writeZip(zips + "game.zip", {{"script/GameClient.lua",
                                                 "return { start = function()\n"
                                                 "  if not SELF_UPDATED then\n"
                                                 "    SELF_UPDATED = true\n"
                                                 "    update:updateSelf(DOWNLOAD_PATH .. 'game.zip')\n"
                                                 "  else\n"
                                                 "    io.stdout:write('restarted client ', tostring(APPResVersion), '\\n')\n"
                                                 "    update:exit()\n"
                                                 "  end\n"
                                                 "end }\n"}});
  Tree tree = sampleTree(23);
  tree["game.zip"] = readWhole(zips + "game.zip");
  publish(Release("1.0.0.9", tree));

  LaunchResult r = launch();
  ASSERT_EQ(r.exitCode, 0) << r.describe();
  // The restarted launcher asks for the server configuration again; the version is current now,
  // so it hands over at once.
  EXPECT_EQ(r.trace.named("handover").size(), 2u) << r.describe();
  EXPECT_EQ(r.trace.named("gamestart").size(), 2u);
  EXPECT_EQ(r.trace.gets("/arealist_").size(), 2u);
  EXPECT_EQ(r.trace.gets("md5").size(), 1u);
  EXPECT_EQ(fetchedFiles(r.trace, "1.0.0.9"), pathsOf(tree));
  EXPECT_THAT(r.out, HasSubstr("restarted client 1.0.5_1.0.0.9"));
  EXPECT_TRUE(r.trace.named("lua_error").empty()) << r.describe();
  expectInstalled(tree);
}

TEST_F(HandoverTest, A64BitIPhoneFetchesItsScriptsAndStartsFromItsArchives) {
  // The packaged app with the 64-bit archives an iPhone build ships; its 64-bit game client is
  // told apart from the common one by what it prints.
  const std::string app = work_.path() + "app/";
  fs::copy(TEST_STAGE_DIR "/app", app, fs::copy_options::recursive);
  fs::copy_file(app + "res/framework.zip", app + "res/framework64.zip", fs::copy_options::overwrite_existing);
  gameArchive(app + "res/", "game64.zip", "64-bit client");

  Tree tree = {{"script/ui/panel.lua", "return 32"}, {"script64/ui/panel.lua", "return 64"},
               {"image/zh-TW/logo.png", randomBytes(4000, 22)}};
  publish(Release("1.0.0.9", tree));

  LaunchResult r = launch({"--app-root", app, "--platform", "iphone", "--native-long-bytes", "8"});
  ASSERT_EQ(r.exitCode, 0) << r.describe();
  ASSERT_TRUE(r.handedOver()) << r.describe();
  // Every "script" of a download URL becomes "script64"; the file is stored under its manifest path.
  const std::string v = mirrorUrl() + "/1.0.0.9/";
  std::vector<std::string> files = r.trace.gets(v);
  files.erase(files.begin());  // the manifest
  std::sort(files.begin(), files.end());
  EXPECT_THAT(files, ElementsAre(v + "image/zh-TW/logo.png", v + "script64/ui/panel.lua", v + "script6464/ui/panel.lua"));
  EXPECT_EQ(readWhole(downloadFolder() + "script/ui/panel.lua"), "return 64");
  EXPECT_FALSE(fs::exists(downloadFolder() + "script64/ui/panel.lua")) << "answered 404: left out";
  EXPECT_EQ(r.trace.named("handover")[0]["archives"],
            json::array({app + "res/framework64.zip", app + "res/game64.zip"}));
  EXPECT_THAT(r.out, HasSubstr("64-bit client 1.0.5_1.0.0.9"));
}

}  // namespace
}  // namespace e2e
