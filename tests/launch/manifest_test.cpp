#include "launcher/launch/run/manifest.h"

#include <gtest/gtest.h>

#include <climits>
#include <optional>

#include "launcher/launch/run/download_runner.h"
#include "launcher/platform/desktop/desktop_files.h"
#include "support/temp_dir.h"

namespace launcher::launch {
namespace {

using testing_support::readText;
using testing_support::TempDir;
using testing_support::writeText;

// One size piece feeds three uses. Progress takes any finite size and treats bad ones as 0, the
// length check needs an exact whole number, and the time-out is 10 seconds plus the expected
// transfer time.
TEST(ManifestTest, OneSizeRuleForProgressTimeOutAndTheLengthCheck) {
  struct Case {
    std::string piece;
    double progress;
    std::optional<int64_t> exact;
    int timeoutAt1000;  // seconds, at an estimate of 1000 bytes per second
  };
  const std::optional<int64_t> none;
  // At 1000 bytes per second, 1000 bytes give 10 + 1 = 11 seconds, and 1.5 bytes are rounded up to
  // the same 11. A written 0 is an exact size, an empty piece is none. Exact sizes end at 2^53 =
  // 9007199254740992, beyond which doubles skip whole numbers, and time-outs too long for an int
  // stop at INT_MAX.
  const Case cases[] = {
      {"1000", 1000, 1000, 11},
      {"1e3", 1000, 1000, 11},
      {" 1000", 1000, 1000, 11},
      {"1000 ", 1000, 1000, 11},
      {"0x3e8", 1000, 1000, 11},
      {"0", 0, 0, 10},
      {" 0", 0, 0, 10},
      {"1.5", 1.5, none, 11},
      {"-5", 0, none, 10},
      {"", 0, none, 10},
      {"abc", 0, none, 10},
      {"inf", 0, none, 10},
      {"nan", 0, none, 10},
      {"99999999999999999999", 1e20, none, INT_MAX},
      {"9007199254740992", 9007199254740992.0, int64_t{9007199254740992}, INT_MAX},
      {"12345678901234567", 12345678901234567.0, none, INT_MAX},
      {std::string("12\0", 3) + "9", 12, none, 11},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("size piece: \"" + c.piece + "\"");
    const std::string value = "m_" + c.piece;
    EXPECT_EQ(entrySizeOf(value), (EntrySize{c.progress, c.exact}));
    // The added tail makes a third piece, which must change neither the md5 nor the size.
    const ManifestEntry entry = ManifestEntry::of("a.png", value + "_tail");
    EXPECT_EQ(entry.md5, "m");
    EXPECT_EQ(entry.size, c.progress);
    EXPECT_EQ(entry.exactSize, c.exact);
    EXPECT_EQ(fileTimeoutFor(entry.size, 1000), c.timeoutAt1000);
  }
}

// Sets up a packaged folder and a download folder, with the download folder searched first so that
// its list hides the packaged one. The "cache/" folder is deliberately not created here.
class LocalManifestTest : public ::testing::Test {
 protected:
  LocalManifestTest() : files(root.path(), dl.path() + "cache/"), store(files, dl.path() + "cache/") {
    globals.set("DOWNLOAD_PATH", dl.path() + "cache/");
    files.addSearchPath(dl.path() + "cache/");
    files.addSearchPath("res/");
  }
  // The temporary folders are declared first because members are built in this order, and `files`
  // and `store` take their paths from them.
  TempDir root, dl;
  platform::DesktopFiles files;
  platform::Globals globals;
  FileStore store;
};

TEST_F(LocalManifestTest, FallsBackToThePackagedListAndCreatesTheDownloadFolder) {
  // With no list in either place the result is empty, and reading has the side effect of creating
  // the download folder.
  EXPECT_TRUE(readLocalMd5File(store).empty());
  EXPECT_TRUE(std::filesystem::is_directory(dl.file("cache")));

  writeText(root.file("res/md5.txt"), "p@1_1\rq@2_2");
  EXPECT_EQ(readLocalMd5File(store), (Md5Map{{"p", "1_1"}, {"q", "2_2"}}));

  writeText(dl.file("cache/md5.txt"), "");  // an empty local list is a list: everything differs
  EXPECT_TRUE(readLocalMd5File(store).empty());

  // A local list replaces the packaged one entirely; the two are not merged, so "p" and "q" are
  // gone.
  writeText(dl.file("cache/md5.txt"), "d@3_3");
  EXPECT_EQ(readLocalMd5File(store), (Md5Map{{"d", "3_3"}}));
}

TEST_F(LocalManifestTest, WriteReplacesTheWholeFileAndKeepsLocalOnlyEntries) {
  writeText(root.file("res/md5.txt"), "packaged@1_1");
  // The index starts from the packaged list, so the first write carries those entries into the
  // download folder. The second write passes a map without them, and they disappear.
  Md5Map index = readLocalMd5File(store);
  index["new"] = "n_5";
  ASSERT_TRUE(writeLocalMd5File(store, index));
  EXPECT_EQ(parseManifest(readText(dl.file("cache/md5.txt"))), (Md5Map{{"packaged", "1_1"}, {"new", "n_5"}}));

  ASSERT_TRUE(writeLocalMd5File(store, {{"only", "o_1"}}));
  EXPECT_EQ(readText(dl.file("cache/md5.txt")), "only@o_1");
}

// A run's writer appends only to a file it wrote whole itself: a link the last-known-good set
// keeps of the index as the run found it never sees the run's entries, and bytes a failed append
// left after the writer's own are cut off before the next append.
TEST_F(LocalManifestTest, TheRunsWriterAppendsOnlyToAnIndexItWroteWholeAndCompactsIt) {
  const std::string index = dl.file("cache/md5.txt");
  const std::string kept = dl.file("cache/kept-md5.txt");
  writeText(index, "old@o_1");
  std::filesystem::create_hard_link(index, kept);
  LocalIndexWriter writer(store);
  Md5Map map{{"old", "o_1"}, {"a", "a_1"}};
  ASSERT_TRUE(writer.write(map, {"a"}));
  EXPECT_FALSE(writer.appended()) << "the first write of a run is whole";
  EXPECT_EQ(readText(kept), "old@o_1");
  const std::string whole = readText(index);

  map["b"] = "b_1";
  map["a"] = "a_2";
  ASSERT_TRUE(writer.write(map, {"b", "a"}));
  EXPECT_TRUE(writer.appended());
  EXPECT_EQ(readText(index), whole + "\rb@b_1\ra@a_2");
  EXPECT_EQ(parseManifest(readText(index)), map);
  EXPECT_EQ(readText(kept), "old@o_1");

  // A cut line after the writer's bytes, as a failed append leaves it, goes with the next append.
  writeText(index, readText(index) + "\rc@tor");
  map["d"] = "d_1";
  ASSERT_TRUE(writer.write(map, {"d"}));
  EXPECT_EQ(parseManifest(readText(index)), map);

  // A file that is not as the writer left it is written whole.
  std::filesystem::remove(index);
  map["e"] = "e_1";
  ASSERT_TRUE(writer.write(map, {"e"}));
  EXPECT_EQ(parseManifest(readText(index)), map);
  EXPECT_FALSE(writer.appended());

  map["f"] = "f_1";
  ASSERT_TRUE(writer.write(map, {"f"}));
  ASSERT_TRUE(writer.compact(map));
  EXPECT_EQ(readText(index), joinManifest(map));
  EXPECT_EQ(readText(kept), "old@o_1");
}

TEST_F(LocalManifestTest, FailedWriteKeepsThePreviousContent) {
  writeText(dl.file("cache/md5.txt"), "old@1_1");
  // This store points at a folder that nothing has created. Unlike reading, writing does not
  // create it but returns false, and the list in the other folder stays as it was.
  FileStore missing(files, dl.path() + "missing/");
  EXPECT_FALSE(writeLocalMd5File(missing, {{"x", "y"}}));
  EXPECT_EQ(readText(dl.file("cache/md5.txt")), "old@1_1");
}

}  // namespace
}  // namespace launcher::launch
