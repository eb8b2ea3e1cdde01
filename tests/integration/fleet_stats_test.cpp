// What `mirror stats` counts from report lines, and the rollout watch of `promote
// --max-rollback-rate` and `halt --if-rollbacks-above` that decides on the same figures.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <sstream>

#include "launcher/formats/release_channel.h"
#include "launcher/launch/core/xml_util.h"
#include "publish.h"
#include "release.h"
#include "stats.h"
#include "support/temp_dir.h"
#include "watch.h"

namespace launch = launcher::launch;
namespace formats = launcher::formats;
namespace mirror = launcher::mirror;
namespace testing_support = launcher::testing_support;

namespace {

namespace fs = std::filesystem;
using testing_support::readText;
using testing_support::TempDir;
using testing_support::writeText;

// Makes one report line of a device being handed a version. All three id fields hold the same id,
// so the device is the same whichever one the reader takes. An empty channel or rollout leaves its
// fields out altogether.
std::string decision(const std::string& device, const std::string& version, int64_t t, const std::string& rollout = "",
                     double bytes = 0, const std::string& channel = "") {
  nlohmann::ordered_json j = {{"receivedAt", t}, {"idfa", device}, {"openudid", device}, {"event", "decision"}};
  if (!channel.empty()) j["channel"] = channel;
  if (!rollout.empty()) {
    j["rollout"] = rollout;
    j["rolloutVersion"] = "1.0.0.2";
    j["rolloutShare"] = 0.1;
  }
  // The version follows an app version prefix; the statistics are looked up by the part after the
  // underscore.
  j["handover"] = "1.0.5_" + version;
  j["updateBytes"] = bytes;
  j["mac"] = device;
  return j.dump();
}

// The rollback counts against the version in `rollbackfrom`. No channel is written, so these lines
// belong to the default channel.
std::string rollback(const std::string& device, const std::string& from, int64_t t, int starts = 2,
                     const std::string& reason = "failed_starts") {
  return nlohmann::ordered_json({{"receivedAt", t},
                                 {"openudid", device},
                                 {"event", "rollback"},
                                 {"rollbackfrom", "1.0.5_" + from},
                                 {"rollbackto", "1.0.5_1.0.0.1"},
                                 {"failedstarts", starts},
                                 {"reason", reason}})
      .dump();
}

mirror::FleetStats statsOf(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& l : lines) text += l + "\n";
  std::istringstream in(text);
  mirror::StatsReader reader;
  // The name given here is the one that stands in front of the line number in firstBadLine.
  reader.read(in, "reports.jsonl");
  return reader.finish();
}

