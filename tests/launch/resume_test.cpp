// Resume of cut transfers: what is kept beside the target, what the next request asks for, and
// how each answer to it is taken, on the manual clock with a scripted mirror that honours ranges.
#include <gtest/gtest.h>

#include <algorithm>

#include <filesystem>
#include <optional>

#include "launcher/launch/run/manifest.h"
#include "launcher/launch/run/updater.h"
#include "launcher/platform/digest.h"
#include "launcher/platform/temp_name.h"
#include "updater_harness.h"

namespace launcher::launch {
namespace {

using platform::FakeHttpReply;
using platform::FakeHttpRule;
using testing::deflated;
using testing::pattern;
using testing_support::readText;
namespace fs = std::filesystem;

const std::string kManifest = "md5zh_TW.zip";

// An updater over one world; a second ResumeRun over the same world is the next launch.
struct ResumeRun {
  // Members are initialised in declaration order, so world and hooks must stay above up, which is
  // built from both.
  explicit ResumeRun(testing::World& w) : world(w), hooks(w.loop, w.native), up(w.services, w.store, hooks) {}

  void start(const std::string& manifest) {
    // The callback captures this, so the run must stay alive and in place while the updater can
    // still report. The order of the states matters, because succeeded() looks only at the last
    // one.
    up.update([this](const std::string& state, const platform::Value& value) {
      states.push_back(state);
      up.recordState(state, value);
    });
    // The manifest request must already be out when update() returns, since the result of findLast
    // is dereferenced at once. ASSERT_TRUE returns without a value, so start() has to stay void.
    ASSERT_TRUE(world.http.deliverCompleted(*world.http.findLast(kManifest), 200, deflated(manifest)));
  }
  void runFor(double seconds) { world.runUntil(world.loop.now() + seconds); }
  bool succeeded() const { return !states.empty() && states.back() == "success"; }

