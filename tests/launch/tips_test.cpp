/*
 * Checks the fixed list of tips for count, distinctness, length and ending, and the seeded
 * generator for repeatable, in-range and even draws over 1 to 37, which is also the number of
 * tips. Lengths are counted in code points, since the tips are multi-byte UTF-8.
 */
#include "launcher/launch/scene/tips.h"

#include <gtest/gtest.h>

#include <set>

namespace launcher::launch {
namespace {

// Code points of a UTF-8 text; -1 for a malformed one.
int codePoints(const std::string& s) {
  int n = 0;
  for (size_t i = 0; i < s.size(); ++n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The high bits of the lead byte give the length: 0xE4 >> 4 is 14, so three bytes. A stray
    // continuation byte such as 0x80 matches no case and gives 0, which must be refused because i
    // would not advance.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > s.size()) return -1;
    for (size_t k = 1; k < len; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return -1;
    i += len;
  }
  return n;
}

TEST(TipsTest, ThirtySevenDistinctTipsOfElevenToFiftyThreeCharactersEndingWithAnExclamationMark) {
  const auto& tips = UpDateTipS();
  ASSERT_EQ(tips.size(), 37u);
  EXPECT_EQ(std::set<std::string>(tips.begin(), tips.end()).size(), tips.size()) << "distinct";
  const std::string bang = "！";
  int waitTips = 0, restTips = 0;
  for (const auto& t : tips) {
    SCOPED_TRACE(t);
    int n = codePoints(t);
    EXPECT_GE(n, 11);
    EXPECT_LE(n, 53);
    // Must stop the test here: on a shorter tip the unsigned subtraction below would wrap.
    ASSERT_GE(t.size(), bang.size());
    EXPECT_EQ(t.substr(t.size() - bang.size()), bang);
    waitTips += t.find("耐心等待") != std::string::npos;
    restTips += t.find("休息") != std::string::npos;
  }
  EXPECT_EQ(waitTips, 1) << "one asks the player to wait patiently";
  EXPECT_EQ(restTips, 1) << "one suggests a rest";
}

TEST(TipsTest, DrawsAreDeterministicPerSeedInRangeAndEvenlySpread) {
  TipRandom a(1700000000), b(1700000000), c(1700000001);
  std::vector<int> fromA, fromC;
  for (int i = 0; i < 20; ++i) {
    fromA.push_back(a.uniform(1, 37));
    EXPECT_EQ(fromA.back(), b.uniform(1, 37));
    fromC.push_back(c.uniform(1, 37));
  }
  EXPECT_NE(fromA, fromC) << "another second gives other tips";
  a.seed(1700000000);
  EXPECT_EQ(a.uniform(1, 37), fromA[0]) << "reseeding restarts the sequence";

  // One slot more than the values, so that a draw indexes its own count and slot 0 stays empty.
  std::vector<int> counts(38, 0);
  TipRandom r(42);
  const int draws = 37 * 2000;
  for (int i = 0; i < draws; ++i) {
    int v = r.uniform(1, 37);
    ASSERT_GE(v, 1);
    ASSERT_LE(v, 37);
    ++counts[static_cast<size_t>(v)];
  }
  double chi = 0;
  // Chi-square against 2000 expected draws per value: a count of 2100 adds 100 * 100 / 2000 = 5.
  for (int v = 1; v <= 37; ++v) chi += (counts[v] - 2000.0) * (counts[v] - 2000.0) / 2000.0;
  EXPECT_LT(chi, 80) << "36 degrees of freedom: far above this is not uniform";
  EXPECT_EQ(r.uniform(5, 5), 5);
  // Reversed bounds give the first one.
  EXPECT_EQ(r.uniform(5, 1), 5);
}

}  // namespace
}  // namespace launcher::launch