TEST(FleetStatsTest, DevicesRolloutCohortsRollbacksAndFailuresPerChannelAndVersion) {
  const mirror::FleetStats s = statsOf({
      // d1 takes the rollout, crashes twice (a decision each launch) and rolls back.
      decision("d1", "1.0.0.2", 1000, "in", 4000),
      decision("d1", "1.0.0.2", 1010, "kept"),
      decision("d1", "1.0.0.2", 1020, "kept"),
      rollback("d1", "1.0.0.2", 1030),
      rollback("d1", "1.0.0.2", 1031),  // sent again: one device, one rollback
      decision("d1", "1.0.0.1", 1031, "kept"),
      // d2 takes it and stays; d3 and d4 are outside, d4 is later let in by a wider share.
      decision("d2", "1.0.0.2", 1100, "in", 6000),
      decision("d3", "1.0.0.1", 1200, "out"),
      decision("d4", "1.0.0.1", 1300, "out"),
      decision("d4", "1.0.0.2", 1400, "in", 5000),
      // A failed download counts for the version of the device's last decision.
      R"({"openudid":"d3","event":"downloadfailed","reason":"network","receivedAt":1500})",
      R"({"openudid":"d3","event":"downloadfailed","reason":"bad_size","receivedAt":1501})",
      // Other channels and events: counted apart, the launch only as a device.
      decision("b1", "1.0.0.9", 1600, "", 0, "beta"),
      R"({"openudid":"d5","event":"launch","resVersion":"0.0.0.0"})",
  });
  // Repeated and untimed lines count as lines too: ten for d1 to d4's decisions and rollbacks, two
  // failed downloads, one beta decision and one launch.
  EXPECT_EQ(s.lines, 14u);
  EXPECT_EQ(s.badLines, 0u);
  // d1 to d4, b1 from the beta channel, and d5, which sent nothing but a launch.
  EXPECT_EQ(s.devices, 6u);
  // The launch has no receivedAt. It adds a device but leaves the first and last times alone.
  EXPECT_EQ(s.untimedLines, 1u);
  EXPECT_EQ(s.firstTime, 1000);
  EXPECT_EQ(s.lastTime, 1600);

  const mirror::VersionStats* v2 = s.find("", "1.0.0.2");
  ASSERT_NE(v2, nullptr);
  // Counts devices that were ever handed the version, so d1 stays in after rolling back.
  EXPECT_EQ(v2->devices, 3u);  // d1, d2, d4
  // By each device's latest decision: d1 kept, d2 in, d3 out, d4 in.
  EXPECT_EQ(v2->rolloutIn, 2u);
  EXPECT_EQ(v2->rolloutKept, 1u);
  EXPECT_EQ(v2->rolloutOut, 1u);
  EXPECT_DOUBLE_EQ(v2->share, 0.1);
  // d1 reported the rollback at 1030 and again at 1031. The device counts once, also in the
  // reasons and failed starts below.
  EXPECT_EQ(v2->rollbacks, 1u);
  EXPECT_EQ(v2->rollbackReasons, (std::map<std::string, uint64_t>{{"failed_starts", 1}}));
  // Keyed by the number of failed starts before the rollback: one device had two.
  EXPECT_EQ(v2->failedStartsBefore, (std::map<int64_t, uint64_t>{{2, 1}}));
  // Decisions with zero bytes are no updates. That leaves 4000 for d1, 6000 for d2 and 5000 for
  // d4, which sum to 15000.
  EXPECT_EQ(v2->updates, 3u);
  EXPECT_DOUBLE_EQ(v2->updateBytes, 15000);
  EXPECT_DOUBLE_EQ(v2->maxUpdateBytes, 6000);
  // Keyed by the time a device first got the version: d1 appears at 1000 and not again at 1010 or
  // 1020.
  EXPECT_EQ(v2->adoptedAt, (std::map<int64_t, uint64_t>{{1000, 1}, {1100, 1}, {1400, 1}}));
  // The first of the two reports sets the time.
  EXPECT_EQ(v2->rolledBackAt, (std::map<int64_t, uint64_t>{{1030, 1}}));
  EXPECT_NEAR(v2->rollbackRate(), 1.0 / 3, 1e-12);

  const mirror::VersionStats* v1 = s.find("", "1.0.0.1");
  ASSERT_NE(v1, nullptr);
  EXPECT_EQ(v1->devices, 3u);  // d1 after its rollback, d3, d4 before it was let in
  // d3 sent both failures, and its last decision handed it 1.0.0.1.
  EXPECT_EQ(v1->failedDownloads, (std::map<std::string, uint64_t>{{"bad_size", 1}, {"network", 1}}));
  // The version rolled back to is not charged with the rollback.
  EXPECT_EQ(v1->rollbacks, 0u);

  const mirror::VersionStats* beta = s.find("beta", "1.0.0.9");
  ASSERT_NE(beta, nullptr);
  EXPECT_EQ(beta->devices, 1u);
  // The same version number in another channel is a separate entry, so nothing from the default
  // channel leaks into beta.
  EXPECT_EQ(s.find("beta", "1.0.0.2"), nullptr);

  // The text, the JSON and the picture say the same figures.
  std::ostringstream text, json;
  mirror::printStats(s, text);
  EXPECT_NE(text.str().find("1.0.0.2: 3 devices"), std::string::npos) << text.str();
  // The four deciding are the sum of the cohorts, 2 + 1 + 1, and so more than the three devices
  // that took the version.
  EXPECT_NE(text.str().find("in 2, kept 1, out 1 of 4 devices deciding"), std::string::npos) << text.str();
  EXPECT_NE(text.str().find("rollbacks: 1 of 3 devices (33.3%)"), std::string::npos) << text.str();
  mirror::printStatsJson(s, json);
  const nlohmann::json j = nlohmann::json::parse(json.str());
  ASSERT_EQ(j["versions"].size(), 3u);
  EXPECT_EQ(j["versions"][1]["version"], "1.0.0.2");
  EXPECT_EQ(j["versions"][1]["rollout"]["kept"], 1);
  // Adoption in the JSON is a running total, unlike the counts per time in adoptedAt: 1 at 1000, 2
  // at 1100, 3 at 1400.
  EXPECT_EQ(j["versions"][1]["adoption"].back(), nlohmann::json::array({1400, 3}));
  const std::string svg = mirror::statsSvg(s);
  EXPECT_NE(svg.find("1 rolled back (33.3%)"), std::string::npos);
  EXPECT_NE(svg.find("1.0.0.9 (beta)"), std::string::npos);
}

