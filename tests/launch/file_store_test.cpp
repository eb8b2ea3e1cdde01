/*
 * Runs a FileStore on an in-memory disk and checks what it writes, reads, creates and removes
 * below its download folder. Calls pass from the store through the fault-injecting wrapper to the
 * disk. Tests therefore arm failures and count calls on the wrapper, but prepare and inspect
 * contents on the disk itself, which leaves the counts alone. Later tests cover the path rules:
 * where a name lands, which relative paths are accepted, and what can be stored at all.
 */
#include "launcher/launch/run/file_store.h"

#include <gtest/gtest.h>

#include "launcher/platform/fake/faulty_files.h"
#include "launcher/platform/fake/memory_files.h"

namespace launcher::launch {
namespace {

using Op = platform::FaultyFiles::Op;

// The store on an in-memory disk, seen through a wrapper that counts the calls and injects faults.
class FileStoreTest : public ::testing::Test {
 protected:
  // The order of these members matters, because they are initialised from top to bottom: files
  // wraps disk, and store takes both files and dl.
  const std::string dl = "/writable/dl/";
  platform::MemoryFiles disk{"/app/", "/writable/"};
  platform::FaultyFiles files{disk};
  FileStore store{files, dl};
  // Counts attempts that pass through the wrapper. SetUp makes the download folder directly on the
  // disk, so each test starts from zero.
  int creates() const { return files.calls(Op::CreateDirectory); }
  void SetUp() override { disk.makeDirectories(dl); }
};

TEST_F(FileStoreTest, SaveFileCreatesTheMissingFoldersThenOverwritesWithoutTouchingThem) {
  ASSERT_TRUE(store.saveFile("one", "res/ui/a.png"));
  EXPECT_EQ(disk.content(dl + "res/ui/a.png"), "one");
  // One call for res and one for res/ui. The second save finds both in place, so the count stays
  // at 2.
  EXPECT_EQ(creates(), 2);

  ASSERT_TRUE(store.saveFile("two", "res/ui/a.png"));
  EXPECT_EQ(disk.content(dl + "res/ui/a.png"), "two");
  EXPECT_EQ(creates(), 2);
}

TEST_F(FileStoreTest, TheDownloadFolderIsFixedWhenTheStoreIsMade) {
  // The global the game client sees can change (a server configuration once could); the store's
  // folder cannot.
  disk.makeDirectories("/writable/other");
  platform::Globals globals;
  FileStore fixed(files, dl);
  globals.set("DOWNLOAD_PATH", "/writable/other/");
  ASSERT_TRUE(fixed.saveFile("x", "f.txt"));
  ASSERT_TRUE(fixed.saveFileAtomically("y", "g.txt"));
  EXPECT_EQ(disk.content(dl + "f.txt"), "x");
  EXPECT_EQ(disk.content(dl + "g.txt"), "y");
  EXPECT_TRUE(disk.filesBelow("/writable/other/").empty());

  // An empty download folder leaves the store nowhere to write, so both kinds of save return false
  // instead of using the bare name.
  FileStore none(files, "");
  EXPECT_FALSE(none.saveFile("x", "g.txt"));
  EXPECT_FALSE(none.saveFileAtomically("x", "g.txt"));
}

TEST_F(FileStoreTest, SaveFileAtomicallyReplacesAndLeavesNoTempBehind) {
  ASSERT_TRUE(store.saveFileAtomically("old", "a/b.txt"));
  ASSERT_TRUE(store.saveFileAtomically("new", "a/b.txt"));
  EXPECT_EQ(disk.content(dl + "a/b.txt"), "new");
  // The listing is relative to the folder and covers everything below it, so a leftover temporary
  // file under any name would show up as a second entry.
  EXPECT_EQ(disk.filesBelow(dl), (std::vector<std::string>{"a/b.txt"}));
}

TEST_F(FileStoreTest, AFailedAtomicSaveKeepsTheOldContent) {
  ASSERT_TRUE(store.saveFileAtomically("old", "a/b.txt"));
  // Fails the step that puts the new content in place of the old, the last moment at which the
  // target could be damaged.
  files.failNth(Op::Replace, 1);
  EXPECT_FALSE(store.saveFileAtomically("new", "a/b.txt"));
  EXPECT_EQ(disk.content(dl + "a/b.txt"), "old");
  // Two free bytes are one short of the three in "new", so this save fails for lack of room and
  // the target must again be untouched.
  files.setFreeBytes(2);
  EXPECT_FALSE(store.saveFileAtomically("new", "a/b.txt")) << "the disk is full";
  EXPECT_EQ(disk.content(dl + "a/b.txt"), "old");
}

TEST_F(FileStoreTest, AFolderThatCannotBeMadeFailsTheSaveWithoutAWriteElsewhere) {
  // Unlike failNth, this fault stays armed, so both saves below meet it.
  files.failFrom(Op::CreateDirectory);
  EXPECT_FALSE(store.saveFile("x", "new/a.txt"));
  EXPECT_FALSE(store.saveFileAtomically("x", "new/a.txt"));
  // Looks at the whole disk from the root, so a file that had landed in some other folder would be
  // seen too.
  EXPECT_TRUE(disk.filesBelow("/").empty());
}

TEST_F(FileStoreTest, WriteFileFailsWithoutCreatingAnythingWhenTheFolderIsMissing) {
  // writeFile takes a full path and leaves missing parents alone, whereas saveFile takes a name
  // below the download folder and makes them.
  EXPECT_FALSE(store.writeFile(dl + "nofolder/x.txt", "data"));
  EXPECT_FALSE(store.writeFileAtomically(dl + "nofolder/x.txt", "data"));
  EXPECT_FALSE(disk.isDirectoryExist(dl + "nofolder"));
  EXPECT_EQ(creates(), 0);
}

TEST_F(FileStoreTest, WriteFilePassesTheModeThroughAndKeepsBytes) {
  // The length is given because a string built from the bare literal would end at the zero byte
  // and hold just "a".
  const std::string binary("a\0b\r\n", 5);
  ASSERT_TRUE(store.writeFile(dl + "f", binary));
  // The mode "ab" appends in binary, so "z" becomes the sixth byte after the five already there.
  ASSERT_TRUE(store.writeFile(dl + "f", "z", "ab"));
  EXPECT_EQ(disk.content(dl + "f"), binary + "z");
  EXPECT_EQ(store.readFile(dl + "f"), binary + "z");
  EXPECT_EQ(store.readFile(dl + "missing"), std::nullopt);
  // The file still exists, yet a failed read gives nullopt just as a missing file does; callers
  // cannot tell the two apart by the result.
  files.failReadsOf(dl + "f");
  EXPECT_EQ(store.readFile(dl + "f"), std::nullopt);
}

TEST_F(FileStoreTest, ExistsFindsFilesAndFoldersAlsoThroughTheSearchList) {
  disk.put("/app/res/packaged.txt", "p");
  // The search entry is relative to the packaged root, so "packaged.txt" is found as
  // /app/res/packaged.txt.
  files.addSearchPath("res/");
  EXPECT_TRUE(store.exists("packaged.txt"));
  EXPECT_EQ(store.readFile("packaged.txt"), "p");
  EXPECT_TRUE(store.exists("/app/res"));
  EXPECT_TRUE(store.exists("/app/res/"));
  EXPECT_FALSE(store.exists("absent.txt"));
}

TEST_F(FileStoreTest, MkdirOnAnExistingPathTriesNothingAndCreatesNoParents) {
  EXPECT_TRUE(store.mkdir(dl));
  EXPECT_EQ(creates(), 0);
  EXPECT_TRUE(store.mkdir(dl + "new"));
  EXPECT_TRUE(disk.isDirectoryExist(dl + "new"));
  // mkdir makes one level at a time: x is missing, so x/y fails and x is not made on the way.
  EXPECT_FALSE(store.mkdir(dl + "x/y"));
  EXPECT_FALSE(disk.isDirectoryExist(dl + "x"));
}

TEST_F(FileStoreTest, CheckDirOkAcceptsAnEnterableFolderOrCreatesOne) {
  EXPECT_TRUE(store.checkDirOK(dl));
  EXPECT_EQ(creates(), 0);
  EXPECT_TRUE(store.checkDirOK(dl + "made/"));
  EXPECT_TRUE(disk.isDirectoryExist(dl + "made"));
  EXPECT_FALSE(store.checkDirOK(dl + "no/parent/"));
  // A plain file holds the name, so the folder can neither be entered nor created.
  disk.put(dl + "plain", "");
  EXPECT_FALSE(store.checkDirOK(dl + "plain/"));
  disk.lockDirectory(dl + "locked");
  EXPECT_FALSE(store.checkDirOK(dl + "locked/")) << "there, but it cannot be entered";
}

TEST_F(FileStoreTest, CheckPathMakesParentsAndIsTrueEvenWhenOneCannotBeMade) {
  // The parents are whatever comes before the last slash, here a and a/b; c.txt itself is not
  // created.
  EXPECT_TRUE(store.checkPath("a/b/c.txt"));
  EXPECT_TRUE(disk.isDirectoryExist(dl + "a/b"));
  EXPECT_FALSE(disk.isFileExist(dl + "a/b/c.txt"));

  disk.put(dl + "blocked", "file in the way");
  // True is no promise that a save will work. The save below is what reports the blocked folder.
  EXPECT_TRUE(store.checkPath("blocked/sub/c.txt"));
  EXPECT_FALSE(store.saveFile("x", "blocked/sub/c.txt"));
}

TEST_F(FileStoreTest, RmdirRemovesATreeAndIsTrueForMissingPaths) {
  disk.put(dl + "t/a.txt", "a");
  disk.put(dl + "t/sub/b.txt", "b");
  disk.makeDirectories(dl + "t/sub/empty");
  EXPECT_TRUE(store.rmdir(dl + "t/"));
  EXPECT_FALSE(disk.isDirectoryExist(dl + "t"));
  EXPECT_TRUE(disk.isDirectoryExist(dl));
  // A path that is not there already has the wanted end state, so it counts as removed.
  EXPECT_TRUE(store.rmdir(dl + "never/"));
}

TEST_F(FileStoreTest, RmdirLeavesOtherEntriesAndTheirFoldersButRemovesTheRest) {
  disk.put(dl + "t/a.txt", "a");
  disk.put(dl + "t/sub/b.txt", "b");
  disk.putOther(dl + "t/sub/link");  // a link: never followed, never removed
  disk.put(dl + "t/other/c.txt", "c");
  files.failNth(Op::RemoveFile, 2);  // t/other/c.txt: listing order is a.txt, other/, sub/
  std::vector<std::string> logged;
  platform::Log log([&](const std::string& line) { logged.push_back(line); });
  FileStore logging(files, dl, &log);

  // The result stays true although entries remain; the log lines are where the leftovers are
  // reported.
  EXPECT_TRUE(logging.rmdir(dl + "t/"));
  EXPECT_EQ(disk.filesBelow(dl), (std::vector<std::string>{"t/other/c.txt"}));
  // The listing above names no link, so the folder still standing is the sign that its link was
  // kept.
  EXPECT_TRUE(disk.isDirectoryExist(dl + "t/sub"));
  // A folder is tried after its contents, so t/ comes last, and it fails because other/ and sub/
  // are still in it.
  EXPECT_EQ(logged, (std::vector<std::string>{"rmdir failed: " + dl + "t/other/", "rmdir failed: " + dl + "t/sub/",
                                              "rmdir failed: " + dl + "t/"}));
}

TEST_F(FileStoreTest, UnsafePathsAreNeverWritten) {
  disk.makeDirectories(dl + "sub");
  // Hides the fixture's store with one a level deeper, so a name that climbed out of sub/ would
  // still land on this disk and be recorded as a change.
  FileStore store(files, dl + "sub/");
  for (const char* bad : {"../escape.txt", "a/../../escape.txt", "/../escape.txt", "//a/../../escape.txt"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(store.saveFile("x", bad));
    EXPECT_FALSE(store.saveFileAtomically("x", bad));
    // checkPath answers true here as well; the empty change list after the loop shows that it made
    // no folder.
    EXPECT_TRUE(store.checkPath(bad));
  }
  EXPECT_TRUE(files.changes().empty());
}

// The name goes right after the download folder, as the file system then reads it: an absolute
// name, "." and empty segments land below the folder, never outside it.
TEST_F(FileStoreTest, ANameIsSavedWhereTheDownloadFolderFollowedByItLeads) {
  disk.makeDirectories(dl + "sub");
  FileStore store(files, dl + "sub/");
  const std::pair<const char*, const char*> cases[] = {
      {"/abs/name.txt", "abs/name.txt"}, {"//twice.txt", "twice.txt"}, {"a//b.txt", "a/b.txt"},
      {"./c/./d.txt", "c/d.txt"},        {"plain.txt", "plain.txt"},
  };
  for (const auto& [name, lands] : cases) {
    SCOPED_TRACE(std::string("saveFile(x, \"") + name + "\")");
    EXPECT_EQ(belowDownloadFolder(name), lands);
    EXPECT_TRUE(store.saveFile(name, name));
    // The content is the name itself, so a file left by an earlier case cannot satisfy this one.
    EXPECT_EQ(disk.content(dl + "sub/" + lands), std::string(name));
    EXPECT_TRUE(store.saveFileAtomically("again", name));
    EXPECT_EQ(disk.content(dl + "sub/" + lands), std::string("again"));
  }
  // Covers every recorded change, including folders made and files written on the way to the final
  // name.
  for (const auto& change : files.changes())
    EXPECT_NE(change.find(" " + dl + "sub/"), std::string::npos) << change;
}

TEST(SafeRelativePathTest, Table) {
  struct Case {
    std::string path;
    bool safe;
  };
  // This check is stricter than saveFile: "/abs", "a//b" and "./a" forms are refused here although
  // the store can place them. A colon is refused after a single leading letter, as in "c:x", but
  // accepted in "ab:c.png" and "ui/C:x.png". Dots are refused just when they form a whole segment,
  // so "a..b/c.." passes.
  const Case cases[] = {
      {"a.txt", true},           {"res/ui/a.png", true},     {"a..b/c..", true},       {"ab:c.png", true}, 
      {"ui/C:x.png", true},      {".hidden", true},          {"a b/%41#?.png", true},  {"\xe6\x8c\x89.png", true},
      {"", false},               {"/etc/passwd", false},     {"..", false},            {"../a", false},
      {"a/../b", false},         {"a/..", false},            {"a\\b", false},          {"C:/x", false},
      {"c:x", false},            {"C:", false},              {"a/", false},            {std::string("a\0b", 3), false},
      {"./a", false},            {"./md5.txt", false},       {"a/./b", false},         {".", false},
      {"a//b", false},           {"a/b/.", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("path: " + c.path);
    EXPECT_EQ(isSafeRelativePath(c.path), c.safe);
  }
}

TEST_F(FileStoreTest, WhatCanNeverBeStoredIsToldApartFromWhatCan) {
  disk.put(dl + "taken", "a file where a folder must go");
  disk.makeDirectories(dl + "ui/folder.png");
  // The limit applies to each segment and is inclusive: a name of exactly kMaxNameBytes passes,
  // one byte more does not, whether it is a file or a folder.
  const std::string longest(FileStore::kMaxNameBytes, 'n');
  struct Case {
    std::string name, path;
    bool storable;
  };
  // What already stands on the disk matters too. A file at the target is fine because a save
  // replaces it, but a folder there is not, and a file in a parent's place blocks everything below
  // it.
  const Case cases[] = {
      {"plain", "ui/a.png", true},
      {"longest name", "ui/" + longest, true},
      {"name one byte too long", "ui/" + longest + "x", false},
      {"folder name too long", longest + "x/a.png", false},
      {"path too long", std::string(FileStore::kMaxPathBytes, 'p'), false},
      {"a folder at the target", "ui/folder.png", false},
      {"a file where a folder goes", "taken/a.png", false},
      {"a file deeper below it", "taken/b/c.png", false},
      {"an existing file is replaced", "taken", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(store.canEverStore(c.path), c.storable);
  }
  EXPECT_FALSE(FileStore(files, "").canEverStore("ui/a.png"));
}

// An entry's admission is canEverStore's judgement; looking at the folders it makes the missing
// ones of what it admits, and nothing for what it refuses or when the folders are known.
TEST_F(FileStoreTest, AdmissionJudgesOnceAndMakesTheFoldersOfWhatItAdmits) {
  disk.put(dl + "taken", "a file where a folder must go");
  const std::string longest(FileStore::kMaxNameBytes, 'n');
  struct Case {
    std::string name, path, folder;
    FileStore::Folders folders;
    bool admitted, made;
  };
  // The folder column is the one whose existence is checked afterwards. Known means the caller
  // vouches for the folders, so none is made. In the last row the name is refused before any
  // folder is made, so "long" must not be left behind.
  const Case cases[] = {
      {"new folders, looked at", "new/deep/a.png", "new/deep", FileStore::Folders::Look, true, true},
      {"new folders, known", "known/deep/a.png", "known", FileStore::Folders::Known, true, false},
      {"a file where a folder goes", "taken/b/c.png", "taken/b", FileStore::Folders::Look, false, false},
      {"a name too long below a new folder", "long/" + longest + "x", "long", FileStore::Folders::Look, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(store.admit(c.path, c.folders), c.admitted);
    // The repeated call meets the folders the first one made, and must still give the same answer
    // as canEverStore.
    EXPECT_EQ(store.admit(c.path, c.folders), store.canEverStore(c.path, c.folders));
    EXPECT_EQ(disk.isDirectoryExist(dl + c.folder), c.made);
  }
}

}  // namespace
}  // namespace launcher::launch
