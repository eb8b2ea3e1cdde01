// One fetch of a file's bytes into the download folder, alone: the answer's status and headers,
// its pieces, and how it ends (completed or failed) give one outcome and a list of file changes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "launcher/launch/run/partial_download.h"
#include "launcher/formats/temp_name.h"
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
      {"200, text kept as served and inflated once whole",
       FakeHttpReply::completed(200, testing_support::compressedStream(body)), std::nullopt, "", true, false, -1,
       EntryOutcome::Stored, {"append " + temp, "append " + temp, "commit " + kTarget, "rm " + temp}, body},
      {"200, text that does not inflate: not stored", FakeHttpReply::completed(200, "not zlib"), std::nullopt, "",
       true, false, -1, EntryOutcome::NotStored, {"append " + temp, "append " + temp, "rm " + temp, "rm " + temp}, ""},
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
    fetch->startOn(*request, nullptr);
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

// A kept partial of "0123456789" (its first 6 bytes under ETag "v1"), and an answer to the range
// that brings more than the file holds: the kept bytes are not this file's beginning, so they go,
// and the next request asks for the whole file instead of the same range again.
TEST(FileFetchTest, AnAnswerPastTheSizeDropsTheKeptBytesAndTheNextRequestIsWhole) {
  struct PastCase {
    std::string name;
    FakeHttpReply reply;
    bool large = false;  // appended to the partial as it arrives
  };
  const std::vector<std::string> rest = {"ETag: \"v1\"", "Content-Range: bytes 6-9/10"};
  FakeHttpReply long206 = FakeHttpReply::completed(206, "6789XYZ");
  long206.headers = rest;
  FakeHttpReply long200 = FakeHttpReply::completed(200, "0123456789XYZ");
  long200.headers = {"ETag: \"v1\""};
  const std::vector<PastCase> cases = {
      {"206 for the rest, 3 bytes too long", long206},
      {"206 for the rest of a large file, 3 bytes too long", long206, true},
      {"200 with the validator, 3 bytes too long", long200},
      {"200 of a large file, 3 bytes too long", long200, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::TestServices test;
    ASSERT_TRUE(test.files.createDirectory(kFolder));
    ASSERT_TRUE(test.files.replaceFileAtomically(platform::resumePathBeside(kTarget), "012345"));
    ASSERT_TRUE(test.files.replaceFileAtomically(platform::resumeTagPathBeside(kTarget),
                                                 formats::resumeTagText({"m_10", "\"v1\"", 6})));
    PartialDownloads partials(test.files);
    ASSERT_TRUE(partials.find(kTarget, "m_10").has_value());  // as the start-up scan finds it
    FetchTarget target;
    target.target = kTarget;
    target.value = "m_10";
    target.content.exactSize = 10;
    target.resumable = true;
    target.appendsAsArrives = c.large;
    const auto fetchOnce = [&](const FakeHttpReply& reply) {
      auto fetch = FileFetch::create(partials, target);
      test.http.clearRules();
      test.http.addRule(FakeHttpRule{"", reply, 0.05, -1});
      bool failed = false;
      auto request = test.http.createRequest(platform::HttpMethod::Get, "http://m1/a.bin",
                                             [&](const platform::HttpEvent& event, platform::HttpRequest& req) {
                                               if (event.kind == platform::HttpEventKind::Completed) fetch->complete(req);
                                               if (event.kind == platform::HttpEventKind::Failed) {
                                                 fetch->failed(req);
                                                 failed = true;
                                               }
                                             });
      fetch->startOn(*request, nullptr);
      test.loop.advanceBy(1);
      return failed && fetch->storeFailed();
    };
    EXPECT_TRUE(fetchOnce(c.reply)) << "the store stops an answer past the size";
    EXPECT_FALSE(partials.find(kTarget, "m_10").has_value()) << "the kept bytes go";
    EXPECT_FALSE(test.files.isFileExist(platform::resumePathBeside(kTarget)));
    EXPECT_FALSE(fetchOnce(FakeHttpReply::resource("0123456789", "\"v1\"")));
    ASSERT_EQ(test.http.count(), 2u);
    for (const std::string& line : test.http.records()[1].headers)
      EXPECT_NE(line.rfind("Range:", 0), 0u) << "the next request is whole: " << line;
    EXPECT_EQ(test.files.readFile(kTarget).value_or(""), "0123456789");
  }
}

}  // namespace
}  // namespace launcher::launch