TEST(FleetStatsTest, LinesThatAreNoReportAreSkippedWithTheFirstNamedAndTheRestCount) {
  struct Case {
    std::string line;
    bool read;
    std::string device;  // the device it counts for, when read
  };
  // The checks after the loop pick cases by index, so new ones belong at the end. The deep case
  // has brackets inside strings, which must not end the nesting. The bad ones cover a missing or
  // empty id, an unclosed object, text after it, an array, an unknown escape, a malformed number
  // and a raw tab in a string.
  const Case cases[] = {
      {R"({"openudid":"a","event":"launch"})", true, "a"},
      {R"(  {"openudid" : "a" , "event":"launch"}  )", true, "a"},
      {R"({"openudid":"\u0061","event":"launch"})", true, "a"},  // the same device, escaped
      {R"({"openudid":"x\"y","event":"launch"})", true, "x\"y"},
      {R"({"idfa":"b","deep":{"a":["}",{"b":"]"}]},"n":-1.5e3,"t":true,"f":false,"z":null})", true, "b"},
      {R"({"mac":"c"})", true, "c"},
      {R"({"event":"launch"})", false, ""},
      {R"({"openudid":""})", false, ""},
      {R"({"openudid":"a")", false, ""},
      {R"({"openudid":"a"} trailing)", false, ""},
      {R"(["openudid","a"])", false, ""},
      {R"({"openudid":"a\q"})", false, ""},
      {R"({"openudid":"a","n":1.2.3})", false, ""},
      {"{\"openudid\":\"a\tb\"}", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const mirror::FleetStats s = statsOf({c.line});
    EXPECT_EQ(s.lines, 1u);
    EXPECT_EQ(s.badLines, c.read ? 0u : 1u);
    EXPECT_EQ(s.devices, c.read ? 1u : 0u);
    // Searching backwards from position 0 can match just at the start, so this tests for the
    // prefix of file name and line number.
    if (!c.read) EXPECT_EQ(s.firstBadLine.rfind("reports.jsonl:1: ", 0), 0u) << s.firstBadLine;
  }
  // Escaped and plain spellings of one id are one device; a bad line loses none of the others.
  const mirror::FleetStats s = statsOf({cases[0].line, "garbage", cases[2].line, cases[6].line, cases[4].line});
  // Cases 0 and 2 both spell device "a", and case 4 is device "b".
  EXPECT_EQ(s.devices, 2u);
  EXPECT_EQ(s.badLines, 2u);
  // The second line is named because it is the first bad one; the fourth, a report without a
  // device id, is just counted.
  EXPECT_EQ(s.firstBadLine, "reports.jsonl:2: not a JSON object");
}

