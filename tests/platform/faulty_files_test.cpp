/*
 * Checks a Files wrapper that passes calls on to another Files and injects faults chosen by
 * operation and call number, by path, or by a budget of free bytes. The tests act through the
 * wrapper and then look at the wrapped in-memory disk directly, to see what really reached it.
 * Faults stay armed until they are spent or heal() is called, and the wrapper's counters and
 * change list record failed attempts as well.
 */
#include "launcher/platform/fake/faulty_files.h"

#include <gtest/gtest.h>

#include "launcher/platform/fake/memory_files.h"

namespace launcher::platform {
namespace {

using Op = FaultyFiles::Op;

class FaultyFilesTest : public ::testing::Test {
 protected:
  // The disk is declared first because the wrapper is built on it and keeps using it.
  MemoryFiles disk{"/app/", "/w/"};
  FaultyFiles files{disk};
};

TEST_F(FaultyFilesTest, TheNthWriteFailsAndNothingElse) {
  // Calls are numbered from 1 and the fault strikes once: write 2 fails, write 3 goes through.
  files.failNth(Op::Write, 2);
  EXPECT_TRUE(files.writeFile("/w/1", "a", "wb"));
  EXPECT_FALSE(files.writeFile("/w/2", "b", "wb"));
  EXPECT_TRUE(files.writeFile("/w/3", "c", "wb"));
  EXPECT_EQ(disk.filesBelow("/w"), (std::vector<std::string>{"1", "3"})) << "the failed write created nothing";
  EXPECT_TRUE(files.replaceFileAtomically("/w/2", "b")) << "other operations are counted apart";
  // The failed write is counted too, so three attempts give 3 although only two files exist.
  EXPECT_EQ(files.calls(Op::Write), 3);
  EXPECT_EQ(files.calls(Op::Replace), 1);
}

TEST_F(FaultyFilesTest, AFailingRenameKeepsTheOldContentUntilHealed) {
  disk.put("/w/md5.txt", "old");
  files.failFrom(Op::Replace);
  EXPECT_FALSE(files.replaceFileAtomically("/w/md5.txt", "new"));
  EXPECT_FALSE(files.replaceFileAtomically("/w/md5.txt", "newer"));
  EXPECT_EQ(disk.content("/w/md5.txt"), "old");
  files.heal();
  EXPECT_TRUE(files.replaceFileAtomically("/w/md5.txt", "new"));
  EXPECT_EQ(disk.content("/w/md5.txt"), "new");
  // Two refused replaces and the one after heal() give three entries: the list holds attempts, not
  // successes.
  EXPECT_EQ(files.changes(), (std::vector<std::string>{"replace /w/md5.txt", "replace /w/md5.txt", "replace /w/md5.txt"}));
}

TEST_F(FaultyFilesTest, AFullDiskTearsPlainWritesAndRefusesAtomicOnes) {
  disk.put("/w/keep", "kept");
  // The budget runs 5 - 3 = 2 after "abc". "longer" needs 6, so it is refused whole and costs
  // nothing, and "defgh" then gets the last two bytes, "de". With 0 left even one byte is refused,
  // although it would replace a longer file.
  files.setFreeBytes(5);
  EXPECT_TRUE(files.writeFile("/w/a", "abc", "wb"));
  EXPECT_FALSE(files.replaceFileAtomically("/w/keep", "longer")) << "3 bytes left";
  EXPECT_EQ(disk.content("/w/keep"), "kept");
  EXPECT_TRUE(files.writeFile("/w/b", "defgh", "wb")) << "the error shows only later";
  EXPECT_EQ(disk.content("/w/b"), "de") << "a torn file";
  EXPECT_FALSE(files.replaceFileAtomically("/w/keep", "x"));
}

TEST_F(FaultyFilesTest, FolderAndRemovalFaultsAndUnreadableFiles) {
  disk.put("/w/d/f", "content");
  files.failFrom(Op::CreateDirectory);
  files.failNth(Op::RemoveFile, 1);
  files.failReadsOf("/w/d/f");
  EXPECT_FALSE(files.createDirectory("/w/new"));
  EXPECT_FALSE(disk.isDirectoryExist("/w/new"));
  EXPECT_FALSE(files.removeFile("/w/d/f"));
  EXPECT_TRUE(files.isFileExist("/w/d/f"));
  EXPECT_EQ(files.readFile("/w/d/f"), std::nullopt) << "there but not readable";
  // This lifts the folder fault and the path fault together. The removal fault was already spent
  // by its first call.
  files.heal();
  EXPECT_EQ(files.readFile("/w/d/f"), "content");
  EXPECT_TRUE(files.removeFile("/w/d/f"));
  EXPECT_TRUE(files.removeDirectory("/w/d"));
  EXPECT_EQ(files.calls(Op::CreateDirectory), 1);
  // The refused read and the one after heal() make 2, so the isFileExist call between them is not
  // counted as a read.
  EXPECT_EQ(files.calls(Op::Read), 2);
}

TEST_F(FaultyFilesTest, AMappedFileIsAReadItsFaultsApplyTo) {
  disk.put("/w/base", "bytes");
  files.failNth(Op::Read, 1);
  EXPECT_EQ(files.mapFile("/w/base"), nullptr) << "the injected read fault";
  // The first mapFile used up the fault on read 1, so this second call reaches the disk.
  ASSERT_NE(files.mapFile("/w/base"), nullptr);
  EXPECT_EQ(files.mapFile("/w/base")->bytes(), "bytes");
  files.failReadsOf("/w/base");
  EXPECT_EQ(files.mapFile("/w/base"), nullptr) << "there but not readable";
}

}  // namespace
}  // namespace launcher::platform
