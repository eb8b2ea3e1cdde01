// Temp files that a killed atomic write left in the download folder are removed when a run
// compares manifests; nothing else there is touched.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "launcher/launch/run/file_store.h"
#include "launcher/launch/run/updater.h"
#include "launcher/platform/desktop/desktop_files.h"
#include "launcher/platform/fake/memory_files.h"
#include "launcher/platform/temp_name.h"
#include "updater_harness.h"

namespace launcher::launch {
namespace {

using testing::deflated;
using testing_support::TempDir;
using testing_support::writeText;
namespace fs = std::filesystem;

std::vector<std::string> filesBelow(const std::string& root) {
  std::vector<std::string> out;
  for (auto& e : fs::recursive_directory_iterator(root))
    if (!e.is_directory()) out.push_back(fs::relative(e.path(), root).generic_string());
  std::sort(out.begin(), out.end());
  return out;
}

// The walk itself, on an in-memory download folder.
class TempWalkTest : public ::testing::Test {
 protected:
  TempWalkTest() { disk.makeDirectories(dl); }
  const std::string dl = "/writable/dl/";
  platform::MemoryFiles disk{"/app/", "/writable/"};
  FileStore store{disk, dl};
};

TEST_F(TempWalkTest, OnlyLeftoverTempFilesGoAndNamesTheIndexListsStay) {
  const std::vector<std::string> leftovers = {".a.png.part123", "ui/.b.lua.part9", "ui/deep/er/.c.txt.part18446744073709551615",
                                              ".md5.txt.part42", "ui/.gone.bin.resume", "ui/.gone.bin.resume.tag"};
  const std::vector<std::string> kept = {"a.png", "ui/b.lua", ".a.png.part", "a.png.part123", ".hidden", "ui/.b.lua.tmp", "ui/.b.lua.tmp9",
                                         ".x.part1x", "ui/.listed.part7", "a.resume", ".resume", "x.resume.tag",
                                         "ui/.big.bin.resume"};
  for (const auto& p : leftovers) disk.put(dl + p, "torn");
  for (const auto& p : kept) disk.put(dl + p, "mine");
  disk.makeDirectories(dl + ".d.part5");  // a folder, not a file
  disk.put(dl + "md5.txt", "ui/.listed.part7@m_1");
  const int removed =
      store.removeLeftoverTempFiles([](const std::string& relative) {
        return relative == "ui/.listed.part7" || relative == "ui/.big.bin.resume";
      });
  EXPECT_EQ(removed, static_cast<int>(leftovers.size()));
  for (const auto& p : leftovers) EXPECT_FALSE(disk.isFileExist(dl + p)) << p;
  for (const auto& p : kept) EXPECT_TRUE(disk.isFileExist(dl + p)) << p;
  EXPECT_TRUE(disk.isDirectoryExist(dl + ".d.part5"));
}

TEST_F(TempWalkTest, TheWalkFollowsNoLinkAndStopsAtItsDepth) {
  disk.putOther(dl + "linked");        // a link to a folder elsewhere
  disk.putOther(dl + ".y.png.part2");  // a link with a temp name
  std::string deep, shallow;
  for (int i = 0; i < FileStore::kMaxTempScanDepth + 2; ++i) {
    deep += "d/";
    if (i == 3) shallow = deep;
  }
  disk.put(dl + deep + ".z.part1", "beyond the bound");
  disk.put(dl + shallow + ".z.part1", "within it");
  EXPECT_EQ(store.removeLeftoverTempFiles(nullptr), 1);
  EXPECT_EQ(disk.listDirectory(dl).size(), 3u) << "both links stay";
  EXPECT_TRUE(disk.isFileExist(dl + deep + ".z.part1"));
  EXPECT_FALSE(disk.isFileExist(dl + shallow + ".z.part1"));
}

// The listing the walk relies on: the desktop implementation reports a link as neither a file nor
// a folder, so the walk neither follows nor removes it.
TEST(TempCleanupTest, DesktopListingsReportLinksAsOther) {
  TempDir dl, outside;
  writeText(outside.file(".x.png.part1"), "not ours to remove");
  ASSERT_EQ(::symlink(outside.path().c_str(), dl.file("linked").c_str()), 0);
  ASSERT_EQ(::symlink(outside.file(".x.png.part1").c_str(), dl.file(".y.png.part2").c_str()), 0);
  platform::DesktopFiles files(dl.path(), dl.path());
  EXPECT_EQ(FileStore(files, dl.path()).removeLeftoverTempFiles(nullptr), 0);
  EXPECT_TRUE(fs::exists(outside.file(".x.png.part1")));
  EXPECT_TRUE(fs::is_symlink(dl.file(".y.png.part2")));
}

TEST(TempCleanupTest, EachComparisonRemovesWhatAKilledWriteLeft) {
  testing::World world;
  LoopUpdaterHooks hooks(world.services);
  Updater up(world.services, world.store, hooks);
  world.setResource("1.0.0.1", "http://m1");
  // What a write killed between creating its temp and renaming it leaves: a real temp name.
  const std::string torn = platform::tempPathBeside(world.dl.file("script/main.lua"));
  writeText(torn, "half a scr");
  writeText(world.dl.file("script/main.lua"), "whole");
  writeText(world.dl.file("md5.txt"), "script/main.lua@m_5");
  up.update(nullptr);
  ASSERT_TRUE(world.http.deliverCompleted(0, 200, deflated("script/main.lua@m_5")));
  EXPECT_EQ(filesBelow(world.dl.path()), (std::vector<std::string>{"md5.txt", "script/main.lua"}));

  writeText(torn, "again");
  up.updateSecond(nullptr);
  ASSERT_TRUE(world.http.deliverCompleted(1, 200, deflated("")));
  EXPECT_FALSE(fs::exists(torn));
}

}  // namespace
}  // namespace launcher::launch
