/*
 * Runs split, trim and ltrim over tables of inputs and expected results, with a trace that quotes
 * the failing text.
 */
#include "launcher/launch/core/text.h"

#include <gtest/gtest.h>

namespace launcher::launch {
namespace {

using Pieces = std::vector<std::string>;

// An empty separator gives nullopt even for an empty text, while an empty text with a real
// separator gives one empty piece. In "a---b" the first two dashes are the separator and the
// search resumes after them, so the third stays in "-b".
TEST(TextTest, SplitTable) {
  struct Case {
    std::string text, sep;
    std::optional<Pieces> want;
  };
  const Case cases[] = {
      {"a,,b", ",", Pieces{"a", "", "b"}},
      {",a,", ",", Pieces{"", "a", ""}},
      {"abc", ",", Pieces{"abc"}},
      {"", ",", Pieces{""}},
      {"a.b.c", ".", Pieces{"a", "b", "c"}},   // no pattern characters
      {"a%b", "%", Pieces{"a", "b"}},
      {"a---b", "--", Pieces{"a", "-b"}},      // occurrences do not overlap
      {"path@md5_12", "@", Pieces{"path", "md5_12"}},
      {"abc", "", std::nullopt},
      {"", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("split '" + c.text + "' at '" + c.sep + "'");
    EXPECT_EQ(split(c.text, c.sep), c.want);
  }
}

TEST(TextTest, TrimTable) {
  struct Case {
    std::string text, trimmed, ltrimmed;
  };
  // The right end must survive ltrim, hence the separate column: "  a  " becomes "a  ".
  const Case cases[] = {
      {"\t a b \r\n", "a b", "a b \r\n"},
      {"   ", "", ""},
      {"  a  ", "a", "a  "},
      {"", "", ""},
      {"\fa\v", "\fa\v", "\fa\v"},                   // other white space stays
      {"\xC2\xA0x", "\xC2\xA0x", "\xC2\xA0x"},       // so does a non-breaking space
      {"a \n b", "a \n b", "a \n b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("text '" + c.text + "'");
    EXPECT_EQ(trim(c.text), c.trimmed);
    EXPECT_EQ(ltrim(c.text), c.ltrimmed);
  }
}

}  // namespace
}  // namespace launcher::launch
