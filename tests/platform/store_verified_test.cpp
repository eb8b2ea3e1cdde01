// The one store for fetched content: inflate when asked, the MD5 check before anything appears,
// and the old content kept whole on every failure.

#include <gtest/gtest.h>

#include "launcher/platform/digest.h"
#include "launcher/platform/fake/faulty_files.h"
#include "launcher/platform/fake/memory_files.h"
#include "launcher/platform/files.h"
#include "support/compression.h"

namespace launcher::platform {
namespace {

// A body whose second piece cannot be read.
class BrokenBody final : public BodyReader {
 public:
  // The sink is given the first piece and then the read fails whatever the sink answered, so the
  // store has already taken in data when it learns that the body is broken.
  bool forEachPiece(const Sink& sink, uint64_t) const override { return sink("first ") && false; }
};

TEST(StoreVerifiedTest, OutcomesByDecodeDigestLimitAndFault) {
  const std::string text = "return 1";
  // `served` and `text` have different digests, which lets the cases tell whether the MD5 was
  // taken before or after inflating.
  const std::string served = testing_support::compressedStream(text);
  std::string upper = md5Hex(text);
  // `std::toupper` is undefined for negative values, hence the cast to `unsigned char` first.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  using D = Files::Decode;
  using R = Files::StoreResult;
  struct Case {
    std::string name;
    std::string body;
    D decode;
    std::string md5;
    int64_t maxBytes;
    bool failRename;
    R result;
    std::string stored;  // the content under the name afterwards
  };
  const int64_t kAny = std::numeric_limits<int64_t>::max();
  // An empty `md5` skips the check, while a malformed one such as "abc" is a mismatch. The limit
  // counts the bytes after decoding: `text` is 8 bytes long, so the inflated case with a limit of
  // 7 is refused. In every case but a stored one the name still holds "old".
  const Case cases[] = {
      {"as is, unchecked", served, D::AsIs, "", kAny, false, R::Stored, served},
      {"as is, matching", text, D::AsIs, md5Hex(text), kAny, false, R::Stored, text},
      {"as is, matching in upper case", text, D::AsIs, upper, kAny, false, R::Stored, text},
      {"as is, another digest", text, D::AsIs, md5Hex("x"), kAny, false, R::ContentMismatch, "old"},
      {"as is, not a digest", text, D::AsIs, "abc", kAny, false, R::ContentMismatch, "old"},
      {"as is, over the limit", text, D::AsIs, "", 3, false, R::NotStored, "old"},
      {"empty body", "", D::AsIs, "", kAny, false, R::Stored, ""},
      {"inflated, matching", served, D::Inflate, md5Hex(text), kAny, false, R::Stored, text},
      {"inflated, digest of the served bytes", served, D::Inflate, md5Hex(served), kAny, false, R::ContentMismatch,
       "old"},
      {"inflated, over the limit", served, D::Inflate, "", static_cast<int64_t>(text.size()) - 1, false, R::NotStored,
       "old"},
      {"inflated, not a stream", text, D::Inflate, "", kAny, false, R::NotStored, "old"},
      {"inflated, truncated stream", served.substr(0, served.size() - 2), D::Inflate, "", kAny, false, R::NotStored,
       "old"},
      {"failing rename", text, D::AsIs, md5Hex(text), kAny, true, R::NotStored, "old"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryFiles memory;
    FaultyFiles files(memory);
    ASSERT_TRUE(memory.replaceFileAtomically("/writable/a.lua", "old"));
    // The old content was put in through `memory`, so it does not use up the count: the first
    // replace seen by the wrapper is the store's own.
    if (c.failRename) files.failNth(FaultyFiles::Op::Replace, 1);
    uint64_t bytes = 0;
    EXPECT_EQ(files.storeVerified(TextBody(c.body), "/writable/a.lua", c.decode, c.md5, c.maxBytes, &bytes), c.result);
    EXPECT_EQ(memory.readFile("/writable/a.lua"), c.stored);
    if (c.result == R::Stored) {
      // The count is that of the bytes stored, after inflating, and it is checked for successful
      // stores alone.
      EXPECT_EQ(bytes, c.stored.size());
    }
    // Listed after failures as well as successes, so a temporary file left behind by either would
    // show up as a second entry.
    EXPECT_EQ(memory.listDirectory("/writable/").size(), 1u) << "nothing beside the destination";
  }
}

// No digest is given, so the failure cannot come from the MD5 check: a body that ends in a read
// error must not pass for a shorter one.
TEST(StoreVerifiedTest, ABodyThatCannotBeReadStoresNothing) {
  for (const auto decode : {Files::Decode::AsIs, Files::Decode::Inflate}) {
    SCOPED_TRACE(decode == Files::Decode::AsIs ? "as is" : "inflated");
    MemoryFiles files;
    ASSERT_TRUE(files.replaceFileAtomically("/writable/a.bin", "old"));
    EXPECT_EQ(files.storeVerified(BrokenBody(), "/writable/a.bin", decode, ""), Files::StoreResult::NotStored);
    EXPECT_EQ(files.readFile("/writable/a.bin"), "old");
  }
}

TEST(StoreVerifiedTest, ADestinationThatCannotBeWrittenIsNotStored) {
  MemoryFiles files;
  // The folder `missing` was not created beforehand, and the store does not make it. The outcome
  // is `NotStored` and not `ContentMismatch`, since the content was not what failed.
  EXPECT_EQ(files.storeVerified(TextBody("x"), "/writable/missing/a.bin", Files::Decode::AsIs, ""),
            Files::StoreResult::NotStored);
  EXPECT_FALSE(files.isFileExist("/writable/missing/a.bin"));
}

}  // namespace
}  // namespace launcher::platform
