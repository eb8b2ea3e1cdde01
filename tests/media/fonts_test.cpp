// The labels' font: the Traditional Chinese default when the setting is empty, a named family
// when fontconfig has it, and for a name it does not have a log line and the default.

#include <gtest/gtest.h>

#include "launcher/platform/media/fonts.h"

namespace media_test {
namespace {

TEST(FontsTest, AnUnknownFontNameIsLoggedAndTheDefaultIsUsed) {
  std::vector<std::string> log;
  media::Fonts fonts([&log](const std::string& l) { log.push_back(l); });
  const std::string fallback = fonts.fileFor("");
  ASSERT_FALSE(fallback.empty()) << "a CJK font is installed";
  EXPECT_NE(fonts.at("", 24), nullptr);
  EXPECT_TRUE(log.empty());

  EXPECT_EQ(fonts.fileFor("No Such Family Anywhere"), fallback);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NE(log[0].find("No Such Family Anywhere"), std::string::npos) << log[0];
  fonts.fileFor("No Such Family Anywhere");
  EXPECT_EQ(log.size(), 1u) << "said once";

  const media::FontMatch installed = fonts.match("sans-serif:lang=zh-tw");
  ASSERT_FALSE(installed.family.empty());
  EXPECT_EQ(fonts.fileFor(installed.family), installed.file) << "a family fontconfig has is used as named";
  EXPECT_EQ(log.size(), 1u);

  // Only an existing regular file counts as a path; a missing one is a name like any other.
  EXPECT_EQ(fonts.fileFor(installed.file), installed.file);
  EXPECT_EQ(fonts.fileFor("/no/such/font.ttf"), fallback);
  EXPECT_EQ(log.size(), 2u);
}

}  // namespace
}  // namespace media_test
