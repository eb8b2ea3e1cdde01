#include "launch/file_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "platform/desktop/desktop_files.h"
#include "support/temp_dir.h"

namespace launch {
namespace {

using testing_support::readText;
using testing_support::TempDir;
using testing_support::writeText;
namespace fs = std::filesystem;

// Real files, with folder creations counted so a test can tell that nothing was attempted.
class CountingFiles : public platform::DesktopFiles {
 public:
  using DesktopFiles::DesktopFiles;
  bool createDirectory(const std::string& path) override {
    ++creates;
    return DesktopFiles::createDirectory(path);
  }
  int creates = 0;
};

class FileStoreTest : public ::testing::Test {
 protected:
  FileStoreTest() : files(root.path(), dl.path()), store(files, globals) {
    globals.set("DOWNLOAD_PATH", dl.path());
  }
  TempDir root;  // packaged resources
  TempDir dl;    // download folder
  CountingFiles files;
  platform::Globals globals;
  FileStore store;
};

TEST_F(FileStoreTest, SaveFileCreatesTheMissingFoldersThenOverwritesWithoutTouchingThem) {
  ASSERT_TRUE(store.saveFile("one", "res/ui/a.png"));
  EXPECT_EQ(readText(dl.file("res/ui/a.png")), "one");
  EXPECT_EQ(files.creates, 2);

  ASSERT_TRUE(store.saveFile("two", "res/ui/a.png"));
  EXPECT_EQ(readText(dl.file("res/ui/a.png")), "two");
  EXPECT_EQ(files.creates, 2);
}

TEST_F(FileStoreTest, SaveFileReadsTheDownloadFolderAtCallTime) {
  TempDir other;
  globals.set("DOWNLOAD_PATH", other.path());
  ASSERT_TRUE(store.saveFile("x", "f.txt"));
  EXPECT_TRUE(fs::exists(other.file("f.txt")));
  EXPECT_FALSE(fs::exists(dl.file("f.txt")));

  globals.set("DOWNLOAD_PATH", platform::Value());
  EXPECT_FALSE(store.saveFile("x", "g.txt"));
}

TEST_F(FileStoreTest, SaveFileAtomicallyReplacesAndLeavesNoTempBehind) {
  ASSERT_TRUE(store.saveFileAtomically("old", "a/b.txt"));
  ASSERT_TRUE(store.saveFileAtomically("new", "a/b.txt"));
  EXPECT_EQ(readText(dl.file("a/b.txt")), "new");
  int entries = 0;
  for (auto& e : fs::directory_iterator(dl.file("a"))) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1);
}

TEST_F(FileStoreTest, WriteFileFailsWithoutCreatingAnythingWhenTheFolderIsMissing) {
  EXPECT_FALSE(store.writeFile(dl.file("nofolder/x.txt"), "data"));
  EXPECT_FALSE(fs::exists(dl.file("nofolder")));
  EXPECT_FALSE(store.writeFileAtomically(dl.file("nofolder/x.txt"), "data"));
  EXPECT_FALSE(fs::exists(dl.file("nofolder")));
}

TEST_F(FileStoreTest, WriteFilePassesTheModeThroughAndKeepsBytes) {
  const std::string binary("a\0b\r\n", 5);
  ASSERT_TRUE(store.writeFile(dl.file("f"), binary));
  ASSERT_TRUE(store.writeFile(dl.file("f"), "z", "ab"));
  EXPECT_EQ(readText(dl.file("f")), binary + "z");
  EXPECT_EQ(store.readFile(dl.file("f")), binary + "z");
  EXPECT_EQ(store.readFile(dl.file("missing")), std::nullopt);
}

TEST_F(FileStoreTest, ExistsFindsFilesAndFoldersAlsoThroughTheSearchList) {
  writeText(root.file("res/packaged.txt"), "p");
  files.addSearchPath("res/");
  EXPECT_TRUE(store.exists("packaged.txt"));
  EXPECT_EQ(store.readFile("packaged.txt"), "p");
  EXPECT_TRUE(store.exists(root.file("res")));
  EXPECT_TRUE(store.exists(root.file("res/")));
  EXPECT_FALSE(store.exists("absent.txt"));
}

TEST_F(FileStoreTest, MkdirOnAnExistingPathTriesNothingAndCreatesNoParents) {
  EXPECT_TRUE(store.mkdir(dl.path()));
  EXPECT_EQ(files.creates, 0);
  EXPECT_TRUE(store.mkdir(dl.file("new")));
  EXPECT_TRUE(fs::is_directory(dl.file("new")));
  EXPECT_FALSE(store.mkdir(dl.file("x/y")));
  EXPECT_FALSE(fs::exists(dl.file("x")));
}

TEST_F(FileStoreTest, CheckDirOkAcceptsAnEnterableFolderOrCreatesOne) {
  EXPECT_TRUE(store.checkDirOK(dl.path()));
  EXPECT_EQ(files.creates, 0);
  EXPECT_TRUE(store.checkDirOK(dl.file("made/")));
  EXPECT_TRUE(fs::is_directory(dl.file("made")));
  EXPECT_FALSE(store.checkDirOK(dl.file("no/parent/")));
  writeText(dl.file("plain"), "");
  EXPECT_FALSE(store.checkDirOK(dl.file("plain/")));
}

TEST_F(FileStoreTest, CheckPathMakesParentsAndIsTrueEvenWhenOneCannotBeMade) {
  EXPECT_TRUE(store.checkPath("a/b/c.txt"));
  EXPECT_TRUE(fs::is_directory(dl.file("a/b")));
  EXPECT_FALSE(fs::exists(dl.file("a/b/c.txt")));

  writeText(dl.file("blocked"), "file in the way");
  EXPECT_TRUE(store.checkPath("blocked/sub/c.txt"));
  EXPECT_FALSE(store.saveFile("x", "blocked/sub/c.txt"));
}

TEST_F(FileStoreTest, RmdirRemovesATreeAndIsTrueForMissingPaths) {
  writeText(dl.file("t/a.txt"), "a");
  writeText(dl.file("t/sub/b.txt"), "b");
  fs::create_directories(dl.file("t/sub/empty"));
  EXPECT_TRUE(store.rmdir(dl.file("t/")));
  EXPECT_FALSE(fs::exists(dl.file("t")));
  EXPECT_TRUE(store.rmdir(dl.file("never/")));
}

TEST_F(FileStoreTest, RmdirLeavesOtherEntriesAndTheirFoldersButRemovesTheRest) {
  TempDir outside;
  writeText(outside.file("keep.txt"), "keep");
  writeText(dl.file("t/a.txt"), "a");
  writeText(dl.file("t/sub/b.txt"), "b");
  ASSERT_EQ(::symlink(outside.path().c_str(), dl.file("t/sub/link").c_str()), 0);
  std::vector<std::string> logged;
  platform::Log log([&](const std::string& line) { logged.push_back(line); });
  FileStore logging(files, globals, &log);

  EXPECT_TRUE(logging.rmdir(dl.file("t/")));
  EXPECT_FALSE(fs::exists(dl.file("t/a.txt")));
  EXPECT_FALSE(fs::exists(dl.file("t/sub/b.txt")));
  EXPECT_TRUE(fs::is_symlink(dl.file("t/sub/link")));
  EXPECT_EQ(readText(outside.file("keep.txt")), "keep");  // the link was not followed
  EXPECT_EQ(logged.size(), 2u);                          // sub/ and t/ stayed
}

TEST_F(FileStoreTest, UnsafePathsAreNeverWritten) {
  fs::create_directories(dl.file("sub"));
  globals.set("DOWNLOAD_PATH", dl.file("sub/"));
  for (const char* bad : {"../escape.txt", "a/../../escape.txt", "/tmp/escape.txt"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(store.saveFile("x", bad));
    EXPECT_FALSE(store.saveFileAtomically("x", bad));
    EXPECT_TRUE(store.checkPath(bad));
  }
  EXPECT_FALSE(fs::exists(dl.file("escape.txt")));
  EXPECT_EQ(files.creates, 0);
}

TEST(SafeRelativePathTest, Table) {
  struct Case {
    std::string path;
    bool safe;
  };
  const Case cases[] = {
      {"a.txt", true},           {"res/ui/a.png", true},     {"a..b/c..", true},       {"./a", true},
      {"", false},               {"/etc/passwd", false},     {"..", false},            {"../a", false},
      {"a/../b", false},         {"a/..", false},            {"a\\b", false},          {"C:/x", false},
      {"c:x", false},            {"a/", false},              {std::string("a\0b", 3), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("path: " + c.path);
    EXPECT_EQ(isSafeRelativePath(c.path), c.safe);
  }
}

}  // namespace
}  // namespace launch
