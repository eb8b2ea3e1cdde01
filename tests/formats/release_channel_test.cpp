// Channel names, document names and the rollout bucket rule shared by the launcher and the
// publisher.

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <vector>

#include "launcher/formats/release_channel.h"

namespace formats = launcher::formats;

namespace {

// Install salts as the launcher makes them: 32 hex characters of random bytes.
std::vector<std::string> salts(size_t count, uint64_t seed) {
  // The standard fixes this generator's output for a given seed, so a failing share can be
  // reproduced.
  std::mt19937_64 random(seed);
  std::vector<std::string> out;
  out.reserve(count);
  char text[33];
  for (size_t i = 0; i < count; ++i) {
    // The zero padding keeps each half at 16 digits even for a small number. The two random()
    // calls may run in either order, so the tests rest on shares and not on a particular salt.
    std::snprintf(text, sizeof text, "%016llx%016llx", static_cast<unsigned long long>(random()),
                  static_cast<unsigned long long>(random()));
    out.emplace_back(text);
  }
  return out;
}

TEST(RolloutBucketTest, AMillionDevicesTakeTheShareWithinHalfAPoint) {
  const std::vector<std::string> devices = salts(1000000, 7);
  std::vector<double> buckets;
  buckets.reserve(devices.size());
  for (const auto& salt : devices) buckets.push_back(formats::rolloutBucket(salt, "1.0.0.2"));
  for (double share : {0.01, 0.05, 0.5}) {
    size_t taken = 0;
    for (double b : buckets) {
      ASSERT_GE(b, 0.0);
      ASSERT_LT(b, 1.0);
      // The strict comparison fits buckets in [0, 1): a share of 0 takes no device and a share of
      // 1 takes them all.
      taken += b < share;
    }
    const double fraction = static_cast<double>(taken) / static_cast<double>(buckets.size());
    // Chance alone moves a share of 0.5 by about 0.0005 over a million draws, so a miss of 0.005
    // points to an uneven bucket rule rather than bad luck.
    EXPECT_NEAR(fraction, share, 0.005) << "share " << share;
  }
}

TEST(RolloutBucketTest, EachReleaseDrawsAFreshCohort) {
  // About 50000 devices should fall in the first cohort and about 2500 of those in both. If the
  // release did not enter the bucket, the ratio would be 1 instead of 0.05.
  const std::vector<std::string> devices = salts(1000000, 11);
  size_t first = 0, both = 0;
  for (const auto& salt : devices) {
    const bool inFirst = formats::rolloutBucket(salt, "1.0.0.2") < 0.05;
    const bool inSecond = formats::rolloutBucket(salt, "1.0.0.3") < 0.05;
    first += inFirst;
    both += inFirst && inSecond;
  }
  ASSERT_GT(first, 0u);
  // Independent cohorts: about 5% of the first release's devices are in the second one too.
  EXPECT_NEAR(static_cast<double>(both) / static_cast<double>(first), 0.05, 0.01);
  // And one device always draws the same bucket for the same release.
  EXPECT_EQ(formats::rolloutBucket(devices[0], "1.0.0.2"), formats::rolloutBucket(devices[0], "1.0.0.2"));
}

TEST(RolloutShareTest, OnlyTheDocumentFormsReadAsShares) {
  struct Case {
    std::string text;
    std::optional<double> share;
  };
  // A share has a digit before the point and one to six after it, and lies between 0 and 1:
  // "0.000001" reads, while "0.5000000" is refused for its seventh decimal, not for its value.
  const Case cases[] = {
      {"0", 0.0},      {"1", 1.0},          {"0.3", 0.3},       {"0.05", 0.05},  {"1.0", 1.0},
      {"0.000001", 1e-6}, {"0.5000000", std::nullopt}, {"", std::nullopt},  {"30%", std::nullopt},
      {".3", std::nullopt}, {"0.", std::nullopt}, {"1.5", std::nullopt}, {"2", std::nullopt},
      {"-0.1", std::nullopt}, {"0.3 ", std::nullopt}, {"0,3", std::nullopt}, {"1e-1", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = formats::parseRolloutShare(c.text);
    // Stops the test on a mismatch, so the dereferences below only happen when both sides hold a
    // value.
    ASSERT_EQ(got.has_value(), c.share.has_value()) << "'" << c.text << "'";
    if (got) {
      EXPECT_DOUBLE_EQ(*got, *c.share) << "'" << c.text << "'";
    }
  }
  for (double share : {0.0, 0.3, 0.05, 0.123456, 1.0, 0.999999}) {
    const std::string text = formats::rolloutShareText(share);
    ASSERT_TRUE(formats::parseRolloutShare(text)) << share << " -> " << text;
    EXPECT_NEAR(*formats::parseRolloutShare(text), share, 1e-9) << text;
  }
  EXPECT_EQ(formats::rolloutShareText(0.3), "0.3");
  // The writer rounds to six decimals and drops trailing zeros, so a share this close to 1 is
  // written as a full rollout.
  EXPECT_EQ(formats::rolloutShareText(0.9999999), "1");
}

TEST(ReleaseChannelTest, ChannelNamesAndDocumentNames) {
  struct Case {
    std::string channel;
    bool valid;
  };
  // A name is 1 to 32 ASCII letters, digits or hyphens. It becomes part of a file name in which
  // underscores separate the fields, so slashes, dots and underscores are refused.
  const Case cases[] = {{"beta", true},        {"Beta-2", true},  {std::string(32, 'a'), true},
                        {"", false},           {std::string(33, 'a'), false}, {"be ta", false},
                        {"beta/../x", false},  {"a_b", false},    {"a.b", false}, {"ß", false}};
  for (const auto& c : cases) EXPECT_EQ(formats::isChannelName(c.channel), c.valid) << "'" << c.channel << "'";
  // With no channel the name loses the separator as well, leaving no stray underscore before
  // ".xml".
  EXPECT_EQ(formats::serverListName("com.example.game", "1.0.5", ""), "arealist_com.example.game_1.0.5.xml");
  EXPECT_EQ(formats::serverListName("com.example.game", "1.0.5", "beta"), "arealist_com.example.game_1.0.5_beta.xml");
}

}  // namespace
