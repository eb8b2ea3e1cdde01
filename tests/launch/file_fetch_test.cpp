// One fetch of a file's bytes into the download folder, alone: the answer's status and headers,
// its pieces, and how it ends (completed or failed) give one outcome and a list of file changes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "launcher/launch/run/partial_download.h"
#include "launcher/platform/digest.h"
#include "launcher/platform/fake/faulty_files.h"
#include "launcher/platform/temp_name.h"
#include "support/compression.h"
#include "support/test_services.h"

namespace launcher::launch {
namespace {

using platform::FakeHttpReply;
using platform::FakeHttpRule;

const std::string kFolder = "/writable/dl/";
const std::string kTarget = kFolder + "a.bin";

// The changes with each temp name (random) as "<temp>".
std::vector<std::string> changesOf(const platform::FaultyFiles& files) {
  std::vector<std::string> out;
  for (const std::string& change : files.changes()) {
    const size_t slash = change.rfind('/');
    out.push_back(platform::isTempFileName(change.substr(slash + 1)) ? change.substr(0, change.find(' ') + 1) + "<temp>"
                                                                     : change);
  }
  return out;
}

struct Case {
  std::string name;
  FakeHttpReply reply;
  // The fetch's target: exact size, MD5 to check, inflate, resumable.
  std::optional<uint64_t> size;
  std::string md5;
  bool inflate = false;
  bool resumable = false;
  int64_t freeBytes = -1;
  // How it ends: the outcome of complete() (Stored.. ), or nullopt when the request failed.
  std::optional<EntryOutcome> outcome;
  std::vector<std::string> changes;
  std::string stored;  // the target's content afterwards ("" none)
  bool partialKept = false;
  // A failed request: whether the store stopped it (so the runner takes it as the disk's or the
  // content's failure, not the network's) and whether the disk was full.
  bool storeFailed = false;
  bool outOfSpace = false;
};

TEST(FileFetchTest, AnAnswerItsPiecesAndItsEndGiveOneOutcomeAndTheFileChanges) {
  const std::string body = "0123456789";
  const std::string temp = "<temp>";
  const std::string partial = platform::resumePathBeside(kTarget);
  const std::string tag = platform::resumeTagPathBeside(kTarget);
  const std::vector<Case> cases = {
      {"200, the size and MD5 asked for", FakeHttpReply::completed(200, body), 10, platform::md5Hex(body), false, false,
       -1, EntryOutcome::Stored, {"append " + temp, "commit " + kTarget}, body},
      {"200, short", FakeHttpReply::completed(200, "01234"), 10, "", false, false, -1, EntryOutcome::BadSize,
       {"append " + temp, "rm " + temp}, ""},
      {"200, whole but another MD5", FakeHttpReply::completed(200, body), 10, platform::md5Hex("x"), false, false, -1,
       EntryOutcome::BadChecksum, {"append " + temp, "rm " + temp}, ""},
      {"200, an entry without an MD5 under the check", FakeHttpReply::completed(200, body), 10, "-", false, false, -1,
       EntryOutcome::BadChecksum, {"append " + temp, "rm " + temp}, ""},
      {"200, text inflated on the way", FakeHttpReply::completed(200, testing_support::compressedStream(body)),
       std::nullopt, "", true, false, -1, EntryOutcome::Stored, {"append " + temp, "commit " + kTarget}, body},
      {"200, text that does not inflate: the store stops the transfer", FakeHttpReply::completed(200, "not zlib"),
       std::nullopt, "", true, false, -1, std::nullopt, {"append " + temp, "rm " + temp}, "", false, true},
      {"200, empty body for an empty file", FakeHttpReply::completed(200, ""), 0, "", false, false, -1,
       EntryOutcome::Stored, {"append " + temp, "commit " + kTarget}, ""},
      {"200, a disk with 4 bytes free", FakeHttpReply::completed(200, body), 10, "", false, false, 4,
       std::nullopt, {"append " + temp, "rm " + temp}, "", false, true, true},
      {"200 with an ETag, cut after 6 bytes: kept for resuming",
       FakeHttpReply::resource(body, "\"v1\"", 6), 10, "", false, true, -1, std::nullopt,
       {"append " + temp, "commit " + partial, "replace " + tag}, "", true},
      {"200 without a validator, cut: nothing kept", FakeHttpReply::resource(body, "", 6), 10, "", false, true, -1,
       std::nullopt, {"append " + temp, "rm " + temp}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::TestServices test;
    ASSERT_TRUE(test.files.createDirectory(kFolder));
    platform::FaultyFiles files(test.files);
    files.setFreeBytes(c.freeBytes);
    PartialDownloads partials(files);
    FetchTarget target;
    target.target = kTarget;
    target.value = "m_10";
    target.content.exactSize = c.size;
    target.inflate = c.inflate;
    target.resumable = c.resumable;
    target.content.checkMd5 = !c.md5.empty();
    target.content.expectedMd5 = c.md5 == "-" ? "" : c.md5;
    auto fetch = FileFetch::create(partials, target);
    std::optional<EntryOutcome> outcome;
    bool ended = false;
    test.http.addRule(FakeHttpRule{"", c.reply, 0.05, -1});
    auto request = test.http.createRequest(
        platform::HttpMethod::Get, "http://m1/a.bin",
        [&](const platform::HttpEvent& event, platform::HttpRequest& req) {
          if (ended || event.kind == platform::HttpEventKind::Progress) return;
          if (event.kind == platform::HttpEventKind::Completed) {
            outcome = fetch->complete(req);
          } else {
            fetch->failed(req);
          }
          ended = true;
        });
    fetch->attachTo(*request);
    request->start();
    test.loop.advanceBy(1);
    ASSERT_TRUE(ended);
    EXPECT_EQ(outcome, c.outcome);
    EXPECT_EQ(changesOf(files), c.changes);
    EXPECT_EQ(test.files.readFile(kTarget).value_or(""), c.stored);
    for (const auto& entry : test.files.listDirectory(kFolder))
      EXPECT_FALSE(platform::isTempFileName(entry.name)) << "no temp file stays: " << entry.name;
    EXPECT_EQ(partials.find(kTarget, "m_10").has_value(), c.partialKept);
    EXPECT_EQ(fetch->storeFailed(), c.storeFailed);
    EXPECT_EQ(fetch->outOfSpace(), c.outOfSpace);
  }
}

}  // namespace
}  // namespace launcher::launch
