// The fake client's saves with an expected MD5 behave as the real client's do: a match stores, a
// mismatch stores nothing and says so.

#include <gtest/gtest.h>

#include <filesystem>

#include "launcher/platform/digest.h"
#include "launcher/platform/desktop/desktop_files.h"
#include "launcher/platform/fake/fake_http.h"
#include "support/compression.h"
#include "support/temp_dir.h"

namespace launcher::platform {
namespace {

using testing_support::readText;
using testing_support::TempDir;
using testing_support::writeText;


// Each case builds its own client, disk and folder, so no outcome leaks into the next. The digest
// is compared with the bytes that would be stored: a raw save checks the served compressed stream,
// an inflating save checks the text "return 1". Passing the digest of the other form must
// therefore fail, and two rows do that.
TEST(FakeVerifiedSaveTest, AMatchingDigestStoresAndAnyOtherLeavesTheDestinationAlone) {
  const std::string text = "return 1";
  const std::string served = testing_support::compressedStream(text);
  std::string upperDigest = md5Hex(served);
  // std::toupper is defined only for EOF and unsigned char values, hence the inner cast.
  for (auto& ch : upperDigest) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  struct Case {
    std::string name;
    bool inflate;
    std::string expected;
    int64_t result;  // > 0 stands for "stored"
  };
  const Case cases[] = {
      {"raw, matching", false, md5Hex(served), 1},
      {"raw, matching in upper case", false, upperDigest, 1},
      {"raw, digest of the inflated text", false, md5Hex(text), kSaveContentMismatch},
      {"raw, not a digest", false, "abc", kSaveContentMismatch},
      {"raw, unchecked", false, "", 1},
      {"inflated, matching", true, md5Hex(text), 1},
      {"inflated, digest of the served bytes", true, md5Hex(served), kSaveContentMismatch},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    engine::ManualClock clock;
    engine::EventLoop loop{clock};
    DesktopFiles disk("/", "/");
    FakeHttpClient http(loop, &disk);
    TempDir dir;
    auto request = http.createRequest(HttpMethod::Get, "http://h/a.lua", nullptr);
    request->start();
    // Index 0 is the first request of this client, the same one records()[0] looks up below.
    ASSERT_TRUE(http.deliverCompleted(0, 200, served));
    // Existing content lets a refused save be told apart from one that emptied or deleted the
    // destination.
    writeText(dir.file("a.lua"), "old");
    const int64_t saved = c.inflate ? request->inflateAndSaveResponse(dir.file("a.lua"), 1000, c.expected)
                                    : request->saveResponse(dir.file("a.lua"), c.expected);
    // A success is pinned only as a positive number, while a refusal must return the exact error
    // code.
    if (c.result > 0) {
      EXPECT_GT(saved, 0);
      EXPECT_EQ(readText(dir.file("a.lua")), c.inflate ? text : served);
      EXPECT_EQ(http.records()[0].savedTo.size(), 1u);
    } else {
      EXPECT_EQ(saved, c.result);
      EXPECT_EQ(readText(dir.file("a.lua")), "old");
      EXPECT_TRUE(http.records()[0].savedTo.empty());
    }
    size_t entries = 0;
    // The bool adds 0 or 1. The one file expected is a.lua, which exists before the save and so is
    // counted on either outcome.
    for (auto& e : std::filesystem::directory_iterator(dir.path())) entries += e.is_regular_file();
    EXPECT_EQ(entries, 1u) << "no temp file left beside the destination";
  }
}

}  // namespace
}  // namespace launcher::platform
