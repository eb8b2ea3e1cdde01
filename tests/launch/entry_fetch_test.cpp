// One attempt at an entry, alone: a whole file or a delta, the answer and how it ends give one
// EntryEnd (what the plan's table then applies), the target's content and no temp left behind.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "launcher/formats/signed_envelope.h"
#include "launcher/launch/run/entry_fetch.h"
#include "launcher/platform/digest.h"
#include "launcher/platform/fake/faulty_files.h"
#include "launcher/platform/temp_name.h"
#include "support/test_services.h"

namespace launcher::launch {
namespace {

using platform::FakeHttpReply;
using platform::FakeHttpRule;
using platform::FakePatcher;

const std::string kFolder = "/writable/dl/";
const std::string kTarget = kFolder + "a.bin";
const std::string kOld = "the old content of a.bin";
const std::string kNew = "0123456789";

TEST(EntryFetchTest, AnAnswerAndItsEndGiveOneEndForTheFileAndTheDeltaAlike) {
  const std::string delta = FakePatcher::fakeDelta(kOld, kNew);
  const std::string wrongDelta = FakePatcher::fakeDelta(kOld, "0123456780");  // the size, not the MD5
  const int tooLarge = static_cast<int>(platform::HttpError::TooLarge);
  struct Case {
    std::string name;
    bool asDelta;
    FakeHttpReply reply;
    std::string base = kOld;  // the target's content before
    int64_t freeBytes = -1;
    EntryOutcome outcome;
    bool failureNotification = false;
    int beforeStore = 0;       // calls just before the target is replaced
    std::string after = kOld;  // the target's content afterwards
  };
  const std::vector<Case> cases = {
      {"file 200: stored", false, FakeHttpReply::completed(200, kNew), kOld, -1, EntryOutcome::Stored, false, 1, kNew},
      {"file 200, short", false, FakeHttpReply::completed(200, "01234"), kOld, -1, EntryOutcome::BadSize, false, 1},
      {"file cut by a failure notification", false, FakeHttpReply::failed(7), kOld, -1, EntryOutcome::Dropped, true},
      {"file, another notification with an error", false, FakeHttpReply::other("x", 28), kOld, -1,
       EntryOutcome::Dropped, false},
      {"file past its body limit: the line's fault", false, FakeHttpReply::failed(tooLarge), kOld, -1,
       EntryOutcome::Dropped, true},
      {"file 404", false, FakeHttpReply::completed(404, ""), kOld, -1, EntryOutcome::Status},
      {"file, a disk with 4 bytes free", false, FakeHttpReply::completed(200, kNew), kOld, 4, EntryOutcome::NoSpace},
      {"delta 200: rebuilt", true, FakeHttpReply::completed(200, delta), kOld, -1, EntryOutcome::Stored, false, 1, kNew},
      {"delta cut by a failure notification: as a file", true, FakeHttpReply::failed(7), kOld, -1,
       EntryOutcome::Dropped, true},
      {"delta past its body limit: not the delta", true, FakeHttpReply::failed(tooLarge), kOld, -1,
       EntryOutcome::BadDelta},
      {"delta 404", true, FakeHttpReply::completed(404, ""), kOld, -1, EntryOutcome::Status},
      {"delta whose rebuild is not the entry's", true, FakeHttpReply::completed(200, wrongDelta), kOld, -1,
       EntryOutcome::RebuildMismatch, false, 1},
      {"delta whose base changed on the device", true, FakeHttpReply::completed(200, delta), kOld + "!", -1,
       EntryOutcome::BaseChanged, false, 1, kOld + "!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::TestServices test;
    ASSERT_TRUE(test.files.createDirectory(kFolder));
    ASSERT_TRUE(test.files.writeFile(kTarget, c.base, "wb"));
    platform::FaultyFiles files(test.files);
    files.setFreeBytes(c.freeBytes);
    test.useFiles(files);
    Services services = test.services();
    RequestGroup requests(test.http);
    PartialDownloads partials(files);
    const std::string& body = c.asDelta ? (c.name.find("not the entry's") != std::string::npos ? wrongDelta : delta)
                                        : kNew;
    EntryRequest r;
    r.path = "a.bin";
    r.url = "http://m1/a.bin";
    r.fetch.target = kTarget;
    r.fetch.value = "m_10";
    r.fetch.content.exactSize = body.size();
    r.timeoutSeconds = 30;
    r.maxBodyBytes = static_cast<int64_t>(body.size());
    if (c.asDelta) {
      r.delta = formats::DeltaOffer{"a.bin",     platform::md5Hex(kOld), platform::md5Hex(kNew),
                                    body.size(), kNew.size(),            formats::sha256Hex(body)};
      r.fetch.storeAs = platform::tempPathBeside(kTarget);
      r.rebuilds = kTarget;
      r.rebuilt.expectedMd5 = platform::md5Hex(kNew);
    }
    test.http.addRule(FakeHttpRule{"", c.reply, 0.05, -1});
    std::vector<EntryEnd> ends;
    int beforeStore = 0;
    EntryFetch::start(services, requests, partials, r, [&] { ++beforeStore; },
                      [&](const EntryEnd& end) { ends.push_back(end); });
    test.loop.advanceBy(1);
    ASSERT_EQ(ends.size(), 1u) << "one end per attempt";
    EXPECT_EQ(static_cast<int>(ends[0].outcome), static_cast<int>(c.outcome)) << describe(ends[0].outcome).report;
    EXPECT_EQ(ends[0].delta, c.asDelta);
    EXPECT_EQ(ends[0].failureNotification, c.failureNotification);
    EXPECT_EQ(beforeStore, c.beforeStore);
    EXPECT_EQ(test.files.readFile(kTarget).value_or("<none>"), c.after);
    for (const auto& entry : test.files.listDirectory(kFolder))
      EXPECT_FALSE(platform::isTempFileName(entry.name)) << "no temp file stays: " << entry.name;
    EXPECT_EQ(requests.size(), 0u) << "the request is let go";
  }
}

}  // namespace
}  // namespace launcher::launch
