/*
 * Checks that a removal list has one accepted text: the writer sorts entries and drops repeats,
 * and the reader takes only that form back. One bad line refuses the whole list, so a caller never
 * gets part of it.
 */
#include "launcher/formats/removal_list.h"

#include <gtest/gtest.h>

namespace launcher::formats {
namespace {

// A well-formed value: 32 lower-case hex digits, an underscore and a decimal size.
const std::string kValue = std::string(32, 'a') + "_12";

TEST(RemovalListTest, WrittenListsReadBackSortedAndDeduplicated) {
  const std::string text = removalListText({{"b/two.lua", kValue}, {"a one.png", kValue}, {"b/two.lua", kValue}});
  EXPECT_EQ(text, "launcher-remove-v1\na one.png@" + kValue + "\nb/two.lua@" + kValue + "\n");
  const auto parsed = parseRemovalList(text);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, (std::vector<RemovalEntry>{{"a one.png", kValue}, {"b/two.lua", kValue}}));
  // The header alone is a valid list of no entries, which is not the same as a refusal.
  EXPECT_EQ(parseRemovalList("launcher-remove-v1\n")->size(), 0u);
}

TEST(RemovalListTest, AnythingButOneReadingIsRefusedWhole) {
  const std::string head = "launcher-remove-v1\n";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"another header", "launcher-remove-v2\na@" + kValue + "\n"},
      {"no header line feed", "launcher-remove-v1"},
      {"no last line feed", head + "a@" + kValue},
      {"out of order", head + "b@" + kValue + "\na@" + kValue + "\n"},
      {"listed twice", head + "a@" + kValue + "\na@" + kValue + "\n"},
      {"no value", head + "a\n"},
      {"upper-case md5", head + "a@" + std::string(32, 'A') + "_1\n"},
      {"no size", head + "a@" + std::string(32, 'a') + "_\n"},
      {"a leading zero", head + "a@" + std::string(32, 'a') + "_01\n"},
      {"a backslash in the path", head + "a\\b@" + kValue + "\n"},
      {"an empty path", head + "@" + kValue + "\n"},
  };
  // Each refusal must also fill in the error text; the first test shows that the pointer may be
  // left out.
  for (const auto& [name, text] : cases) {
    std::string error;
    EXPECT_FALSE(parseRemovalList(text, &error)) << name;
    EXPECT_FALSE(error.empty()) << name;
  }
}

}  // namespace
}  // namespace launcher::formats
