/*
 * Checks the file helpers offered to the game client against real files in a temporary folder:
 * reading, replacing, removing, checksums, and the file and folder checks. The fixture pins
 * relative paths to the work folder and collects log lines in lines_, and make() builds a FileUtil
 * for a chosen platform name over that shared state. Several tests run a table of cases in order,
 * and a case may depend on what an earlier one left behind.
 */
#include "launcher/clientutil/file_util.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "launcher/platform/desktop/desktop_files.h"
#include "support/temp_dir.h"

namespace launcher::clientutil {
namespace {

using testing_support::readText;
using testing_support::TempDir;
using testing_support::writeText;
using Lines = std::vector<std::string>;

// Real files, with the working folder pinned to a test folder so relative paths land there.
class PinnedFolderFiles : public platform::DesktopFiles {
 public:
  PinnedFolderFiles(const std::string& appRoot, std::string cwd)
      : DesktopFiles(appRoot, appRoot), cwd_(std::move(cwd)) {}
  std::string currentDirectory() const override { return cwd_; }

 private:
  std::string cwd_;
};

class FileUtilTest : public ::testing::Test {
 protected:
  FileUtil make(std::string platformName = "android") {
    return FileUtil(files_, [platformName] { return platformName; }, log_);
  }
  bool exists(const std::string& rel) const { return std::filesystem::exists(dir_.file(rel)); }

  TempDir dir_;
  PinnedFolderFiles files_{dir_.file("app"), dir_.path() + "work"};
  Lines lines_;
  platform::Log log_{[this](const std::string& line) { lines_.push_back(line); }};

  void SetUp() override { std::filesystem::create_directories(dir_.file("work")); }
};

TEST_F(FileUtilTest, ReadFileGivesRawBytesOrNothing) {
  // The length is given because the literal holds a NUL. The CR LF pair would expose text-mode
  // translation, and the NUL a reader that stops at it.
  const std::string binary("a\r\nb\0\xff", 6);
  writeText(dir_.file("work/bin.dat"), binary);
  writeText(dir_.file("work/empty.txt"), "");
  writeText(dir_.file("only/in/search.txt"), "found by search");
  // Makes search.txt findable through the search list, so its empty result below proves that the
  // list was not asked.
  files_.addSearchPath(dir_.file("only/in"));
  FileUtil util = make();

  // The optional keeps two outcomes apart: an empty file gives "", while a missing file, a folder
  // or an empty path gives nothing.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {dir_.file("work/bin.dat"), binary},
      {"bin.dat", binary},                 // relative to the working folder
      {"empty.txt", ""},
      {"missing.txt", std::nullopt},
      {"search.txt", std::nullopt},         // the search list is never consulted
      {dir_.file("work"), std::nullopt},    // a folder
      {"", std::nullopt},
  };
  for (const auto& [path, want] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(util.readFile(path), want);
  }
}

TEST_F(FileUtilTest, WriteFileReplacesTheWholeContentAndIsSilentOnFailure) {
  FileUtil util = make();
  writeText(dir_.file("work/save.txt"), "a much longer old content");
  // The new content is shorter than the old one, so a tail of old text would show if the file were
  // not cut. The count of 4 includes the NUL.
  util.writeFile("save.txt", std::string("new\0", 4));
  EXPECT_EQ(readText(dir_.file("work/save.txt")), std::string("new\0", 4));

  util.writeFile(dir_.file("work/fresh.txt"), "x");
  EXPECT_EQ(readText(dir_.file("work/fresh.txt")), "x");

  util.writeFile("no/such/folder/f.txt", "x");
  EXPECT_FALSE(exists("work/no"));
  // save.txt and fresh.txt make two; a leftover temporary file would raise the count.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.file("work")), {}), 2);  // no temp left
}

TEST_F(FileUtilTest, RemoveFileDeletesExceptOnWindowsWhereItEmptiesTheFile) {
  struct Case {
    std::string platformName;
    bool existedBefore;
    bool existsAfter;
  };
  const Case cases[] = {
      {"android", true, false}, {"ios", true, false}, {"mac", true, false},
      {"windows", true, true},  {"android", false, false},
      {"windows", false, true},  // emptied, so a missing file appears empty
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.platformName + (c.existedBefore ? " existing" : " missing"));
    // Earlier cases may leave the file behind, as the windows ones do, so the start state is set
    // anew each time.
    std::filesystem::remove(dir_.file("work/f.txt"));
    if (c.existedBefore) writeText(dir_.file("work/f.txt"), "content");
    make(c.platformName).removeFile("f.txt");
    ASSERT_EQ(exists("work/f.txt"), c.existsAfter);
    if (c.existsAfter) {
      EXPECT_EQ(readText(dir_.file("work/f.txt")), "");
    }
  }
  make().removeFile("no/such/folder/f.txt");  // silent
}