// A long line, longer than the read block, and a last line without its line end.
TEST(FleetStatsTest, LinesAreReadWhateverTheirLengthAndTheLastWithoutItsEnd) {
  // The padding is 3 << 20, or 3,145,728 characters, so the line has to be put together from
  // several reads.
  const std::string big = R"({"openudid":"long","pad":")" + std::string(3 << 20, 'x') + "\"}";
  std::istringstream in(big + "\n" + R"({"openudid":"last"})");
  mirror::StatsReader reader;
  reader.read(in, "r");
  const mirror::FleetStats s = reader.finish();
  EXPECT_EQ(s.lines, 2u);
  EXPECT_EQ(s.badLines, 0u);
  EXPECT_EQ(s.devices, 2u);
}

// ---- the rollout watch ----

struct WatchedMirror {
  // Versions are published from `tree` into `out`, the served document goes to `lists`, and `work`
  // holds the report files.
  TempDir tree, out, lists, work;

  void publish(const std::string& version) {
    // The script's content changes with the version, so two published versions differ.
    writeText(tree.file("script/main.lua"), "return '" + version + "'");
    mirror::PublishOptions o;
    o.source = tree.path();
    o.out = out.path();
    o.resversion = version;
    o.appversion = "1.0.5";
    // App version and bundle are part of the document's file name; share() has to use the same two
    // values to find it.
    o.bundle = "com.example.game";
    o.mirrorUrls = {"http://127.0.0.1:1/res"};
    o.serverlistOut = lists.path();
    o.deltasFrom = 0;
    std::ostringstream log;
    ASSERT_TRUE(mirror::publish(o, log).ok);
  }
  mirror::PromoteOptions promoteOptions(const std::string& version, double share) const {
    mirror::PromoteOptions p;
    p.out = out.path();
    p.version = version;
    p.share = share;
    // A fixed time, later than the reports fleet() makes, keeps runs repeatable.
    p.now = 5000;
    return p;
  }
  // 1.0.0.1 live, 1.0.0.2 rolling out to 10%.
  void stageRollout() {
    // Both versions are published before either is promoted. The first promote, at share 1, gives
    // the second a live version to roll out beside.
    ASSERT_NO_FATAL_FAILURE(publish("1.0.0.1"));
    ASSERT_NO_FATAL_FAILURE(publish("1.0.0.2"));
    std::ostringstream log;
    ASSERT_TRUE(mirror::promote(promoteOptions("1.0.0.1", 1), log).ok);
    ASSERT_TRUE(mirror::promote(promoteOptions("1.0.0.2", 0.1), log).ok);
  }
  std::string reports(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& l : lines) text += l + "\n";
    // The counter gives each call its own file, so a second set of reports does not overwrite the
    // first.
    const std::string path = work.file("reports-" + std::to_string(++files) + ".jsonl");
    writeText(path, text);
    return path;
  }
  // The rollout's share in the channel's document ("" without a rollout).
  std::string share() const {
    // Reads the document devices are served, not the history, so it shows whether a command really
    // took effect.
    auto parsed = launch::collect(readText(lists.file(formats::serverListName("com.example.game", "1.0.5", ""))));
    for (const auto& item : parsed.items)
      if (const auto* e = std::get_if<launch::XmlElement>(&item); e && e->label == "rollout") return e->xarg.at("share");
    return "";
  }
  std::vector<nlohmann::json> watchHistory() const {
    // This local hides the member `out`, so the history's path is fetched through out_file().
    std::vector<nlohmann::json> out;
    std::istringstream in(readText(out_file()));
    std::string line;
    // The history holds other actions as well, such as the promotes of stageRollout, and those are
    // passed over.
    while (std::getline(in, line))
      if (auto j = nlohmann::json::parse(line); j["action"] == "watch") out.push_back(j);
    return out;
  }
  std::string out_file() const { return out.file(mirror::kHistoryFile); }
  int files = 0;
};

