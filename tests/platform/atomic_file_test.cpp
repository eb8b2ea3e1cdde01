/*
 * Exercises atomicReplace in a real temporary folder, with one run that succeeds and a table of
 * runs that fail. After each call the tests read files back and list the folder, since a leftover
 * temp file would show only in the listing. The failing runs also check the error text and that
 * existing content is untouched.
 */
#include "launcher/platform/desktop/atomic_file.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_dir.h"

namespace launcher::platform {
namespace {

using testing_support::readText;
using testing_support::TempDir;
using testing_support::writeText;
namespace fs = std::filesystem;

std::vector<std::string> namesIn(const std::string& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
  // directory_iterator promises no order, so the names are sorted to make the lists comparable.
  std::sort(out.begin(), out.end());
  return out;
}

TEST(AtomicReplaceTest, ReplacesWholeAndLeavesOnlyTheFile) {
  TempDir dir;
  writeText(dir.file("f.txt"), "old");
  std::string error;
  // The explicit length of 9 (3 + 1 + 5) carries the zero byte; built from the plain literal, the
  // string would end after "new".
  ASSERT_TRUE(atomicReplace(dir.file("f.txt"), std::string("new\0bytes", 9), &error)) << error;
  EXPECT_EQ(readText(dir.file("f.txt")), std::string("new\0bytes", 9));
  EXPECT_EQ(namesIn(dir.path()), (std::vector<std::string>{"f.txt"}));
}

TEST(AtomicReplaceTest, AFailedStepKeepsTheOldStateAndSaysWhy) {
  struct Case {
    const char* name;
    std::string target;     // relative to the folder
    std::string errorStart;
  };
  const Case cases[] = {
      {"missing folder", "absent/f.txt", "cannot create "},
      {"a folder in the way", "taken", "cannot rename into "},
      {"no file name", "folder/", "not a file name: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    writeText(dir.file("taken/inside.txt"), "kept");
    fs::create_directories(dir.file("folder"));
    std::string error;
    EXPECT_FALSE(atomicReplace(dir.file(c.target), "data", &error));
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(error.rfind(c.errorStart, 0), 0u) << error;
    EXPECT_NE(error.find(dir.path()), std::string::npos) << "names the file: " << error;
    EXPECT_EQ(namesIn(dir.path()), (std::vector<std::string>{"folder", "taken"})) << "no temp stays";
    EXPECT_EQ(readText(dir.file("taken/inside.txt")), "kept");
  }
}

}  // namespace
}  // namespace launcher::platform