TEST_F(FileUtilTest, ChecksumIsTheMd5OfTheUpperCaseHexText) {
  EXPECT_EQ(md5OfHexText(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(md5OfHexText("AB"), "0777acff7c9ab34562699e4e1d05affb");  // md5("4142"), not md5("AB")
  EXPECT_EQ(md5OfHexText(std::string("\0\xff\n\xe4\xbd\xa0", 6)), "9f83dce52b36044f0cff3d339bba8d4c");
  // Longer than one chunk of the hex encoding, with every byte value.
  EXPECT_EQ(md5OfHexText(std::string(40000, 'A')), "b87fa01eab6185dbe58e04dc408be9f5");
  std::string everyByte;
  // 51,200 bytes, with each value 200 times, become 102,400 hex digits.
  for (int i = 0; i < 256 * 200; ++i) everyByte += static_cast<char>(i % 256);
  EXPECT_EQ(md5OfHexText(everyByte), "1da8d9a70612269b70e6fca22da0a3d6");
}

TEST_F(FileUtilTest, CheckFileTable) {
  writeText(dir_.file("work/ab.txt"), "AB");
  writeText(dir_.file("work/empty.txt"), "");
  struct Case {
    std::string path;
    // Absent means that existing is enough; an empty code is still compared, and fails.
    std::optional<std::string> code;
    bool want;
    Lines log;
  };
  // The logs show how far a check went: name and wanted code first, the local code if the file
  // exists and a code was given, and the closing line on a match. So missing.txt stops after two
  // lines and fails even with the MD5 of empty content.
  const Case cases[] = {
      {"missing.txt", "d41d8cd98f00b204e9800998ecf8427e", false,
       {"fileName=missing.txt", "remote file cryptoCode=d41d8cd98f00b204e9800998ecf8427e"}},
      {"missing.txt", std::nullopt, false, {"fileName=missing.txt", "remote file cryptoCode=nil"}},
      {"ab.txt", std::nullopt, true, {"fileName=ab.txt", "remote file cryptoCode=nil"}},
      {"empty.txt", "d41d8cd98f00b204e9800998ecf8427e", true,
       {"fileName=empty.txt", "remote file cryptoCode=d41d8cd98f00b204e9800998ecf8427e",
        "local  file cryptoCode=d41d8cd98f00b204e9800998ecf8427e", "md5 code is same, do not download..."}},
      {"ab.txt", "0777acff7c9ab34562699e4e1d05affb", true,
       {"fileName=ab.txt", "remote file cryptoCode=0777acff7c9ab34562699e4e1d05affb",
        "local  file cryptoCode=0777acff7c9ab34562699e4e1d05affb", "md5 code is same, do not download..."}},
      {"ab.txt", "0777ACFF7C9AB34562699E4E1D05AFFB", false,  // the comparison is exact
       {"fileName=ab.txt", "remote file cryptoCode=0777ACFF7C9AB34562699E4E1D05AFFB",
        "local  file cryptoCode=0777acff7c9ab34562699e4e1d05affb"}},
      {"ab.txt", "b86fc6b051f63d73de262d4c34e3a0a9", false,  // the md5 of the bytes themselves
       {"fileName=ab.txt", "remote file cryptoCode=b86fc6b051f63d73de262d4c34e3a0a9",
        "local  file cryptoCode=0777acff7c9ab34562699e4e1d05affb"}},
      {"ab.txt", "", false, {"fileName=ab.txt", "remote file cryptoCode=", "local  file cryptoCode=0777acff7c9ab34562699e4e1d05affb"}},
  };
  FileUtil util = make();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " code " + c.code.value_or("<absent>"));
    lines_.clear();
    EXPECT_EQ(util.checkFile(c.path, c.code), c.want);
    EXPECT_EQ(lines_, c.log);
  }
}

TEST_F(FileUtilTest, CheckDirOkTable) {
  std::filesystem::create_directories(dir_.file("work/have"));
  writeText(dir_.file("work/plain.txt"), "x");
  struct Case {
    std::string path;
    bool want;
    Lines log;
    bool isFolderAfter;
  };
  // The order matters: the first "made" creates the folder and logs it, the second finds it there
  // and logs nothing. A missing parent is not created, and a plain file in the way gives false and
  // stays a file.
  const Case cases[] = {
      {"have", true, {}, true},
      {dir_.file("work/have"), true, {}, true},
      {"made", true, {"path create OK------> made"}, true},
      {"made", true, {}, true},  // the second time it is there
      {dir_.file("work/abs"), true, {"path create OK------> " + dir_.file("work/abs")}, true},
      {"no/parent", false, {}, false},
      {"plain.txt", false, {}, false},
      {"", false, {}, false},
  };
  // Kept to show at the end that the check leaves the process's working folder alone; an
  // implementation that tried to enter the folder could change it.
  const auto cwdBefore = std::filesystem::current_path();
  FileUtil util = make();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    lines_.clear();
    EXPECT_EQ(util.checkDirOK(c.path), c.want);
    EXPECT_EQ(lines_, c.log);
    // An empty path is skipped because it would resolve to work/ itself, which is a folder
    // although the case expects none.
    if (!c.path.empty()) {
      std::string full = c.path[0] == '/' ? c.path : dir_.file("work/" + c.path);
      EXPECT_EQ(std::filesystem::is_directory(full), c.isFolderAfter);
    }
  }
  EXPECT_EQ(std::filesystem::current_path(), cwdBefore);
}

}  // namespace
}  // namespace launcher::clientutil
