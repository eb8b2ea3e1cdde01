// The labels' font: the Traditional Chinese default when the setting is empty, a named family
// when fontconfig has it, and for a name it does not have a log line and the default; without any
// font that has Traditional Chinese glyphs, one log line naming the font used instead.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "launcher/platform/media/fonts.h"
#include "support/temp_dir.h"

namespace launcher::media_test {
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

TEST(FontsTest, WithoutAChineseFontTheFontUsedInsteadIsNamedInOneLogLine) {
  const std::string latinFonts = "/usr/share/fonts/truetype/dejavu";
  if (!std::filesystem::is_directory(latinFonts)) GTEST_SKIP() << "no " << latinFonts;
  // A fontconfig that knows only fonts without CJK glyphs, as on a machine without a CJK font.
  testing_support::TempDir dir;
  const std::string conf = dir.path() + "fonts.conf";
  std::ofstream(conf) << "<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"fonts.dtd\">\n<fontconfig><dir>"
                      << latinFonts << "</dir><cachedir>" << dir.path() << "cache</cachedir></fontconfig>\n";
  ::setenv("FONTCONFIG_FILE", conf.c_str(), 1);
  std::vector<std::string> log;
  {
    media::Fonts fonts([&log](const std::string& l) { log.push_back(l); });
    const std::string used = fonts.fileFor("");
    ASSERT_FALSE(used.empty()) << "a Latin font stands in";
    EXPECT_EQ(used.rfind(latinFonts, 0), 0u) << used;
    ASSERT_EQ(log.size(), 1u);
    EXPECT_NE(log[0].find(used), std::string::npos) << "names the font file: " << log[0];
    EXPECT_NE(log[0].find("Traditional Chinese"), std::string::npos) << log[0];
    fonts.at("", 24);
    fonts.fileFor("No Such Family Anywhere");
    EXPECT_EQ(std::count_if(log.begin(), log.end(),
                            [](const std::string& l) { return l.find("glyphs") != std::string::npos; }),
              1)
        << "said once";
  }
  ::unsetenv("FONTCONFIG_FILE");
}

}  // namespace
}  // namespace launcher::media_test