  testing::World& world;
  testing::RecordingHooks hooks;
  Updater up;
  std::vector<std::string> states;
};

// The Range and If-Range header lines of request `index`, "" when absent.
std::pair<std::string, std::string> rangeHeadersOf(const platform::FakeHttpClient& http, size_t index) {
  std::pair<std::string, std::string> out;
  // rfind with position 0 tests for a prefix, so an "If-Range: " line is not taken for a "Range: "
  // line. The offsets 7 and 10 are the lengths of the two prefixes.
  for (const auto& line : http.records()[index].headers) {
    if (line.rfind("Range: ", 0) == 0) out.first = line.substr(7);
    if (line.rfind("If-Range: ", 0) == 0) out.second = line.substr(10);
  }
  return out;
}

std::vector<size_t> requestsFor(const platform::FakeHttpClient& http, const std::string& part) {
  // Matches any part of the url and returns record indices in ascending order. A bare file name
  // also finds the same name in other folders, so tests with two such files pass the folder too.
  std::vector<size_t> out;
  for (size_t i = 0; i < http.records().size(); ++i)
    if (http.records()[i].url.find(part) != std::string::npos) out.push_back(i);
  return out;
}

bool partialLeft(testing::World& w, const std::string& relative) {
  // Either file counts, so a false result proves that both the bytes and the tag are gone, while a
  // true one proves only that one of them is there.
  return fs::exists(platform::resumePathBeside(w.dl.file(relative))) ||
         fs::exists(platform::resumeTagPathBeside(w.dl.file(relative)));
}

TEST(ResumeTest, ARestUnderAnotherValidatorIsRefusedAndABadValidatorIsNeverSent) {
  // MD5 unchecked, as by default: only the validators keep two versions out of one file.
  const std::string content = pattern(1000);
  const std::string other(1000, 'Z');
  const std::string value = platform::md5Hex(content) + "_1000";
  // Builds a 206 whose range and length fit the 400 kept bytes exactly, but whose 600 bytes are
  // all 'Z'. Size and offset cannot give it away, so only the validator can.
  const auto restOf = [&](std::string etag, std::string lastModified) {
    FakeHttpReply r = FakeHttpReply::completed(206, other.substr(400));
    r.headers = {"Content-Range: bytes 400-999/1000"};
    if (!etag.empty()) r.headers.push_back("ETag: " + etag);
    if (!lastModified.empty()) r.headers.push_back("Last-Modified: " + lastModified);
    return r;
  };
  const std::string date = "Wed, 21 Oct 2026 07:28:00 GMT";
  // A cut 200 built by hand, with a Last-Modified and no ETag, so the date has to serve as the
  // If-Range validator.
  FakeHttpReply cutUnderDate = FakeHttpReply::failed(platform::kFakeCutTransfer);
  cutUnderDate.status = 200;
  cutUnderDate.partial = content.substr(0, 400);
  cutUnderDate.headers = {"Last-Modified: " + date};
  struct Case {
    std::string name;
    FakeHttpReply first, rest;
    std::string ifRange;  // sent with the second request; "" : no Range either
    bool refusedRest;
  } cases[] = {
      {"a 206 under another ETag", FakeHttpReply::resource(content, "\"v1\"", 400), restOf("\"v2\"", ""), "\"v1\"", true},
      {"a 206 without a validator", FakeHttpReply::resource(content, "\"v1\"", 400), restOf("", ""), "\"v1\"", true},
      {"a 206 under another date", cutUnderDate, restOf("", "Thu, 22 Oct 2026 07:28:00 GMT"), date, true},
      {"an ETag with CR LF is never kept", FakeHttpReply::resource(content, "\"abc\"\r\nX-Injected: yes", 400),
       FakeHttpReply::resource(content, "\"v1\""), "", false},
      {"an ETag with another control byte", FakeHttpReply::resource(content, "\"a\x01b\"", 400),
       FakeHttpReply::resource(content, "\"v1\""), "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::World w;
    // Rules for one file are used up in order: the cut answer once, the answer to the second
    // request once, then the whole file for as many requests as follow.
    w.setResource("1.0.0.1", "http://m1");
    w.http.addRule(FakeHttpRule{"big.bin", c.first, 0.05, 1});
    w.http.addRule(FakeHttpRule{"big.bin", c.rest, 0.05, 1});
    w.http.addRule(FakeHttpRule{"big.bin", FakeHttpReply::resource(content, "\"v1\""), 0.05, -1});
    ResumeRun run(w);
    run.start("big.bin@" + value);
    run.runFor(20);
    ASSERT_TRUE(run.succeeded());
    const auto asked = requestsFor(w.http, "big.bin");
    // A refused rest needs a third request to get the right bytes, while a first answer with an
    // unusable ETag is already made good by the second, hence at least two.
    ASSERT_GE(asked.size(), 2u);
    const auto [range, ifRange] = rangeHeadersOf(w.http, asked[1]);
    EXPECT_EQ(ifRange, c.ifRange);
    // The 400 kept bytes are offsets 0 to 399, so the rest starts at 400. Without a usable
    // validator neither header is sent and the whole file is asked for.
    EXPECT_EQ(range, c.ifRange.empty() ? "" : "bytes=400-");
    // A CR LF copied from a stored validator would end the header line early and turn its tail
    // into a header of its own, so the lines of each request are checked, not just the second's.
    for (size_t i : asked)
      for (const auto& line : w.http.records()[i].headers)
        EXPECT_EQ(line.find_first_of("\r\n\x01"), std::string::npos) << "request " << i << ": " << line;
    EXPECT_EQ(readText(w.dl.file("big.bin")), content) << "never the kept bytes with another version's rest";
    // A refused 206 leaves exactly one bad_validator record. An ETag that was never kept leaves
    // none, because no rest is asked for and so none can be refused.
    EXPECT_EQ(w.trace.records.empty() ? 0 : std::count_if(w.trace.records.begin(), w.trace.records.end(),
                                                          [](const auto& r) { return r.first == "bad_validator"; }),
              c.refusedRest ? 1 : 0);
    EXPECT_FALSE(partialLeft(w, "big.bin"));
  }
  // A tag on disk whose validator holds a CR (left by an older launcher) is not resumed.
  EXPECT_FALSE(formats::parseResumeTag(std::string("v_1\n\"a\"\rX: y\n400\n")));
  // The counterpart to the line above: value, validator and byte count on a line each do parse, so
  // the refusal comes from the validator line and not from the layout.
  EXPECT_TRUE(formats::parseResumeTag(std::string("v_1\n\"a\"\n400\n")));
}

TEST(ResumeTest, HowTheAnswerToTheRestIsTaken) {
  const std::string content = pattern(1000);
  const std::string value = platform::md5Hex(content) + "_1000";
  struct Case {
    std::string name;
    // Answers after the first, cut one (400 of 1000 bytes under ETag "v1").
    std::vector<FakeHttpReply> later;
    // What each later request carries: the Range asked for ("" for none).
    std::vector<std::string> ranges;
  };
  // The fake normally honours a Range; with this flag it sends all 1000 bytes under the same ETag.
  // Appending them to the 400 kept would give 1400, so the partial must be started over.
  FakeHttpReply ignoring = FakeHttpReply::resource(content, "\"v1\"");
  ignoring.ignoreRanges = true;
  // The cut counts the bytes of this answer, not of the file: 300 more after the 400 kept make
  // 700, which is where the next request starts.
  FakeHttpReply cutAgain = FakeHttpReply::resource(content, "\"v1\"", 300);
  // 1200 bytes against a manifest size of 1000 cannot be the start of the right file, so neither
  // they nor the earlier 400 are used again.
  FakeHttpReply tooLong = FakeHttpReply::failed(platform::kFakeCutTransfer);
  tooLong.status = 200;
  tooLong.partial = pattern(1200);
  tooLong.headers = {"ETag: \"v1\""};
  // This tag differs from "v1", so the fake answers with a 200 that is cut at 500. If-Range needs
  // a strong validator, so those 500 bytes cannot be resumed and the next request carries no
  // Range.
  FakeHttpReply weakTag = FakeHttpReply::resource(content, "W/\"weak\"", 500);
  const Case cases[] = {
      {"206 appends", {FakeHttpReply::resource(content, "\"v1\"")}, {"bytes=400-"}},
      {"a second cut appends again",
       {cutAgain, FakeHttpReply::resource(content, "\"v1\"")},
       {"bytes=400-", "bytes=700-"}},
      {"200 from a server that ignores ranges starts over", {ignoring}, {"bytes=400-"}},
      {"200 for a changed validator starts over", {FakeHttpReply::resource(content, "\"v2\"")}, {"bytes=400-"}},
      {"416 drops the partial and fetches the whole file",
       {FakeHttpReply::completed(416, ""), FakeHttpReply::resource(content, "\"v1\"")},
       {"bytes=400-", ""}},
      {"a cut 200 past the manifest size keeps nothing",
       {tooLong, FakeHttpReply::resource(content, "\"v1\"")},
       {"bytes=400-", ""}},
      {"a weak tag is no validator",
       {weakTag, FakeHttpReply::resource(content, "\"v1\"")},
       {"bytes=400-", ""}},
      {"a 206 for another offset is not stored",
       {[&] {
          // Asked for offset 400, the server answers from 300. Appending these 700 bytes to the
          // 400 kept would repeat 100 of them and give 1100.
          FakeHttpReply r = FakeHttpReply::completed(206, content.substr(300));
          r.headers = {"Content-Range: bytes 300-999/1000"};
          return r;
        }(),
        FakeHttpReply::resource(content, "\"v1\"")},
       {"bytes=400-", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::World w;
    // With the MD5 checked, a file put together wrongly would be fetched again and show up as an
    // extra request.
    w.globals.set(Updater::kVerifyMd5Setting, "1");
    w.setResource("1.0.0.1", "http://m1");
    w.http.addRule(FakeHttpRule{"big.bin", FakeHttpReply::resource(content, "\"v1\"", 400), 0.05, 1});
    for (const auto& reply : c.later) w.http.addRule(FakeHttpRule{"big.bin", reply, 0.05, 1});
    ResumeRun run(w);
    // In a folder the failed transfer must create for its partial.
    run.start("res/big.bin@" + value);
    run.runFor(10);
    ASSERT_TRUE(run.succeeded());
    const auto asked = requestsFor(w.http, "big.bin");
    // The count is exact: one request for the cut answer and one for each later reply, so a
    // needless retry fails the test.
    ASSERT_EQ(asked.size(), c.later.size() + 1);
    EXPECT_EQ(rangeHeadersOf(w.http, asked[0]).first, "") << "the first request asks for the whole file";
    for (size_t i = 0; i < c.ranges.size(); ++i) {
      SCOPED_TRACE("request " + std::to_string(i + 1));
      const auto [range, ifRange] = rangeHeadersOf(w.http, asked[i + 1]);
      EXPECT_EQ(range, c.ranges[i]);
      // If-Range has a meaning only beside a Range, so both are present or both absent. The
      // validator is that of the first answer, also after a second cut.
      EXPECT_EQ(ifRange, c.ranges[i].empty() ? "" : "\"v1\"");
    }
    EXPECT_EQ(readText(w.dl.file("res/big.bin")), content) << "stored whole, its MD5 checked over all of it";
    EXPECT_FALSE(partialLeft(w, "res/big.bin"));
    EXPECT_EQ(run.up.progress().storedBytes, 1000) << "a resumed file counts once";
    EXPECT_EQ(run.up.progress().finished, 1);
  }
}

TEST(ResumeTest, AResumedFileWhoseWholeContentIsWrongIsNotStored) {
  testing::World w;
  const std::string content = pattern(1000);
  w.globals.set(Updater::kVerifyMd5Setting, "1");
  w.setResource("1.0.0.1", "http://m1");
  // The rest comes from another file under the same validator: the whole has the wrong MD5.
  w.http.addRule(FakeHttpRule{"big.bin", FakeHttpReply::resource(content, "\"v1\"", 400), 0.05, 1});
  // The ETag matches and the length is right, 400 kept plus 600 sent, so the validator and size
  // checks pass and only the MD5 over the whole can tell.
  w.http.addRule(FakeHttpRule{"big.bin", FakeHttpReply::resource(pattern(1000, 'b'), "\"v1\""), 0.05, 1});
  w.http.addRule(FakeHttpRule{"big.bin", FakeHttpReply::resource(content, "\"v1\""), 0.05, -1});
  ResumeRun run(w);
  run.start("big.bin@" + platform::md5Hex(content) + "_1000");
  run.runFor(10);
  ASSERT_TRUE(run.succeeded());
  const auto asked = requestsFor(w.http, "big.bin");
  // One request for the cut answer, one for the wrong rest, one for the whole file after the
  // checksum failed.
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_EQ(rangeHeadersOf(w.http, asked[1]).first, "bytes=400-");
  EXPECT_EQ(rangeHeadersOf(w.http, asked[2]).first, "") << "the bad whole drops the partial";
  EXPECT_EQ(readText(w.dl.file("big.bin")), content);
  bool sawChecksum = false;
  for (const auto& [event, fields] : w.trace.records) sawChecksum = sawChecksum || event == "bad_checksum";
  EXPECT_TRUE(sawChecksum);
}

TEST(ResumeTest, TheNextLaunchResumesAnUnchangedEntryAndDropsTheOthers) {
  testing::World w;
  const std::string big = pattern(1000), other = pattern(800, 'c'), text = pattern(900, 'd');
  w.setResource("1.0.0.1", "http://m1");
  // Each cut length is the offset a resume would start from. For a.txt the 20 bytes are counted in
  // the deflated body, not in the text.
  w.http.addRule(FakeHttpRule{"big.bin", FakeHttpReply::resource(big, "\"b\"", 250), 0.05, 1});
  w.http.addRule(FakeHttpRule{"other.bin", FakeHttpReply::resource(other, "\"o\"", 100), 0.05, 1});
  w.http.addRule(FakeHttpRule{"gone.bin", FakeHttpReply::resource(other, "\"g\"", 100), 0.05, 1});
  w.http.addRule(FakeHttpRule{"a.txt", FakeHttpReply::resource(deflated(text), "\"t\"", 20), 0.05, 1});
  {
    // The inner scope destroys this updater with its retries still pending, while the world, with
    // its files and request records, lives on for the next launch.
    ResumeRun first(w);
    // Entries are separated by CR, each a path, an @ and a value that ends in the size. The MD5
    // setting is left off here, so m1 to m4 need not be real digests.
    first.start("big.bin@m1_1000\rother.bin@m2_800\rgone.bin@m3_800\ra.txt@m4_900");
    // Every first answer is cut; the launcher is killed before the retries answer.
    first.runFor(2.5);
    // A text file keeps its bytes as served, like any other.
    for (const char* kept : {"big.bin", "other.bin", "gone.bin", "a.txt"}) EXPECT_TRUE(partialLeft(w, kept)) << kept;
  }
  // The cutting rules must go, so that the next launch is answered in full. gone.bin gets no new
  // rule because nothing should ask for it.
  w.http.clearRules();
  w.http.addRule(FakeHttpRule{"big.bin", FakeHttpReply::resource(big, "\"b\""), 0.05, -1});
  w.http.addRule(FakeHttpRule{"other.bin", FakeHttpReply::resource(other, "\"o\""), 0.05, -1});
  w.http.addRule(FakeHttpRule{"a.txt", FakeHttpReply::resource(deflated(text), "\"t\""), 0.05, -1});
  // The request records run on across launches, so this count marks where those of the second one
  // begin.
  const size_t before = w.http.count();
  ResumeRun next(w);
  // other.bin's value changed; gone.bin is no longer in the manifest.
  next.start("big.bin@m1_1000\rother.bin@m9_800\ra.txt@m4_900");
  // These three checks run before the clock moves on, so stale partials have to be dropped while
  // the manifest is being compared, not when a download starts.
  EXPECT_FALSE(partialLeft(w, "gone.bin")) << "removed at the comparison";
  EXPECT_FALSE(partialLeft(w, "other.bin")) << "its bytes belong to the old value";
  EXPECT_TRUE(partialLeft(w, "big.bin"));
  next.runFor(10);
  ASSERT_TRUE(next.succeeded());
  struct Expect {
    const char* path;
    std::string range;
  };
  // big.bin goes on after its 250 bytes and a.txt after its 20. other.bin went from m2 to m9, so
  // its 100 bytes are useless and it is fetched whole.
  for (const Expect& e : {Expect{"big.bin", "bytes=250-"}, Expect{"other.bin", ""}, Expect{"a.txt", "bytes=20-"}}) {
    SCOPED_TRACE(e.path);
    std::vector<size_t> asked;
    for (size_t i : requestsFor(w.http, e.path))
      if (i >= before) asked.push_back(i);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(rangeHeadersOf(w.http, asked[0]).first, e.range);
    EXPECT_FALSE(partialLeft(w, e.path));
  }
  EXPECT_EQ(readText(w.dl.file("big.bin")), big);
  EXPECT_EQ(readText(w.dl.file("other.bin")), other);
  // The 20 deflated bytes kept and the rest are inflated as one stream; inflating the rest alone
  // could not give this text.
  EXPECT_EQ(readText(w.dl.file("a.txt")), text);
}

// What a killed launch leaves when its transfer appended to the partial as it arrived: the tag
// written at the answer's start and a partial that may be longer. The next launch resumes from
// the partial's length only when the tag vouches for it, else fetches the whole file.
TEST(ResumeTest, APartialLeftByAKillIsUsedOnlyWhenItsTagVouchesForIt) {
  const std::string content = pattern(1000);
  struct Case {
    std::string name;
    std::string tag;  // "" plants none
    size_t partialBytes;
    std::string range;  // asked for by the next launch, "" for the whole file
  };
  // The tag's count is a lower bound for the partial, not its length: 640 bytes against a count of
  // 200 resume at 640, but against 700 they are refused. With 1000 of 1000 bytes there is no rest
  // to ask for. The torn tag ends in a "2" without its newline, which may be the start of a longer
  // number, so it does not count.
  const Case cases[] = {
      {"bytes appended past the tag's count are kept", "m1_1000\n\"v1\"\n200\n", 640, "bytes=640-"},
      {"a tag written at the start of a 200", "m1_1000\n\"v1\"\n0\n", 300, "bytes=300-"},
      {"a tag of another value", "m0_1000\n\"v1\"\n200\n", 640, ""},
      {"a tag without a validator", "m1_1000\n\n200\n", 640, ""},
      {"a partial shorter than its tag's count", "m1_1000\n\"v1\"\n700\n", 640, ""},
      {"a partial as long as the whole file", "m1_1000\n\"v1\"\n0\n", 1000, ""},
      {"a partial longer than the manifest size", "m1_1000\n\"v1\"\n0\n", 1200, ""},
      {"a partial without a tag", "", 640, ""},
      {"a torn tag", "m1_1000\n\"v1\"\n2", 640, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::World w;
    w.setResource("1.0.0.1", "http://m1");
    w.http.addRule(FakeHttpRule{"big.bin", FakeHttpReply::resource(content, "\"v1\""), 0.05, -1});
    const std::string target = w.dl.file("big.bin");
    // The updater has not run in this world yet, so the test makes the folder for the files it
    // plants.
    fs::create_directories(fs::path(target).parent_path());
    // The planted bytes have to equal the start of the content, since the cases that resume keep
    // them and must still end up with the right file.
    testing_support::writeText(platform::resumePathBeside(target), pattern(1200).substr(0, c.partialBytes));
    if (!c.tag.empty()) testing_support::writeText(platform::resumeTagPathBeside(target), c.tag);
    ResumeRun run(w);
    run.start("big.bin@m1_1000");
    run.runFor(5);
    ASSERT_TRUE(run.succeeded());
    const std::vector<size_t> asked = requestsFor(w.http, "big.bin");
    // A single request shows that the tag is judged before asking: a bad partial costs no failed
    // attempt first.
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(rangeHeadersOf(w.http, asked[0]).first, c.range);
    // The validator can only have come from the tag on disk, as this updater has seen no answer
    // for the file yet.
    if (!c.range.empty()) {
      EXPECT_EQ(rangeHeadersOf(w.http, asked[0]).second, "\"v1\"");
    }
    EXPECT_EQ(readText(target), content);
    EXPECT_FALSE(partialLeft(w, "big.bin"));
  }
}

// Two entries of one stored path (a locale variant) in flight at once: only the first one's client
// appends to the partial, so their answers never mix in it; once it ends the next may.
TEST(ResumeTest, OnlyOneRequestAtATimeAppendsToAPartial) {
  testing::World w;
  const std::string big = pattern(2000000), variant = pattern(2000000, 'k');
  w.setResource("1.0.0.1", "http://m1");
  // The one-second delay keeps both large answers open together, so that they compete for the one
  // stored path.
  w.http.addRule(FakeHttpRule{"a/big.bin", FakeHttpReply::resource(big, "\"b\""), 1.0, -1});
  w.http.addRule(FakeHttpRule{"zh-TW/big.bin", FakeHttpReply::resource(variant, "\"v\""), 1.0, -1});
  w.http.addRule(FakeHttpRule{"small.bin", FakeHttpReply::resource(pattern(10), "\"s\""), 0.05, -1});
  ResumeRun run(w);
  run.start("a/big.bin@m1_2000000\ra/zh-TW/big.bin@m2_2000000\rsmall.bin@m3_10");
  run.runFor(10);
  ASSERT_TRUE(run.succeeded());
  const auto first = requestsFor(w.http, "a/big.bin"), second = requestsFor(w.http, "zh-TW/big.bin");
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 1u);
  // All three requests are expected to have a sink, also the one that may not append while the
  // other does, so a sink alone does not show who writes to the partial.
  for (size_t index : {first[0], second[0], requestsFor(w.http, "small.bin")[0]})
    EXPECT_TRUE(w.http.records()[index].bodySink) << w.http.records()[index];
  const std::string stored = readText(w.dl.file("a/big.bin"));
  // Which of the two answers ends up stored is left open; the test only demands that it is one of
  // them from end to end.
  EXPECT_TRUE(stored == big || stored == variant) << "one answer whole, never a mix";
  EXPECT_FALSE(partialLeft(w, "a/big.bin"));
}

// Bytes that do not compress, so a text file's body as served is about as long as its content.
std::string noise(size_t size) {
  std::string out(size, '\0');
  // The fixed start value makes the bytes the same in each run. It must not be zero, because
  // shifts and xors of zero stay zero and the output would then compress well.
  uint32_t x = 2463534242u;
  for (char& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return out;
}

TEST(ResumeTest, ATextFileOnASlowLineResumesAndIsStoredInflated) {
  struct Case {
    std::string name;
    std::string path;
    size_t size;
    double bytesPerSecond;
    size_t requests;  // the first and as many rests as the time-outs need
    // Leaves room for one transfer of the body plus start, time-out and retry, not for fetching
    // much of it twice: 40000 bytes at 1100 a second take about 36 s of the 45, 1000000 at 2000
    // take 500 of the 520, and 1500000 take 750 of the 780.
    double storedBy;  // seconds after the manifest
  } cases[] = {
      {"a 40 KB script at 1.1 KB/s", "scripts/main.lua", 40000, 1100, 2, 45},
      {"a 1 MB script at 2 KB/s", "scripts/big.lua", 1000000, 2000, 2, 520},
      {"a 1.5 MB text at 2 KB/s, appended as it arrives", "data/strings.txt", 1500000, 2000, 2, 780},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string content = noise(c.size);
    const std::string value = platform::md5Hex(content) + "_" + std::to_string(c.size);
    testing::World w;
    w.setResource("1.0.0.1", "http://m1");
    FakeHttpReply slow = FakeHttpReply::resource(deflated(content), "\"t1\"");
    slow.bytesPerSecond = c.bytesPerSecond;
    // The rule has no limit, so the rest arrives as slowly as the first answer. Nothing cuts the
    // body on purpose here; the updater's own time-out ends the first request.
    w.http.addRule(FakeHttpRule{c.path, slow, 0.05, -1});
    ResumeRun run(w);
    run.start(c.path + "@" + value);
    // Taken after start() has delivered the manifest, so storedBy counts from there. The loop
    // moves in steps of one second and stops at the first success.
    const double started = w.loop.now();
    while (!run.succeeded() && w.loop.now() - started < c.storedBy) run.runFor(1);
    ASSERT_TRUE(run.succeeded()) << "stored by " << c.storedBy << " s";
    EXPECT_EQ(readText(w.dl.file(c.path)), content) << "stored inflated";
    const auto asked = requestsFor(w.http, c.path);
    ASSERT_EQ(asked.size(), c.requests);
    EXPECT_EQ(rangeHeadersOf(w.http, asked[0]).first, "");
    for (size_t i = 1; i < asked.size(); ++i) {
      const auto [range, ifRange] = rangeHeadersOf(w.http, asked[i]);
      // The exact offset depends on how much had arrived at the time-out, so only the form of the
      // header is checked.
      EXPECT_EQ(range.rfind("bytes=", 0), 0u) << "request " << i << " asks for the rest: " << range;
      EXPECT_EQ(ifRange, "\"t1\"") << "request " << i;
    }
    EXPECT_FALSE(partialLeft(w, c.path));
  }
}

TEST(ResumeTest, TheSettingTurnsResumeOffAndFailuresCountAsBefore) {
  for (const char* setting : {"0", "off"}) {
    SCOPED_TRACE(setting);
    testing::World w;
    const std::string content = pattern(1000);
    w.globals.set(Updater::kResumeSetting, setting);
    w.setResource("1.0.0.1", "http://m1");
    // This cut answer has a strong ETag and 400 good bytes, so with resume on the next request
    // would ask for bytes=400-. Only the setting can make the difference.
    w.http.addRule(FakeHttpRule{"big.bin", FakeHttpReply::resource(content, "\"v1\"", 400), 0.05, 1});
    w.http.addRule(FakeHttpRule{"big.bin", FakeHttpReply::resource(content, "\"v1\""), 0.05, -1});
    ResumeRun run(w);
    run.start("big.bin@m_1000");
    run.runFor(0.2 + 1.0);  // the worker starts 2 s after the comparison
    // Now 2.7 s after the manifest, which is past the worker's start at 2 s and the first answer
    // 0.05 s later, so the cut has happened and would have left its partial by now.
    run.runFor(1.5);
    EXPECT_FALSE(partialLeft(w, "big.bin"));
    run.runFor(10);
    ASSERT_TRUE(run.succeeded());
    const auto asked = requestsFor(w.http, "big.bin");
    // The cut still costs one retry, as any failure does, and that retry asks for the whole file.
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(rangeHeadersOf(w.http, asked[1]).first, "");
    EXPECT_EQ(readText(w.dl.file("big.bin")), content);
  }
}

}  // namespace
}  // namespace launcher::launch