// `took` devices on 1.0.0.2 of which `rolledBack` rolled it back.
std::vector<std::string> fleet(int took, int rolledBack) {
  std::vector<std::string> lines;
  for (int i = 0; i < took; ++i) {
    lines.push_back(decision("d" + std::to_string(i), "1.0.0.2", 1000 + i, "in", 100));
    // The first `rolledBack` devices roll back, each a thousand time units after its decision.
    if (i < rolledBack) lines.push_back(rollback("d" + std::to_string(i), "1.0.0.2", 2000 + i));
  }
  // Fifty devices outside the rollout must not dilute the rate. With 5 rollbacks among 20 the rate
  // is 0.25; counting these too would make it 5 of 70, about 0.07, and hide the problem.
  for (int i = 0; i < 50; ++i) lines.push_back(decision("o" + std::to_string(i), "1.0.0.1", 1000 + i, "out"));
  return lines;
}

TEST(RolloutWatchTest, PromoteWidensOnlyUnderTheLimitAndHaltHaltsOnlyAboveIt) {
  struct Case {
    const char* name;
    int took, rolledBack;
    double limit;
    int promoteExit;          // --max-rollback-rate limit, widening 10% to 50%
    const char* shareAfter;   // of the document after the promote
    int haltExit;             // --if-rollbacks-above limit, on the 10% rollout
  };
  // The limit itself belongs to neither side: 3 of 20 is 0.15 and widens, 4 of 20 is exactly 0.2
  // and neither widens nor halts, 5 of 20 is 0.25 and halts. Nine devices are below the minimum,
  // so even nine rollbacks lead to no halt, and no widening either.
  const Case cases[] = {
      {"healthy", 20, 0, 0.2, 0, "0.5", 2},
      {"a few rollbacks under the limit", 20, 3, 0.2, 0, "0.5", 2},
      {"exactly at the limit", 20, 4, 0.2, 2, "0.1", 2},
      {"above the limit", 20, 5, 0.2, 2, "0.1", 0},
      {"every device rolled back", 20, 20, 0.2, 2, "0.1", 0},
      {"too few devices to decide", 9, 9, 0.2, 2, "0.1", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool halting : {false, true}) {
      // Each command gets a fresh mirror, since a promote that widens would change the share the
      // halt starts from.
      WatchedMirror m;
      ASSERT_NO_FATAL_FAILURE(m.stageRollout());
      mirror::WatchOptions w;
      w.reports = {m.reports(fleet(c.took, c.rolledBack))};
      w.limit = c.limit;
      std::ostringstream out;
      if (!halting) {
        const mirror::CommandResult r = mirror::watchedPromote(m.promoteOptions("1.0.0.2", 0.5), w, out);
        // Exit code 0 means the step was taken and 2 that the watch declined it; 1 is kept for
        // errors, as the unreadable reports test shows.
        EXPECT_EQ(r.exitCode(), c.promoteExit) << out.str() << r.error;
        EXPECT_EQ(m.share(), c.shareAfter);
        const auto history = m.watchHistory();
        ASSERT_EQ(history.size(), 1u) << "widened or held, the decision is recorded";
        EXPECT_EQ(history[0]["decision"], c.promoteExit == 0 ? "widened" : "held");
        EXPECT_EQ(history[0]["devices"], c.took);
        EXPECT_EQ(history[0]["rollbacks"], c.rolledBack);
        EXPECT_EQ(history[0]["minDevices"], mirror::kDefaultMinDevices);
      } else {
        mirror::HaltOptions h;
        h.out = m.out.path();
        h.now = 5000;
        const mirror::CommandResult r = mirror::watchedHalt(h, w, out);
        EXPECT_EQ(r.exitCode(), c.haltExit) << out.str() << r.error;
        // Halting leaves the rollout in the document with share "0"; a declined halt leaves the
        // staged 10%.
        EXPECT_EQ(m.share(), c.haltExit == 0 ? "0" : "0.1");
        const auto history = m.watchHistory();
        // This differs from promote, which records a held decision too.
        EXPECT_EQ(history.size(), c.haltExit == 0 ? 1u : 0u) << "only a halt is recorded";
        if (!history.empty()) EXPECT_EQ(history[0]["decision"], "halted");
      }
      // The figures decided on are printed.
      EXPECT_NE(out.str().find(std::to_string(c.took) + " devices took it, " + std::to_string(c.rolledBack) +
                               " rolled back"),
                std::string::npos)
          << out.str();
    }
  }
}

