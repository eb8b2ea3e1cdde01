// Bodies that do not match their manifest entry are never stored: a file stored as served must
// have the entry's size, every body is read at most about that far, and with the MD5 switch on
// every stored file must have its entry's MD5, signatures or not.

#include <gtest/gtest.h>

#include <filesystem>

#include "launcher/launch/run/updater.h"
#include "launcher/platform/digest.h"
#include "updater_harness.h"

namespace launcher::launch {
namespace {

using platform::FakeHttpReply;
using testing::deflated;
using testing_support::readText;
namespace fs = std::filesystem;

const std::string kBase = "http://m1/1.0.0.1/";

// An updater with its built-in hooks, on the manual clock.
struct BodyRun : testing::World {
  BodyRun() : hooks(services), up(services, store, hooks) { setResource("1.0.0.1", "http://m1"); }

  // Starts a main run whose manifest is `manifest`, answered at once, and lets the first file
  // request start.
  void startWith(const std::string& manifest) {
    up.update([this](const std::string& state, const platform::Value&) { states.push_back(state); });
    ASSERT_TRUE(http.deliverCompleted(0, 200, deflated(manifest)));
    loop.advanceBy(3);
  }
  const platform::FakeHttpRecord& newest(const std::string& part) const { return http.records()[*http.findLast(part)]; }
  size_t tracedCount(const std::string& event) const {
    size_t n = 0;
    for (const auto& [name, fields] : trace.records) n += name == event;
    return n;
  }

  int finished() const { return up.progress().finished; }

  LoopUpdaterHooks hooks;
  Updater up;
  std::vector<std::string> states;
};

TEST(BodyCheckTest, EachFileIsReadAtMostAboutItsManifestSize) {
  struct Case {
    std::string name, entry, url;
    int64_t limit;
    bool sixtyFourBit = false;
  };
  const int64_t unbounded = Updater::kMaxInflatedBytes;
  const Case cases[] = {
      {"stored as served: exactly its size", "ui/a.png@m_1234", "ui/a.png", 1234},
      {"text: its size and the slack", "script/a.lua@m_1234", "script/a.lua", 1234 + Updater::kTextBodySlack},
      {"empty file: one byte, 0 would mean no limit", "e.bin@m_0", "e.bin", 1},
      {"no numeric size", "n.png@m_big", "n.png", unbounded},
      {"no size at all", "n.png@m", "n.png", unbounded},
      {"a 64-bit script fetches another file", "script/x.png@m_10", "script64/x.png", unbounded, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BodyRun run;
    if (c.sixtyFourBit) {
      run.native.target = platform::TargetPlatform::IPhone;
      run.native.longBytes = 8;
    }
    run.startWith(c.entry);
    ASSERT_EQ(run.http.count(), 2u);
    EXPECT_EQ(run.http.records()[1].url, kBase + c.url);
    EXPECT_EQ(run.http.records()[1].maxBodyBytes, c.limit);
  }
}

TEST(BodyCheckTest, AFileStoredAsServedWithAnotherLengthIsNotStoredAndIsFetchedAgain) {
  struct Case {
    std::string name, body;
    bool failed;  // over the limit: the request fails; shorter: completed but not stored
  };
  const Case cases[] = {
      {"a captive portal's page, shorter", "<html>login</html>", false},
      {"longer than its entry", std::string(64, 'p'), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BodyRun run;
    fs::create_directories(run.dl.file("ui"));
    testing_support::writeText(run.dl.file("ui/a.png"), "old picture");
    const std::string picture(40, 'P');
    run.startWith("ui/a.png@m_40");
    ASSERT_TRUE(run.http.deliverCompleted(1, 200, c.body));
    EXPECT_EQ(readText(run.dl.file("ui/a.png")), "old picture");
    EXPECT_EQ(run.finished(), 0);
    EXPECT_EQ(run.http.records()[1].delivered.back(), c.failed ? "failed" : "completed");
    EXPECT_EQ(run.tracedCount("bad_size"), c.failed ? 0u : 1u);
    // Back at the end of the queue: fetched again, and stored once the body is the file.
    run.loop.advanceBy(0.1);
    ASSERT_EQ(run.http.count(), 3u);
    ASSERT_TRUE(run.http.deliverCompleted(2, 200, picture));
    EXPECT_EQ(readText(run.dl.file("ui/a.png")), picture);
    EXPECT_EQ(run.finished(), 1);
  }
}

TEST(BodyCheckTest, EverySizeNotationOfAWholeNumberIsLengthChecked) {
  // Read as 1000 for progress and time-out, so the length check holds them to 1000 bytes too.
  for (const std::string piece : {"1000", "1e3", " 1000", "0x3e8"}) {
    SCOPED_TRACE("size piece: \"" + piece + "\"");
    BodyRun run;
    run.startWith("ui/a.png@m_" + piece);
    EXPECT_EQ(run.newest("ui/a.png").maxBodyBytes, 1000);
    ASSERT_TRUE(run.http.deliverCompleted(1, 200, "<html>login</html>!"));  // a 19-byte portal page
    EXPECT_FALSE(fs::exists(run.dl.file("ui/a.png")));
    EXPECT_EQ(run.tracedCount("bad_size"), 1u);
    run.loop.advanceBy(0.1);
    ASSERT_EQ(run.http.count(), 3u);
    ASSERT_TRUE(run.http.deliverCompleted(2, 200, std::string(1000, 'P')));
    EXPECT_EQ(readText(run.dl.file("ui/a.png")), std::string(1000, 'P'));
  }
}

TEST(BodyCheckTest, TheMd5SwitchChecksEveryStoredFileWithoutSignatures) {
  struct Case {
    std::string name;
    std::optional<platform::Value> setting;
    std::string served;
    bool stored;
  };
  const std::string content = "real";
  const Case cases[] = {
      {"off by default: stored as served", std::nullopt, "fake", true},
      {"off when false", platform::Value(false), "fake", true},
      {"on: the content's md5 is stored", platform::Value(true), "real", true},
      {"on: other content of the same size is not", platform::Value(true), "fake", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool text : {false, true}) {
      SCOPED_TRACE(text ? "text file" : "stored as served");
      BodyRun run;
      if (c.setting) run.globals.set(Updater::kVerifyMd5Setting, *c.setting);
      const std::string path = text ? "script/a.lua" : "ui/a.png";
      const std::string body = text ? deflated(c.served) : c.served;
      run.startWith(path + "@" + platform::md5Hex(content) + "_" + std::to_string(body.size()));
      ASSERT_TRUE(run.http.deliverCompleted(1, 200, body));
      EXPECT_EQ(fs::exists(run.dl.file(path)), c.stored);
      EXPECT_EQ(run.finished(), c.stored ? 1 : 0);
      EXPECT_EQ(run.tracedCount("bad_checksum"), c.stored ? 0u : 1u);
      EXPECT_EQ(run.http.count(), 2u) << "no signature is asked for";
    }
  }
}

}  // namespace
}  // namespace launcher::launch
