/*
 * Checks two traits of Value: releasing a very deep chain of tables, and turning numbers, texts,
 * booleans and the empty value into text or a number.
 */
#include "launcher/platform/value.h"

#include <gtest/gtest.h>

namespace launcher::platform {
namespace {

TEST(ValueTest, DeeplyNestedTablesAreFreedWithoutRecursion) {
  Value root = Value::table();
  Value* at = &root;
  // Each array gets a single element, so no later push_back moves the one `at` points to.
  for (int i = 0; i < 1000000; ++i) {
    Value child = Value::table();
    at->asTable()->array.push_back(child);
    at = &at->asTable()->array.back();
  }
  root = Value();  // would overflow the stack if each level freed the next recursively
  SUCCEED();
}

TEST(ValueTest, NumbersAndTextsConvertAsTheScriptRuntimeDoes) {
  struct Case {
    Value v;
    std::string text;
    bool numeric;
    double number;
  } cases[] = {
      {Value(3), "3", true, 3},       {Value(0.5), "0.5", true, 0.5},   {Value(" 12 "), " 12 ", true, 12},
      {Value("0x10"), "0x10", true, 16}, {Value("1e2"), "1e2", true, 100}, {Value(""), "", false, 0},
      {Value("12a"), "12a", false, 0},   {Value(true), "true", false, 0}, {Value(), "", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.v.toText(), c.text);
    double d = 0;
    EXPECT_EQ(c.v.toNumber(&d), c.numeric);
    // The 0 in the non-numeric rows is filler; `number` counts only when conversion succeeds.
    if (c.numeric) {
      EXPECT_DOUBLE_EQ(d, c.number);
    }
  }
}

}  // namespace
}  // namespace launcher::platform