TEST(RolloutWatchTest, AnUnreadableReportsFileIsAnErrorAndChangesNothing) {
  WatchedMirror m;
  ASSERT_NO_FATAL_FAILURE(m.stageRollout());
  std::ostringstream log;
  // The whole history is kept as text, so even an added line would show in the comparison at the
  // end.
  const std::string before = readText(m.out_file());
  mirror::WatchOptions w;
  w.reports = {m.work.file("missing.jsonl")};
  w.limit = 0.2;
  const mirror::CommandResult promoted = mirror::watchedPromote(m.promoteOptions("1.0.0.2", 1), w, log);
  // Missing figures must not pass for a decision: the code is 1, not the 2 of a held promote.
  EXPECT_EQ(promoted.exitCode(), 1);
  EXPECT_NE(promoted.error.find("missing.jsonl"), std::string::npos) << promoted.error;
  mirror::HaltOptions h;
  h.out = m.out.path();
  EXPECT_EQ(mirror::watchedHalt(h, w, log).exitCode(), 1);
  EXPECT_EQ(readText(m.out_file()), before);
  EXPECT_EQ(m.share(), "0.1");
}

// The watch decides from what devices are served: a history edited to say the rollout is halted
// (or that it is another version's) does not stop a halt of the rollout the document serves.
TEST(RolloutWatchTest, TheWatchGoesByTheServedDocumentNotAHandEditedHistory) {
  struct Case {
    const char* name;
    const char* field;
    nlohmann::json value;
  };
  const Case cases[] = {{"the history says halted", "share", 0},
                        {"the history says another version rolls out", "rollout", "1.0.0.3"},
                        {"the history says nothing rolls out", "rollout", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WatchedMirror m;
    ASSERT_NO_FATAL_FAILURE(m.stageRollout());
    // The last promote's line again, its state edited.
    std::istringstream in(readText(m.out_file()));
    std::string line, last;
    while (std::getline(in, line))
      if (line.find("\"state\"") != std::string::npos) last = line;
    auto edited = nlohmann::json::parse(last);
    // One field is changed in each case, and the rest of the state stays as the promote wrote it.
    edited["state"][c.field] = c.value;
    edited.erase("before");
    // The edited line is appended, which makes it the newest entry while the true ones stay above
    // it.
    writeText(m.out_file(), readText(m.out_file()) + edited.dump() + "\n");

    mirror::WatchOptions w;
    // 5 of 20 is 0.25, over the limit of 0.2, so a halt is due and a refusal could come just from
    // believing the history.
    w.reports = {m.reports(fleet(20, 5))};
    w.limit = 0.2;
    mirror::HaltOptions h;
    h.out = m.out.path();
    h.now = 5000;
    std::ostringstream out;
    const mirror::CommandResult r = mirror::watchedHalt(h, w, out);
    EXPECT_EQ(r.exitCode(), 0) << out.str() << r.error;
    EXPECT_EQ(m.share(), "0") << out.str();
    EXPECT_NE(out.str().find("20 devices took it, 5 rolled back"), std::string::npos) << out.str();
  }
}

}  // namespace
