// The one judge and writer of stored bytes, alone: a rule, the pieces appended, and the verdict
// with what is left on the disk. A fetched body and a rebuilt delta both go through it.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "launcher/launch/run/content_check.h"
#include "launcher/platform/digest.h"
#include "launcher/platform/fake/faulty_files.h"
#include "support/test_services.h"

namespace launcher::launch {
namespace {

// The temp name lies in the target's own folder. Which of the two names exists at the end, and
// with what content, is the second half of what a case checks.
const std::string kFolder = "/writable/dl/";
const std::string kTemp = kFolder + ".a.bin.tmp";
const std::string kTarget = kFolder + "a.bin";

// Size and SHA-256 both come from `content`, which need not be the case's body: "0123" makes an
// entry of 4 bytes that the 10-byte body must fail. The dereference holds because the hex text
// comes straight from sha256Hex.
formats::ShaListEntry listed(const std::string& content) {
  return {"a.bin", content.size(), *formats::sha256FromHex(formats::sha256Hex(content))};
}

TEST(ContentWriterTest, TheRuleAndTheBytesGiveOneVerdictAndOnlyAPassingContentIsCommitted) {
  const std::string body = "0123456789";
  struct Case {
    std::string name;
    ContentRule rule;
    std::vector<std::string> pieces;
    int64_t freeBytes;
    bool appended;                 // every piece taken
    EntryOutcome failure;          // why appending stopped (Stored: it did not)
    EntryOutcome outcome;          // of commitAs
  };
  // Builds a rule from short arguments. An empty `md5` leaves the MD5 check off, while "-" turns
  // it on with no expected value. In the same way `checkListed` without a `list` is content the
  // list does not name.
  const auto rule = [](std::optional<uint64_t> size, std::string md5, std::optional<std::string> list = {},
                       bool checkListed = false) {
    ContentRule r;
    r.exactSize = size;
    r.checkMd5 = !md5.empty();
    r.expectedMd5 = md5 == "-" ? "" : md5;
    r.checkListed = checkListed;
    if (list) r.listed = listed(*list);
    return r;
  };
  const std::string md5 = platform::md5Hex(body);
  std::string upperMd5 = md5;
  for (auto& ch : upperMd5) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // Too many bytes are refused while appending, too few only at the commit. With the exact size 4,
  // the 5-byte piece fails at once; with 10, the same piece is taken and commitAs answers BadSize.
  // The listed size works alike: 4 listed bytes stop the append, 11 fail the commit. "9876543210"
  // has the body's length, so there the digest alone decides.
  const std::vector<Case> cases = {
      {"size and MD5 right, in two pieces", rule(10, md5), {"01234", "56789"}, -1, true, EntryOutcome::Stored,
       EntryOutcome::Stored},
      {"short", rule(10, md5), {"01234"}, -1, true, EntryOutcome::Stored, EntryOutcome::BadSize},
      {"past the size: stopped at once", rule(4, ""), {"01234"}, -1, false, EntryOutcome::NotStored,
       EntryOutcome::NotStored},
      {"the MD5 in upper case", rule(10, upperMd5), {body}, -1, true, EntryOutcome::Stored, EntryOutcome::Stored},
      {"another MD5", rule(10, platform::md5Hex("x")), {body}, -1, true, EntryOutcome::Stored,
       EntryOutcome::BadChecksum},
      {"no MD5 to check against", rule(10, "-"), {body}, -1, true, EntryOutcome::Stored, EntryOutcome::BadChecksum},
      {"the listed content", rule(10, md5, body, true), {body}, -1, true, EntryOutcome::Stored, EntryOutcome::Stored},
      {"unlisted", rule(std::nullopt, "", std::nullopt, true), {body}, -1, false, EntryOutcome::Unlisted,
       EntryOutcome::Unlisted},
      {"past the listed size", rule(std::nullopt, "", "0123", true), {body}, -1, false, EntryOutcome::ListedSize,
       EntryOutcome::ListedSize},
      {"short of the listed size", rule(std::nullopt, "", body + "!", true), {body}, -1, true, EntryOutcome::Stored,
       EntryOutcome::ListedSize},
      {"another listed digest", rule(std::nullopt, "", "9876543210", true), {body}, -1, true, EntryOutcome::Stored,
       EntryOutcome::ListedDigest},
      {"a disk with 4 bytes free", rule(10, ""), {body}, 4, false, EntryOutcome::NoSpace, EntryOutcome::NoSpace},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::TestServices test;
    ASSERT_TRUE(test.files.createDirectory(kFolder));
    platform::FaultyFiles files(test.files);
    files.setFreeBytes(c.freeBytes);
    ContentWriter writer(files, c.rule);
    ASSERT_TRUE(writer.open(kTemp, 0));
    bool appended = true;
    // After a refused piece the short circuit sends no further ones, so `failure` is still the
    // reason of the first refusal.
    for (const auto& piece : c.pieces) appended = appended && writer.append(piece);
    EXPECT_EQ(appended, c.appended);
    EXPECT_EQ(describe(writer.failure()).report, std::string(describe(c.failure).report));
    // The commit is tried even after a refused append. It must repeat that failure and leave the
    // target absent, so a caller that ignores append's result still stores nothing.
    const EntryOutcome outcome = writer.commitAs(kTarget);
    EXPECT_EQ(outcome, c.outcome) << describe(outcome).report;
    if (outcome != EntryOutcome::Stored) writer.discard();
    // Read from the files below the faulty layer, so the check sees what reached the store.
    // Comparing with the whole body works because the cases that end in Stored append all 10
    // bytes.
    EXPECT_EQ(test.files.readFile(kTarget).value_or("<none>"), outcome == EntryOutcome::Stored ? body : "<none>");
    EXPECT_FALSE(test.files.isFileExist(kTemp)) << "no temp file stays";
  }
}

}  // namespace
}  // namespace launcher::launch
