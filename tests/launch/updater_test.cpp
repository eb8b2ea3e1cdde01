#include "launcher/launch/run/updater.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <tuple>

#include "launcher/launch/release/release_trial.h"
#include "launcher/launch/run/manifest.h"
#include "updater_harness.h"

namespace launcher::launch {
namespace {

using platform::FakeHttpReply;
using platform::FakeHttpRule;
using testing::deflated;
using testing_support::readText;
using testing_support::writeText;
namespace fs = std::filesystem;

// Event times are sums of fractions such as 1/30 and 1/15, which doubles hold only approximately,
// so they are compared with this tolerance.
constexpr double kEps = 1e-9;
// The name follows from the LOCALETYPE that the world sets, zh_TW. Tests use it with findLast to
// pick the newest manifest request, since a second run or a retry adds another. A second-pack run
// asks for md51.zip instead and is not found by this name.
const std::string kManifest = "md5zh_TW.zip";

// One row of a manifest. The md5 texts in these tests are short stand-alone marks like "m"; the
// updater compares them with the local index and stores files whose content does not match them.
struct Entry {
  std::string path, md5;
  long size;
};

// `text` cut or padded with "." to `size` bytes: a body of the length its entry names.
std::string ofSize(std::string text, size_t size) {
  text.resize(size, '.');
  return text;
}

// Writes the form that the updater parses: path@md5_size, with a carriage return between rows and
// none at the end. Two entries give "a.png@m_1\rb.png@m_1". An empty list gives an empty text,
// which is a valid manifest with nothing to do.
std::string manifestText(const std::vector<Entry>& entries) {
  std::string text;
  for (const auto& e : entries) {
    if (!text.empty()) text += '\r';
    text += e.path + "@" + e.md5 + "_" + std::to_string(e.size);
  }
  return text;
}

// Makes state values comparable as text. A progress list of 600 and 600 becomes "(600,600)", while
// a plain value such as "0/3" stays as it is.
std::string describe(const platform::Value& v) {
  if (!v.isTable()) return v.toText();
  std::string out;
  for (const auto& item : v.asTable()->array) out += (out.empty() ? "" : ",") + item.toText();
  return "(" + out + ")";
}

// One updater in a fresh world, with the scene's delay hooks imitated and everything recorded.
struct UpdateRun : testing::World {
  // The world is a base class, so its loop, services and store exist before the hooks and the
  // updater that use them. The hooks are declared before the updater for the same reason, and
  // delays and reports are references into them, not copies. The default server configuration has
  // one mirror, which many tests override before they start a run.
  UpdateRun() : hooks(loop, native), up(services, store, hooks), delays(hooks.delays), reports(hooks.reports) {
    setResource("1.0.0.1", "http://m1");
  }

  // The event is noted first, with the time it arrived. Then the state goes back into the updater
  // through recordState, and onEvent runs last, so a test's callback sees the situation of that
  // very moment, before the updater goes on after its message.
  Updater::UpdateHandler handler() {
    return [this](const std::string& state, const platform::Value& value) {
      events.push_back({state, describe(value), loop.now()});
      up.recordState(state, value);
      if (onEvent) onEvent(state);
    };
  }

  // Answers every request in flight with a failure notification, `times` times over, each
  // answer 1/60 s after the worker's step started the request; returns the failures sent.
  int failInFlight(int times) {
    // Works in rounds. With five workers and times = 9, the first round fails five requests and
    // the second fails four, which leaves one old request and four new ones in flight. The wait
    // between rounds covers 1/60 s until the worker's next step and 1/60 s until its request
    // starts. If nothing is in flight any more, fewer failures are sent, so callers compare the
    // result with what they asked for.
    int sent = 0;
    while (sent < times) {
      std::vector<size_t> flying = inFlight();
      if (flying.empty()) break;
      for (size_t i : flying) {
        if (sent == times) break;
        http.deliverFailed(i, 7);
        ++sent;
      }
      runUntil(loop.now() + 2.0 / 60);
    }
    return sent;
  }
  // The local index as the final record writes it.
  Md5Map recordedIndex() {
    // Not a plain read: it makes the final record first, which writes unsaved files to the index
    // and may write the preferences. Tests that look at md5.txt before that record therefore read
    // the file themselves. A run without stored files leaves no md5.txt and gives an empty map.
    up.updateFinalResInfo();
    return fs::exists(dl.file("md5.txt")) ? parseManifest(readText(dl.file("md5.txt"))) : Md5Map{};
  }

  // Starts a main run and answers its manifest at once.
  void startWith(const std::string& manifest) {
    // The manifest is answered without moving the clock, so the delays that follow can be counted
    // from the moment of this call. The answer goes to the newest manifest request, which also
    // works for a second run of the same updater.
    up.update(handler());
    ASSERT_TRUE(http.deliverCompleted(*http.findLast(kManifest), 200, deflated(manifest)));
  }

  // Answers every file request from now on by rule.
  void serveFiles(FakeHttpReply reply, double delay = 0.05) {
    // Old rules are dropped first, so an earlier failing rule cannot go on answering. Tests that
    // switch rules in the middle of a run answer the requests already in flight by hand.
    http.clearRules();
    http.addRule(FakeHttpRule{"", reply, delay, -1});
  }

  std::vector<std::string> stateNames() const {
    std::vector<std::string> names;
    for (const auto& e : events) names.push_back(e.state);
    return names;
  }
  // Counts by part of the URL, so one word can stand for a mirror, a folder or a file. A short
  // name also counts in longer ones that contain it; fileRequested compares the whole URL and is
  // the stricter check.
  size_t requestsFor(const std::string& part) const {
    size_t n = 0;
    for (const auto& r : http.records()) n += r.url.find(part) != std::string::npos;
    return n;
  }
  bool fileRequested(const std::string& url) const {
    for (const auto& r : http.records())
      if (r.url == url) return true;
    return false;
  }
  // Requests started and not yet answered or cancelled.
  std::vector<size_t> inFlight() const {
    // The result holds indices into http.records(), ready for the deliver calls. They stay valid
    // while new requests are added, but the list itself is a snapshot, so tests take it again
    // after moving the clock.
    std::vector<size_t> out;
    for (size_t i = 0; i < http.records().size(); ++i) {
      const auto& r = http.records()[i];
      if (r.started && !r.cancelled && r.delivered.empty()) out.push_back(i);
    }
    return out;
  }

  struct Event {
    std::string state, value;
    double at;
  };
  testing::RecordingHooks hooks;
  Updater up;
  std::vector<Event> events;
  std::vector<double>& delays;
  std::vector<std::string>& reports;
  std::function<void(const std::string&)> onEvent;
};

// The local index equals the manifest, so no worker starts. The run goes straight from "state" to
// "success" after 1/30 s, without "downloadStart". The reports show it too: "startdownload"
// carries no file figures and "updateover" is missing.
TEST(UpdaterTest, NothingDifferingGoesFromStateToSuccessAfterOneFrame) {
  UpdateRun run;
  writeText(run.dl.file("md5.txt"), "a.png@m1_10");
  run.up.update(run.handler());
  ASSERT_EQ(run.http.count(), 1u);
  // The URL is built from the mirror, the version folder from the resources element, and the
  // manifest name.
  EXPECT_EQ(run.http.records()[0].url, "http://m1/1.0.0.1/md5zh_TW.zip");
  EXPECT_EQ(run.http.records()[0].timeout, 30);
  run.http.deliverCompleted(0, 200, deflated("a.png@m1_10"));
  run.runUntil(1);

  ASSERT_EQ(run.events.size(), 2u);
  EXPECT_EQ(run.events[0].state, "state");
  EXPECT_EQ(run.events[0].value, "檢查資源更新");
  EXPECT_EQ(run.events[1].state, "success");
  EXPECT_EQ(run.events[1].value, "進入遊戲");
  EXPECT_NEAR(run.events[1].at, 1.0 / 30, kEps);
  EXPECT_EQ(run.reports, (std::vector<std::string>{"checkupdate/2", "startdownload/2"}));
  EXPECT_EQ(run.native.keepScreenOnCalls, std::vector<bool>{true});
  EXPECT_EQ(run.http.count(), 1u);
  EXPECT_EQ(run.up.progress().count, 0);
  EXPECT_EQ(run.up.phase(), Updater::Phase::Finished);
}

TEST(UpdaterTest, FullRunStoresEveryDifferingFileAndReportsInOrder) {
  UpdateRun run;
  const std::vector<Entry> entries = {
      {"ui/a.png", "ma", 100}, {"script/b.lua", "mb", 200}, {"ui/zh-TW/c.png", "mc", 300}, {"same.png", "ms", 5}};
  writeText(run.dl.file("md5.txt"), "same.png@ms_5\rlocalonly.png@ml_1");
  const std::string compressed = deflated(manifestText(entries));
  run.up.update(run.handler());
  run.http.deliverCompleted(0, 200, compressed);
  EXPECT_EQ(run.up.progress().count, 3);
  EXPECT_EQ(run.up.progress().totalBytes, 600);
  EXPECT_EQ(run.up.downloadSpeed(), static_cast<double>(compressed.size()));  // same wall-clock second
  EXPECT_EQ(run.stateNames(), (std::vector<std::string>{"state", "downloadStart"}));
  EXPECT_EQ(run.events[1].value, "0/3");

  run.runUntil(3);
  ASSERT_EQ(run.http.count(), 4u);
  for (const char* url : {"http://m1/1.0.0.1/ui/a.png", "http://m1/1.0.0.1/script/b.lua",
                          "http://m1/1.0.0.1/ui/zh-TW/c.png"}) {
    SCOPED_TRACE(url);
    EXPECT_TRUE(run.fileRequested(url));
  }
  for (size_t i = 1; i < 4; ++i) {
    const std::string& url = run.http.records()[i].url;
    const bool png = url.find(".png") != std::string::npos;
    const std::string body = png ? ofSize("bytes of " + url, url.find("c.png") != std::string::npos ? 300 : 100)
                                 : deflated("print(1)");
    run.http.deliverCompleted(i, 200, body);
  }
  EXPECT_EQ(readText(run.dl.file("ui/a.png")), ofSize("bytes of http://m1/1.0.0.1/ui/a.png", 100));
  EXPECT_EQ(readText(run.dl.file("script/b.lua")), "print(1)");
  EXPECT_EQ(readText(run.dl.file("ui/c.png")), ofSize("bytes of http://m1/1.0.0.1/ui/zh-TW/c.png", 300));
  EXPECT_FALSE(fs::exists(run.dl.file("ui/zh-TW")));
  EXPECT_EQ(run.up.progress().finished, 3);
  EXPECT_EQ(run.up.progress().storedBytes, 600);

  const double endAt = run.loop.now();
  run.runUntil(endAt + 1);
  // Three workers reach the end; one "updateover", one "success". No deltas announced: the
  // reports carry no field beyond the ones every launch sends.
  EXPECT_EQ(run.reports, (std::vector<std::string>{"checkupdate/2", "startdownload/2", "updateover/2"}));
  ASSERT_EQ(run.stateNames(),
            (std::vector<std::string>{"state", "downloadStart", "progress", "progress", "progress", "success"}));
  for (int i : {2, 3}) EXPECT_TRUE(run.events[i].value.ends_with(",600)")) << run.events[i].value;
  EXPECT_EQ(run.events[4].value, "(600,600)");
  EXPECT_NEAR(run.events[5].at, endAt + 1.0 / 15, kEps);
  EXPECT_EQ(run.up.phase(), Updater::Phase::Finished);

  // Three stored files are below the periodic write: md5.txt waits for the final record.
  EXPECT_EQ(readText(run.dl.file("md5.txt")), "same.png@ms_5\rlocalonly.png@ml_1");
  run.up.updateFinalResInfo();
  EXPECT_EQ(parseManifest(readText(run.dl.file("md5.txt"))),
            (Md5Map{{"same.png", "ms_5"}, {"localonly.png", "ml_1"}, {"ui/a.png", "ma_100"}, {"script/b.lua", "mb_200"},
                    {"ui/zh-TW/c.png", "mc_300"}, {"ui/c.png", "mc_300"}}));
  // Nothing unsaved is left: a second record does not write the index again.
  fs::remove(run.dl.file("md5.txt"));
  run.up.updateFinalResInfo();
  EXPECT_FALSE(fs::exists(run.dl.file("md5.txt")));
  EXPECT_EQ(run.prefs.flushed().at("resversion"), "1.0.5_1.0.0.1");
  EXPECT_EQ(run.prefs.flushed().at("LOCALETYPE"), "zh_TW");
  EXPECT_EQ(run.globals.text("APPResVersion"), "1.0.5_1.0.0.1");
}

// There is one worker per entry, up to five. With N workers, worker i (from 1) starts 1 + i/N s
// after the common 1/30 s: for three entries that is 4/3, 5/3 and 2. Eight entries give the same
// starts as five. Changing this formula moves the request times that many tests below wait for.
TEST(UpdaterTest, DelaysOfARun) {
  struct Case {
    int entries;
    std::vector<double> workerStarts;
  };
  const Case cases[] = {
      {1, {2}}, {2, {1.5, 2}}, {3, {4.0 / 3, 5.0 / 3, 2}}, {5, {1.2, 1.4, 1.6, 1.8, 2}}, {8, {1.2, 1.4, 1.6, 1.8, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("entries: " + std::to_string(c.entries));
    UpdateRun run;
    std::vector<Entry> entries;
    for (int i = 0; i < c.entries; ++i) entries.push_back({"f" + std::to_string(i) + ".png", "m", 1});
    run.startWith(manifestText(entries));
    ASSERT_EQ(run.delays.size(), 1u);
    EXPECT_NEAR(run.delays[0], 1.0 / 30, kEps);
    run.runUntil(1.0 / 30);
    // The first recorded delay is the 1/30 s; the worker starts are added only when it has run
    // out.
    ASSERT_EQ(run.delays.size(), 1 + c.workerStarts.size());
    for (size_t i = 0; i < c.workerStarts.size(); ++i) EXPECT_NEAR(run.delays[1 + i], c.workerStarts[i], kEps);
    // Each worker's first step takes an entry and starts its request one 1/60 s later.
    run.runUntil(1.0 / 30 + c.workerStarts.front() + 1.0 / 60 - 1e-6);
    EXPECT_EQ(run.http.count(), 1u);
    run.runUntil(1.0 / 30 + c.workerStarts.front() + 1.0 / 60 + 1e-6);
    EXPECT_EQ(run.http.count(), 2u);
    // The last worker's request starts at 1/30 + 2 + 1/60, about 2.05 s. No answer has been given,
    // so each worker holds one request and the rest of the entries stay queued.
    run.runUntil(3);
    EXPECT_EQ(run.http.count(), 1 + c.workerStarts.size());
  }
}

// The failure comes at 0.5 s and the second mirror is asked at 1.5 s. That mirror then serves the
// files too, which gives three requests to m2, one manifest and two files, and leaves m1 with its
// single failed one.
TEST(UpdaterTest, AFailedMirrorMovesToTheNextAfterOneSecondAndFilesComeFromTheServingMirror) {
  UpdateRun run;
  run.setResource("1.0.0.1", "http://m1,http://m2");
  run.up.update(run.handler());
  run.runUntil(0.5);
  run.http.deliverFailed(0, 7);
  EXPECT_TRUE(run.http.records()[0].cancelled);
  run.runUntil(1.5 - 1e-6);
  EXPECT_EQ(run.http.count(), 1u);
  run.runUntil(1.5 + 1e-6);
  ASSERT_EQ(run.http.count(), 2u);
  EXPECT_EQ(run.http.records()[1].url, "http://m2/1.0.0.1/md5zh_TW.zip");
  run.http.deliverCompleted(1, 200, deflated("a.png@m_1\rb.png@m_1"));
  run.serveFiles(FakeHttpReply::completed(200, "x"));
  run.runUntil(10);
  EXPECT_EQ(run.requestsFor("http://m2/1.0.0.1/"), 3u);
  EXPECT_EQ(run.requestsFor("http://m1/"), 1u);
  EXPECT_EQ(run.stateNames().back(), "success");
}

// With one mirror, the attempt after the first failure finds no mirror left and shows the alert,
// still one second later. Retry begins again with the first mirror after 1/30 s; exit ends the
// process and leaves the request count as it was.
TEST(UpdaterTest, MirrorsExhaustedAlertRetriesTheFirstMirrorOrEnds) {
  UpdateRun run;
  run.up.update(run.handler());
  run.http.deliverCompleted(0, 500, "");
  EXPECT_TRUE(run.native.alerts.empty());
  run.runUntil(1);
  ASSERT_EQ(run.native.alerts.size(), 1u);
  EXPECT_EQ(run.native.alerts[0].title, "更新提示");
  EXPECT_EQ(run.native.alerts[0].message, "連接資原始伺服器失敗,請檢查您的網路。");
  EXPECT_EQ(run.native.alerts[0].buttons, (std::vector<std::string>{"重試", "退出"}));
  EXPECT_EQ(run.http.count(), 1u);
  EXPECT_EQ(run.stateNames(), std::vector<std::string>{"state"});  // no "state" for the alert attempt

  run.native.press(1);
  run.runUntil(1 + 1.0 / 30 - 1e-6);
  EXPECT_EQ(run.http.count(), 1u);
  run.runUntil(1 + 1.0 / 30 + 1e-6);
  ASSERT_EQ(run.http.count(), 2u);
  EXPECT_EQ(run.http.records()[1].url, "http://m1/1.0.0.1/md5zh_TW.zip");

  run.http.deliverFailed(1, 28);
  run.runUntil(5);
  ASSERT_EQ(run.native.alerts.size(), 2u);
  run.native.press(2);
  EXPECT_EQ(run.native.endProcessCalls, 1);
  run.runUntil(10);
  EXPECT_EQ(run.http.count(), 2u);
}

TEST(UpdaterTest, MirrorListEdges) {
  {
    SCOPED_TRACE("a trailing comma gives an empty last mirror");
    UpdateRun run;
    run.setResource("1.0.0.1", "http://m1,");
    run.up.update(run.handler());
    run.http.deliverFailed(0, 7);
    run.runUntil(1.1);
    ASSERT_EQ(run.http.count(), 2u);
    EXPECT_EQ(run.http.records()[1].url, "/1.0.0.1/md5zh_TW.zip");
  }
  {
    SCOPED_TRACE("a resources element without text gives the alert at once");
    UpdateRun run;
    run.setResource("1.0.0.1", "1.0.5", nullptr);
    run.up.update(run.handler());
    EXPECT_EQ(run.http.count(), 0u);
    EXPECT_EQ(run.native.alerts.size(), 1u);
  }
}

// A second request to m2 is the sign of a failed attempt. The rows without one fall into two
// groups: progress and a harmless "other" notification leave the first request open, while the
// gzip body is accepted as an empty manifest. Any completed status other than the 200 rows is a
// failure here, including 304 with a good body.
TEST(UpdaterTest, ManifestAttemptOutcomes) {
  struct Case {
    std::string name;
    std::function<void(platform::FakeHttpClient&)> answer;
    bool retried;
  };
  const Case cases[] = {
      {"failure", [](auto& h) { h.deliverFailed(0, 7); }, true},
      {"other with an error", [](auto& h) { h.deliverOther(0, "state", 28); }, true},
      {"other without an error", [](auto& h) { h.deliverOther(0, "state", 0); }, false},
      {"progress", [](auto& h) { h.deliverProgress(0, 10); }, false},
      {"status 304", [](auto& h) { h.deliverCompleted(0, 304, deflated("a@b_1")); }, true},
      {"status 404", [](auto& h) { h.deliverCompleted(0, 404, ""); }, true},
      {"body that does not inflate", [](auto& h) { h.deliverCompleted(0, 200, "a@b_1"); }, true},
      {"gzip body", [](auto& h) { h.deliverCompleted(0, 200, deflated("", true)); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateRun run;
    run.setResource("1.0.0.1", "http://m1,http://m2");
    run.up.update(run.handler());
    c.answer(run.http);
    // Just past the one-second wait before the next mirror.
    run.runUntil(1 + 1e-6);
    EXPECT_EQ(run.http.count(), c.retried ? 2u : 1u);
    if (c.retried) {
      EXPECT_EQ(run.http.records()[1].url, "http://m2/1.0.0.1/md5zh_TW.zip");
    }
  }
}

// The divisor is the number of whole seconds, 3 and not 3.5. The 3000 bytes after the end of the
// stream were received too, so they count for the speed although they add nothing to the manifest.
TEST(UpdaterTest, ManifestSpeedIsItsCompressedLengthOverWholeSeconds) {
  UpdateRun run;
  run.up.update(run.handler());
  run.runUntil(3.5);  // three wall-clock seconds later
  run.http.deliverCompleted(0, 200, std::string(deflated("")) + std::string(3000, 'x'));
  EXPECT_NEAR(run.up.downloadSpeed(), (deflated("").size() + 3000) / 3.0, 1e-9);
}

// The time-out is size divided by speed, rounded up, plus 10 s: 1000000 / 50000 + 10 = 30, and 1
// byte at 3 bytes/s gives 1 + 10 = 11. An empty file still gets 10 s. A quotient beyond the range
// of int ends at INT_MAX instead of overflowing.
TEST(UpdaterTest, TimeoutTable) {
  struct Case {
    double size, speed;
    int timeout;
  };
  const Case cases[] = {{1000000, 50000, 30}, {0, 50000, 10}, {1, 1, 11}, {1, 3, 11}, {1e300, 1, INT_MAX}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " at " + std::to_string(c.speed));
    EXPECT_EQ(fileTimeoutFor(c.size, c.speed), c.timeout);
  }
}

// The request uses the smaller of two values: the speed-based time-out and a deadline that depends
// on the size alone. For 1 MiB the deadline is 20 + 1048576 / 4096 = 276 s. At 50,000 bytes/s the
// first value, 30 s, is smaller and wins; at 100 bytes/s the deadline does.
TEST(UpdaterTest, AFileRequestNeverWaitsPastItsWholeFileDeadline) {
  struct Case {
    double size, speed;
    int timeout;
  };
  const Case cases[] = {
      {1048576, 100, 276},       // a tiny manifest's estimate: 20 s + 1 MiB at 4 KiB/s, not 10,496 s
      {1048576, 1229, 276},      // just above the client's low-speed floor
      {1000000, 50000, 30},      // a usable estimate: the speed-based time-out, below the deadline
      {0, 1, 10},                // an empty file: the speed-based 10 s
      {100 << 20, 1, 25620},     // 100 MiB: the deadline grows with the size
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " at " + std::to_string(c.speed));
    EXPECT_EQ(fileRequestTimeoutFor(c.size, c.speed), c.timeout);
    EXPECT_LE(fileRequestTimeoutFor(c.size, c.speed), fileTimeoutFor(c.size, c.speed)) << "the speed-based time-out stays the upper bound";
  }
  // A run whose manifest came slowly asks for a 1 MiB file with the deadline, not hours.
  UpdateRun run;
  // The manifest is a few dozen bytes, so the estimate made from it is only a few dozen bytes per
  // second. This row shows that the deadline is really used for the request and not just computed.
  run.startWith("big.bin@m_1048576");
  run.runUntil(3);
  const auto file = run.http.findLast("big.bin");
  ASSERT_TRUE(file);
  EXPECT_EQ(run.http.records()[*file].timeout, 276);
}

// Follows the speed estimate through two runs of one updater: set by the manifest, used for the
// time-outs of the files, then corrected by a stored file.
TEST(UpdaterTest, FileTimeoutsFollowTheSpeedAndAStoredFileHalvesTheDifference) {
  UpdateRun run;
  // A manifest of 50,000 bytes fetched within one second sets the estimate to 50,000 bytes/s.
  const std::string padded = [] {
    std::string m = deflated("big.png@m_1000000\rzero.png@m_0\rnosize.png@m");
    return m + std::string(50000 - m.size(), 'p');  // bytes after the stream are ignored
  }();
  run.up.update(run.handler());
  ASSERT_TRUE(run.http.deliverCompleted(0, 200, padded));
  // An entry without a size counts as zero bytes. It adds nothing to the total and gets the same
  // 10 s as the empty file.
  EXPECT_EQ(run.up.progress().totalBytes, 1000000);
  EXPECT_EQ(run.up.downloadSpeed(), 50000);
  run.runUntil(3);
  ASSERT_EQ(run.http.count(), 4u);
  // Collected by URL, since the order of the three file requests is not part of the check.
  std::map<std::string, int> timeouts;
  for (const auto& r : run.http.records()) timeouts[r.url] = r.timeout;
  EXPECT_EQ(timeouts["http://m1/1.0.0.1/big.png"], 30);
  EXPECT_EQ(timeouts["http://m1/1.0.0.1/zero.png"], 10);
  EXPECT_EQ(timeouts["http://m1/1.0.0.1/nosize.png"], 10);

  // A second run of the same updater, for a clean speed check: 10,000 bytes/s from its manifest.
  const std::string second = [] {
    std::string m = deflated("f.png@m_40000");
    return m + std::string(10000 - m.size(), 'p');
  }();
  run.up.update(run.handler());
  ASSERT_TRUE(run.http.deliverCompleted(*run.http.findLast(kManifest), 200, second));
  EXPECT_EQ(run.up.downloadSpeed(), 10000);
  run.runUntil(run.loop.now() + 2.5);
  size_t f = *run.http.findLast("f.png");
  // 40000 / 10000 + 10 = 14.
  EXPECT_EQ(run.http.records()[f].timeout, 14);
  run.http.deliverCompleted(f, 200, std::string(40000, 'x'));  // within the second its request started
  // 40,000 bytes within one second measure 40,000 bytes/s. The estimate moves halfway from the old
  // value towards it: 10,000 + 30,000 / 2 = 25,000.
  EXPECT_EQ(run.up.downloadSpeed(), 25000);
}

// A language folder is dropped from the stored path when it is spelled exactly as in the manifest
// and has a slash on both sides. Other case or an underscore makes it an ordinary folder. Several
// can be dropped from one path, but two in direct succession share a slash, so the second one
// stays.
TEST(UpdaterTest, DerivedPathsTable) {
  struct Case {
    std::string path, stored;
  };
  const Case cases[] = {
      {"ui/zh-TW/a.png", "ui/a.png"},
      {"zh-TW/a.png", "zh-TW/a.png"},  // no slash before it
      {"a/zh-TW/en-US/b.png", "a/en-US/b.png"},  // no overlap: the slash went with the first
      {"a/zh-TW/x/en-US/b.png", "a/x/b.png"},
      {"a/zh-tw/b.png", "a/zh-tw/b.png"},
      {"a/ZH-TW/b.png", "a/ZH-TW/b.png"},
      {"a/zh_TW/b.png", "a/zh_TW/b.png"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(storedPathOf(c.path), c.stored);
  }
  // The replacement is plain text work on the whole URL: each "script" becomes "script64", in the
  // host name as well. It does not notice an earlier replacement, so a second pass over the same
  // URL would give "script6464".
  EXPECT_EQ(script64Url("http://script.host/v/script/ui/a.png"), "http://script64.host/v/script64/ui/a.png");
  EXPECT_EQ(script64Url("m/script64/a"), "m/script6464/a");
  EXPECT_EQ(script64Url("scriptscript"), "script64script64");
}

// The request changes only for iPhone and iPad with 8-byte longs; Android with 8 keeps the normal
// folder. The stored path is script/ in every row, so the scripts are loaded from one place
// whatever was requested.
TEST(UpdaterTest, SixtyFourBitDevicesRequestScript64AndStoreUnderScript) {
  struct Case {
    platform::TargetPlatform target;
    int longBytes;
    std::string url;
  };
  const Case cases[] = {
      {platform::TargetPlatform::IPhone, 8, "http://m1/1.0.0.1/script64/ui/a.lua"},
      {platform::TargetPlatform::IPad, 8, "http://m1/1.0.0.1/script64/ui/a.lua"},
      {platform::TargetPlatform::IPhone, 4, "http://m1/1.0.0.1/script/ui/a.lua"},
      {platform::TargetPlatform::Android, 8, "http://m1/1.0.0.1/script/ui/a.lua"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url + " for platform " + std::to_string(static_cast<int>(c.target)));
    UpdateRun run;
    run.native.target = c.target;
    run.native.longBytes = c.longBytes;
    run.startWith("script/ui/a.lua@m_10");
    run.runUntil(3);
    ASSERT_EQ(run.http.count(), 2u);
    EXPECT_EQ(run.http.records()[1].url, c.url);
    run.http.deliverCompleted(1, 200, deflated("code"));
    EXPECT_EQ(readText(run.dl.file("script/ui/a.lua")), "code");
  }
}

// Statuses of 400 and above finish the entry without a file, while the other codes in the table
// put it back in the queue. Both kinds count as an error. The test also pins an order: the worker
// takes its next entry before the error is counted, so the answer that makes ten does not bring up
// the alert itself.
TEST(UpdaterTest, StatusCodesOtherThan200) {
  struct Case {
    int status;
    bool requeued;
  };
  const Case cases[] = {{404, false}, {400, false}, {503, false}, {304, true}, {302, true}, {204, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE("status " + std::to_string(c.status));
    UpdateRun run;
    // Six entries for five workers leave one in the queue, so the step after the answer has
    // something to take even when the answered entry is finished for good.
    run.startWith("a.png@m_1\rb.png@m_1\rc.png@m_1\rd.png@m_1\re.png@m_1\rf.png@m_1");
    run.runUntil(3);
    ASSERT_EQ(run.http.count(), 6u);
    // Nine failures: the limit is not yet reached for the step that follows the next answer.
    ASSERT_EQ(run.failInFlight(9), 9);
    ASSERT_TRUE(run.native.alerts.empty());
    const std::vector<size_t> flying = run.inFlight();
    ASSERT_EQ(flying.size(), 5u);
    // Which entry this request belongs to depends on the rounds of failures before, so the name is
    // read from its URL.
    const std::string answered = run.http.records()[flying[0]].url;
    const std::string path = answered.substr(answered.rfind('/') + 1);
    const size_t askedBefore = run.requestsFor(path);
    const size_t before = run.http.count();
    run.http.deliverCompleted(flying[0], c.status, "x");
    EXPECT_TRUE(run.http.records()[flying[0]].cancelled);
    run.runUntil(run.loop.now() + 3.0 / 60);
    EXPECT_TRUE(run.native.alerts.empty());
    EXPECT_EQ(run.http.count(), before + 1) << "the step after the answer still took an entry";
    // The answer counted after that step: the next failure's step finds the limit reached.
    run.http.deliverCompleted(flying[1], 304, "");
    ASSERT_EQ(run.native.alerts.size(), 1u);

    run.serveFiles(FakeHttpReply::completed(200, "k"));
    // Stored files and free workers are needed to reach the end, so the answers still owed are
    // given before the retry is pressed.
    for (size_t i : run.inFlight()) run.http.deliverCompleted(i, 200, "k");
    run.native.press(1);
    run.runUntil(run.loop.now() + 10);
    EXPECT_EQ(run.stateNames().back(), "success");
    // Queued again, the entry is fetched and stored later; otherwise it is finished unstored.
    EXPECT_EQ(run.requestsFor(path) > askedBefore, c.requeued);
    EXPECT_EQ(fs::exists(run.dl.file(path)), c.requeued);
    EXPECT_EQ(run.recordedIndex().count(path), c.requeued ? 1u : 0u);
  }
}

// The run ends when the number of finished entries reaches the count, and an entry answered with
// 404 is finished as well. Without that, a single missing file would keep the run from ending. The
// entry stays out of the index, so a later run finds it differing and asks again.
TEST(UpdaterTest, A404OnTheLastEntryStillEndsTheRun) {
  UpdateRun run;
  run.startWith("a.png@m_1\rmissing.png@m_1");
  run.runUntil(3);
  run.http.deliverCompleted(*run.http.findLast("a.png"), 200, "a");
  run.http.deliverCompleted(*run.http.findLast("missing.png"), 404, "");
  const double endAt = run.loop.now();
  run.runUntil(endAt + 1);
  EXPECT_EQ(run.reports.back(), "updateover/2");
  EXPECT_EQ(run.stateNames().back(), "success");
  EXPECT_NEAR(run.events.back().at, endAt + 1.0 / 15, kEps);
  EXPECT_FALSE(fs::exists(run.dl.file("missing.png")));
  EXPECT_EQ(run.recordedIndex(), (Md5Map{{"a.png", "m_1"}}));
}

// A failure notification cancels the request, puts the entry back and lets the worker wait 1/60 s
// for its next step. The request then starts another 1/60 s later, so 1/30 s after the failure in
// total. Progress and an "other" notification without an error change nothing.
TEST(UpdaterTest, FailureNotificationsRequeueAndStepAfterOneSixtieth) {
  struct Case {
    std::string name;
    std::function<void(platform::FakeHttpClient&, size_t)> answer;
    bool requeued;
  };
  const Case cases[] = {
      {"failure", [](auto& h, size_t i) { h.deliverFailed(i, 7); }, true},
      {"other with an error", [](auto& h, size_t i) { h.deliverOther(i, "x", 28); }, true},
      {"other without an error", [](auto& h, size_t i) { h.deliverOther(i, "x", 0); }, false},
      {"progress", [](auto& h, size_t i) { h.deliverProgress(i, 1, 2); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateRun run;
    run.startWith("a.png@m_1\rb.png@m_1");
    run.runUntil(3);
    const size_t before = run.http.count();
    // Record 0 is the manifest, so record 1 is the first file request.
    c.answer(run.http, 1);
    EXPECT_EQ(run.http.records()[1].cancelled, c.requeued);
    const double t = run.loop.now();
    run.runUntil(t + 1.0 / 60 + 1.0 / 60 - 1e-6);
    EXPECT_EQ(run.http.count(), before);
    run.runUntil(t + 1.0 / 60 + 1.0 / 60 + 1e-6);
    EXPECT_EQ(run.http.count(), before + (c.requeued ? 1 : 0));
  }
}

// Several workers fail at nearly the same time, so more than one may find the limit reached; still
// there is one alert and one stop. While it is up nothing is requested, even for 20 s. After the
// retry exactly 12 more requests follow, one per entry, which shows that no entry was lost or
// queued twice.
TEST(UpdaterTest, TenFailuresWithFiveWorkersBringUpExactlyOneAlertAndRetryFinishes) {
  UpdateRun run;
  std::vector<Entry> entries;
  for (int i = 0; i < 12; ++i) entries.push_back({"f" + std::to_string(i) + ".png", "m", 1});
  run.startWith(manifestText(entries));
  run.serveFiles(FakeHttpReply::failed(7), 0.01);
  run.runUntil(20);
  ASSERT_EQ(run.native.alerts.size(), 1u);
  EXPECT_EQ(run.native.alerts[0].message, "資源下載錯誤,請檢查您的網路。");
  EXPECT_EQ(run.native.alerts[0].buttons, (std::vector<std::string>{"重試", "退出"}));
  // The stop cancels the pending steps and starts of the other workers. Without it they would go
  // on behind the alert.
  EXPECT_EQ(run.hooks.stops, 1);
  const size_t requests = run.http.count();
  run.runUntil(40);
  EXPECT_EQ(run.http.count(), requests);

  run.serveFiles(FakeHttpReply::completed(200, "k"));
  run.native.press(1);
  const double pressedAt = run.loop.now();
  run.runUntil(60);
  // "重試" cleared the count: five new workers start 1/30 s plus 1.2 s later and fetch everything.
  EXPECT_EQ(run.stateNames().back(), "success");
  EXPECT_EQ(run.native.alerts.size(), 1u);
  EXPECT_EQ(run.recordedIndex().size(), 12u) << "every entry went back to the queue, none lost";
  EXPECT_EQ(run.http.count(), requests + 12);
  EXPECT_GT(run.events.back().at, pressedAt + 1.0 / 30 + 1.2);
}

// An entry can be in a gap when the alert comes: taken from the queue, but its request not started
// yet. The stop cancels that start, so the entry must go back or it would never be fetched and the
// run would never end. The test builds two such entries, X and Y.
TEST(UpdaterTest, EntriesWhoseStartTheAlertCancelledAreQueuedAgain) {
  UpdateRun run;
  std::vector<Entry> entries;
  for (int i = 0; i < 8; ++i) entries.push_back({"f" + std::to_string(i) + ".png", "m", 1});
  run.startWith(manifestText(entries));
  run.runUntil(3);
  ASSERT_EQ(run.inFlight().size(), 5u);
  // Five failures in the first round and three in the second leave two old and three new requests
  // in flight, and the error count at 8.
  ASSERT_EQ(run.failInFlight(8), 8);
  const std::vector<size_t> flying = run.inFlight();
  ASSERT_EQ(flying.size(), 5u);
  const size_t before = run.http.count();

  run.http.deliverCompleted(flying[0], 404, "");  // takes X (start pending), then 9 errors
  run.http.deliverCompleted(flying[1], 304, "");  // queued again, takes Y (start pending), then 10
  run.http.deliverCompleted(flying[2], 304, "");  // queued again; this step brings up the alert
  ASSERT_EQ(run.native.alerts.size(), 1u);
  EXPECT_EQ(run.hooks.stops, 1);

  // A file stored while the alert is up resets the count, and its worker goes on.
  run.http.deliverCompleted(flying[3], 200, "k");
  run.runUntil(run.loop.now() + 0.1);
  // One is the request that was never answered, the other the new one of the worker that has just
  // stored its file.
  EXPECT_EQ(run.inFlight().size(), 2u);
  EXPECT_EQ(run.http.count(), before + 1) << "the starts of X and Y went with the cancel";

  run.serveFiles(FakeHttpReply::completed(200, "k"));
  for (size_t i : run.inFlight()) run.http.deliverCompleted(i, 200, "k");
  run.native.press(1);
  run.runUntil(run.loop.now() + 10);
  EXPECT_EQ(run.stateNames().back(), "success");
  EXPECT_EQ(run.native.alerts.size(), 1u);
  // Everything but the entry answered 404 was stored, X and Y included.
  EXPECT_EQ(run.recordedIndex().size(), 7u);
}

// The second button ends the process and nothing else: the clock runs on for 20 s, and no second
// alert appears.
TEST(UpdaterTest, ExitAtTheDownloadErrorAlertEndsTheProcess) {
  UpdateRun run;
  run.startWith("a.png@m_1\rb.png@m_1");
  run.serveFiles(FakeHttpReply::failed(7), 0.01);
  run.runUntil(20);
  ASSERT_EQ(run.native.alerts.size(), 1u);
  run.native.press(2);
  EXPECT_EQ(run.native.endProcessCalls, 1);
  run.runUntil(40);
  EXPECT_EQ(run.native.alerts.size(), 1u);
}

// The index is written when more than 100 stored files are unsaved, and the write comes after the
// progress message. So the callback still finds no file at the 101st message and finds 101 rows at
// the 102nd. 103 entries are enough to see the write and to leave two files for the final record.
TEST(UpdaterTest, Md5TxtIsRewrittenAtThe101stStoredFileNotThe100th) {
  UpdateRun run;
  std::vector<Entry> entries;
  for (int i = 0; i < 103; ++i) entries.push_back({"f" + std::to_string(i) + ".png", "m", 1});
  std::vector<size_t> seen;  // entries in md5.txt at each progress message
  // Reads the disk inside the message itself; a look after the run could not tell when the file
  // was written.
  run.onEvent = [&](const std::string& state) {
    if (state == "progress")
      seen.push_back(fs::exists(run.dl.file("md5.txt")) ? parseManifest(readText(run.dl.file("md5.txt"))).size() : 0);
  };
  run.startWith(manifestText(entries));
  run.serveFiles(FakeHttpReply::completed(200, "x"));
  run.runUntil(60);
  ASSERT_EQ(seen.size(), 103u);
  EXPECT_EQ(seen[99], 0u);
  EXPECT_EQ(seen[100], 0u);  // written right after this message
  EXPECT_EQ(seen[101], 101u);
  EXPECT_EQ(seen[102], 101u);
  EXPECT_EQ(run.recordedIndex().size(), 103u);  // the two stored since are written at the end
}

// Only a failure notification leads to this write, and only with unsaved files. The 304 at the
// start is no such notification, and nothing has been stored by then. After b.png is stored, the
// failure of c.png saves it 1/60 s later, so a connection that breaks down does not cost the files
// already fetched.
TEST(UpdaterTest, AFailureNotificationWritesMd5TxtOneSixtiethLaterWhenFilesAreUnsaved) {
  UpdateRun run;
  run.startWith("a.png@m_1\rb.png@m_1\rc.png@m_1");
  run.runUntil(3);
  run.http.deliverCompleted(*run.http.findLast("a.png"), 304, "");  // not a failure notification
  run.runUntil(3.1);
  EXPECT_FALSE(fs::exists(run.dl.file("md5.txt")));
  run.http.deliverCompleted(*run.http.findLast("b.png"), 200, "b");
  run.http.deliverFailed(*run.http.findLast("c.png"), 7);
  EXPECT_FALSE(fs::exists(run.dl.file("md5.txt")));
  run.runUntil(run.loop.now() + 1.0 / 60 + 1e-6);
  EXPECT_EQ(readText(run.dl.file("md5.txt")), "b.png@m_1");
  fs::remove(run.dl.file("md5.txt"));
  run.up.updateFinalResInfo();
  EXPECT_FALSE(fs::exists(run.dl.file("md5.txt"))) << "nothing was left unsaved";
}

// The version and the language are written only when the stored key differs from the new one. The
// second pack adds SecondRes in any case, with a flush of its own, so a new key in a second-pack
// run gives two flushes. With nothing new, neither a write nor a flush takes place.
TEST(UpdaterTest, FinalRecordTable) {
  struct Case {
    std::string name;
    std::optional<std::string> storedKey;
    bool second;
    std::vector<std::string> writes;
    int flushes;
  };
  const Case cases[] = {
      {"first update", std::nullopt, false, {"resversion=1.0.5_1.0.0.1", "LOCALETYPE=zh_TW"}, 1},
      {"another version", "1.0.5_1.0.0.0", false, {"resversion=1.0.5_1.0.0.1", "LOCALETYPE=zh_TW"}, 1},
      {"same key", "1.0.5_1.0.0.1", false, {}, 0},
      {"second pack, same key", "1.0.5_1.0.0.1", true, {"SecondRes=2"}, 1},
      {"second pack, new key", "x", true, {"resversion=1.0.5_1.0.0.1", "LOCALETYPE=zh_TW", "SecondRes=2"}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateRun run;
    if (c.storedKey) run.prefs = platform::MemoryPreferences(std::map<std::string, std::string>{{"resversion", *c.storedKey}});
    if (c.second) {
      run.up.updateSecond(run.handler());
    } else {
      run.up.update(run.handler());
    }
    ASSERT_TRUE(run.http.deliverCompleted(*run.http.findLast(".zip"), 200, deflated("")));
    run.runUntil(1);
    ASSERT_EQ(run.stateNames().back(), "success");
    run.up.updateFinalResInfo();
    EXPECT_EQ(run.prefs.writes(), c.writes);
    EXPECT_EQ(run.prefs.flushCount(), c.flushes);
    // Two or more writes mean that the key was new, and only then does the global change. The
    // second pack with the same key has a single write and keeps the old value.
    EXPECT_EQ(run.globals.text("APPResVersion"), c.writes.size() > 1 ? "1.0.5_1.0.0.1" : "0.0.0.0");
    EXPECT_FALSE(fs::exists(run.dl.file("md5.txt")));  // nothing unsaved
  }
}

// The two parts of the final record do not depend on each other. The index write fails because its
// target is a folder with content, while the version is recorded all the same. The stored files
// stay marked as unsaved, so calling the record again once the obstacle is gone writes them.
TEST(UpdaterTest, AFailedFinalWriteKeepsTheFilesUnsavedAndStillRecordsTheVersion) {
  UpdateRun run;
  run.startWith("a.png@b_1");
  run.serveFiles(FakeHttpReply::completed(200, "x"));
  run.runUntil(5);
  ASSERT_EQ(run.stateNames().back(), "success");
  std::filesystem::create_directories(run.dl.file("md5.txt/in-the-way"));  // the rename cannot replace a folder
  run.up.updateFinalResInfo();
  EXPECT_EQ(run.prefs.flushed().at("resversion"), "1.0.5_1.0.0.1");
  EXPECT_TRUE(fs::is_directory(run.dl.file("md5.txt")));
  fs::remove_all(run.dl.file("md5.txt"));
  run.up.updateFinalResInfo();  // still unsaved, so written now
  EXPECT_EQ(readText(run.dl.file("md5.txt")), "a.png@b_1");
}

TEST(UpdaterTest, SecondPackRun) {
  UpdateRun run;
  run.up.updateSecond(run.handler());
  ASSERT_EQ(run.http.count(), 1u);
  EXPECT_EQ(run.http.records()[0].url, "http://m1/1.0.0.1/md51.zip");
  run.http.deliverCompleted(0, 200, deflated(""));
  run.runUntil(1);
  EXPECT_EQ(run.stateNames(), (std::vector<std::string>{"state", "success"}));
  EXPECT_EQ(run.reports, std::vector<std::string>{"startdownload/2"});
  EXPECT_TRUE(run.native.keepScreenOnCalls.empty());
  run.prefs = platform::MemoryPreferences(std::map<std::string, std::string>{{"resversion", "1.0.5_1.0.0.1"}});
  run.up.updateFinalResInfo();
  EXPECT_EQ(run.prefs.flushed().at("SecondRes"), "2");
}

// Runs the second pack both as the first run of an updater and after a main run. In either case
// the body goes to a sink and the script is stored inflated. The requests are looked up by name,
// since the main run shifts their indices.
TEST(UpdaterTest, ASecondPackRunKeepsTheInflateChoiceOfTheUpdatersLastMainRun) {
  for (const bool mainRunFirst : {false, true}) {
    SCOPED_TRACE(mainRunFirst ? "after a main run" : "first run of the updater");
    UpdateRun run;
    if (mainRunFirst) {
      run.up.update(run.handler());
      ASSERT_TRUE(run.http.deliverCompleted(0, 200, deflated("")));
      run.runUntil(1);
    }
    run.up.updateSecond(run.handler());
    ASSERT_TRUE(run.http.deliverCompleted(*run.http.findLast("md51.zip"), 200, deflated("s.lua@m_1")));
    run.runUntil(run.loop.now() + 3);
    const size_t file = *run.http.findLast("s.lua");
    ASSERT_TRUE(run.http.deliverCompleted(file, 200, deflated("code")));
    EXPECT_TRUE(run.http.records()[file].bodySink);
    // Either choice stores through the one store path, which inflates as the body arrives.
    EXPECT_EQ(readText(run.dl.file("s.lua")), "code");
  }
}

// Eight paths lead outside the download folder, name the index file or are empty; the ninth is
// good. The eight are traced and counted as finished without a request, so the run reaches 9 of 9
// with two requests, the manifest and good.png. One of them is there for its order: dropping the
// language folder from ui/zh-TW/../../y.png leaves a path that climbs out.
TEST(UpdaterTest, HostilePathsAreNeverRequestedNorStoredAndTheRunStillEnds) {
  UpdateRun run;
  const std::vector<std::string> hostile = {"../evil.png", "/abs.png", "a\\b.png", "C:/x.png",
                                            "ok/../../x.lua", "md5.txt", "ui/zh-TW/../../y.png", ""};
  std::string text;
  for (const auto& p : hostile) text += p + "@m_1\r";
  text += "good.png@m_1";
  run.startWith(text);
  run.serveFiles(FakeHttpReply::completed(200, "x"));
  run.runUntil(10);
  EXPECT_EQ(run.http.count(), 2u);
  EXPECT_TRUE(run.fileRequested("http://m1/1.0.0.1/good.png"));
  std::vector<std::string> skipped;
  for (const auto& [event, fields] : run.trace.records)
    if (event == "skipped_path") skipped.push_back(fields.at(0).second.toText());
  // Both lists are sorted because the order in which the workers meet the entries does not matter
  // here.
  std::sort(skipped.begin(), skipped.end());
  std::vector<std::string> want = hostile;
  std::sort(want.begin(), want.end());
  EXPECT_EQ(skipped, want);
  EXPECT_EQ(run.up.progress().finished, 9);
  EXPECT_EQ(run.stateNames().back(), "success");
  EXPECT_FALSE(fs::exists(run.dl.file("../evil.png")));
  EXPECT_FALSE(fs::exists(run.dl.file("md5.txt")));
  EXPECT_EQ(run.recordedIndex(), (Md5Map{{"good.png", "m_1"}}));
}

// Of 60000 mirrors the first 32 are kept, and one trace record names both figures: 32 kept, 59968
// dropped. Each attempt takes 0.01 s plus the one-second wait, so the pass is over after about 32
// s. With the full list the alert would take more than 16 hours.
TEST(UpdaterTest, AHugeMirrorListIsCutAndThePassEndsInTheAlertWithinSeconds) {
  UpdateRun run;
  std::string mirrors;
  for (int i = 1; i <= 60000; ++i) mirrors += (i > 1 ? ",http://dead" : "http://dead") + std::to_string(i);
  run.setResource("1.0.0.1", mirrors);
  run.http.addRule({"", FakeHttpReply::failed(7), 0.01, -1});
  run.up.update(run.handler());
  run.runUntil(60);
  EXPECT_EQ(run.http.count(), RunLimits::kMaxMirrors) << "one attempt per kept mirror";
  EXPECT_EQ(run.http.records().back().url, "http://dead32/1.0.0.1/md5zh_TW.zip");
  ASSERT_EQ(run.native.alerts.size(), 1u);
  EXPECT_EQ(run.native.alerts[0].message, "連接資原始伺服器失敗,請檢查您的網路。");
  ASSERT_EQ(run.trace.records.size(), 1u);
  EXPECT_EQ(run.trace.records[0].first, "mirrors_dropped");
  EXPECT_EQ(run.trace.records[0].second,
            (platform::Trace::Fields{{"kept", platform::Value(32.0)}, {"dropped", platform::Value(59968.0)}}));
}

// The padding is line breaks, which add no entries and compress to very little. A limit on the
// served bytes alone would let it through, so the inflated size is limited too. Going over the cap
// is handled like any failed attempt, and the next mirror is asked.
TEST(UpdaterTest, AManifestThatInflatesPastItsCapIsAFailedAttempt) {
  const size_t cap = static_cast<size_t>(Updater::kMaxManifestBytes);
  struct Case {
    std::string name;
    size_t padding;  // line breaks after the one entry
    bool accepted;
  } cases[] = {
      {"just under the cap", cap - 64, true},
      {"just over the cap", cap + 1, false},
      {"a bomb of 200 MiB", size_t{200} << 20, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateRun run;
    run.setResource("1.0.0.1", "http://m1,http://m2");
    const std::string manifest = deflated("a.png@m_1" + std::string(c.padding, '\r'));
    run.http.addRule({"http://m1/", FakeHttpReply::completed(200, manifest), 0.05, 1});
    // This manifest also has one entry, so the count below is 1 whichever mirror was used; the
    // requests to m2 tell the rows apart.
    run.http.addRule({"http://m2/", FakeHttpReply::completed(200, deflated("b.png@m_1")), 0.05, -1});
    run.up.update(run.handler());
    EXPECT_EQ(run.http.records()[0].maxBodyBytes, Updater::kMaxManifestBytes) << "nor is more read as served";
    run.runUntil(1.5);
    EXPECT_EQ(run.requestsFor("http://m2/"), c.accepted ? 0u : 1u);
    EXPECT_EQ(run.up.progress().count, 1);
    EXPECT_EQ(run.stateNames().back(), "downloadStart");
  }
}

// A redirect from https to plain http counts as a failure of the attempt, also when the scheme is
// in capitals. The updater then turns to m2 after a second, which shows as a second "state".
// Redirects that end at https are followed from either scheme and need one attempt.
TEST(UpdaterTest, AnHttpsMirrorNeverHandsOverToPlainHttp) {
  // Each case: where mirror 1's manifest redirects; whether the manifest so reached counts.
  struct Case {
    std::string name, mirror1, location;
    bool followed;
  } cases[] = {
      {"https to http is a failed attempt", "https://m1", "http://plain/1.0.0.1/md5zh_TW.zip", false},
      {"https to http, scheme in capitals", "https://m1", "HTTP://plain/1.0.0.1/md5zh_TW.zip", false},
      {"https to https is followed", "https://m1", "https://other/1.0.0.1/md5zh_TW.zip", true},
      {"http to https is followed", "http://m1", "https://other/1.0.0.1/md5zh_TW.zip", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateRun run;
    run.setResource("1.0.0.1", c.mirror1 + ",https://m2");
    run.http.addRule({c.mirror1 + "/", FakeHttpReply::redirect(302, c.location), 0.05, -1});
    run.http.addRule({c.location, FakeHttpReply::completed(200, deflated("a.png@m_1")), 0.05, -1});
    run.http.addRule({"https://m2/", FakeHttpReply::completed(200, deflated("b.png@m_1")), 0.05, -1});
    run.up.update(run.handler());
    // A refused row needs 0.05 s for the redirect, 1 s of waiting and 0.05 s for m2, so 1.1 s in
    // all.
    run.runUntil(1.5);
    EXPECT_EQ(run.stateNames(), c.followed ? (std::vector<std::string>{"state", "downloadStart"})
                                           : (std::vector<std::string>{"state", "state", "downloadStart"}));
    EXPECT_EQ(run.requestsFor("https://m2/"), c.followed ? 0u : 1u) << "the next mirror after a refused redirect";
    if (!c.followed) {
      ASSERT_GE(run.http.count(), 1u);
      EXPECT_EQ(run.http.records()[0].delivered, std::vector<std::string>{"failed"});
    }
  }
}

TEST(UpdaterTest, EachPathIsFetchedUnderItsEncodedNameOrSkippedForThisRunWithItsReason) {
  struct Case {
    std::string name, path;
    std::string outcome;  // the URL after the version folder, or "unsafe" / "unstorable"
  };
  const std::string tooLong(FileStore::kMaxNameBytes + 1, 'n');
  const Case cases[] = {
      {"space and marks", "ui/q?x #1%.png", "ui/q%3Fx%20%231%25.png"},
      {"colon inside a name", "ui/a:b.png", "ui/a%3Ab.png"},
      {"UTF-8 name", "ui/\xe6\x8c\x89.png", "ui/%E6%8C%89.png"},
      {"dot folder before the index", "./md5.txt", "unsafe"},
      // Fetched as named, stored where the file system reads the name: ui/a.png.
      {"dot segment", "ui/./a.png", "ui/./a.png"},
      {"empty segment", "ui//a.png", "ui//a.png"},
      {"dot segment naming a folder", "ui/.", "unsafe"},
      {"the index", "md5.txt", "unsafe"},
      {"the index in upper case", "MD5.TXT", "unsafe"},
      {"the index in mixed case", "Md5.tXt", "unsafe"},
      {"a name like the index in a folder", "ui/MD5.TXT", "ui/MD5.TXT"},
      {"drive", "C:x.png", "unsafe"},
      {"name too long", "ui/" + tooLong, "unstorable"},
      {"folder at the target", "taken.png", "unstorable"},
      {"file where a folder goes", "blocked/a.png", "unstorable"},
      // Without the rollback setting that folder is nobody's: a file like any other.
      {"the kept releases' folder, no trial", ".last-known-good/state", ".last-known-good/state"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateRun run;
    fs::create_directories(run.dl.file("taken.png"));
    writeText(run.dl.file("blocked"), "x");
    run.startWith(c.path + "@m_1");
    run.serveFiles(FakeHttpReply::completed(200, "x"));
    run.runUntil(10);
    std::vector<std::pair<std::string, std::string>> skipped;
    for (const auto& [event, fields] : run.trace.records)
      if (event == "skipped_path") skipped.emplace_back(fields.at(0).second.toText(), fields.at(1).second.toText());
    if (c.outcome == "unsafe" || c.outcome == "unstorable") {
      EXPECT_EQ(run.http.count(), 1u) << "only the manifest is fetched";
      EXPECT_EQ(skipped, (std::vector<std::pair<std::string, std::string>>{{c.path, c.outcome}}));
      EXPECT_EQ(run.recordedIndex(), Md5Map{});
    } else {
      EXPECT_TRUE(run.fileRequested("http://m1/1.0.0.1/" + c.outcome));
      EXPECT_TRUE(skipped.empty());
      EXPECT_EQ(readText(run.dl.file(c.path)), "x");
      // One key per stored file: the manifest's path, which "." or an empty segment does not
      // turn into a second, collapsed key.
      EXPECT_EQ(run.recordedIndex(), (Md5Map{{c.path, "m_1"}})) << "indexed under the manifest path alone";
    }
    EXPECT_EQ(run.up.progress().finished, 1);
    EXPECT_EQ(run.stateNames().back(), "success");
    EXPECT_TRUE(run.native.alerts.empty());
  }
}

TEST(UpdaterTest, TheKeptReleasesFolderIsReservedOnlyWhileTheRollbackSettingIsOn) {
  for (const bool on : {false, true}) {
    SCOPED_TRACE(on ? "FailedStartsBeforeRollback=2" : "setting unset");
    UpdateRun run;
    ReleaseTrial trial(run.services, run.dl.path(),
                       on ? SuppliedSettings{{ReleaseTrial::kSetting, "2"}} : SuppliedSettings{});
    Updater up(run.services, run.store, run.hooks, &trial);
    up.update([&](const std::string& state, const platform::Value& value) { up.recordState(state, value); });
    ASSERT_TRUE(run.http.deliverCompleted(*run.http.findLast(kManifest), 200,
                                          deflated("a.png@m_1\r.last-known-good/files/a.png@m_1")));
    run.serveFiles(FakeHttpReply::completed(200, "x"));
    run.runUntil(10);
    EXPECT_EQ(run.requestsFor(".last-known-good"), on ? 0u : 1u);
    EXPECT_EQ(run.trace.records.end() != std::find_if(run.trace.records.begin(), run.trace.records.end(),
                                                      [](const auto& r) { return r.first == "skipped_path"; }),
              on);
    EXPECT_EQ(up.state(), "success");
    up.updateFinalResInfo();
    const Md5Map index = parseManifest(readText(run.dl.file("md5.txt")));
    EXPECT_EQ(index.count(".last-known-good/files/a.png"), on ? 0u : 1u);
    if (!on) {
      EXPECT_EQ(readText(run.dl.file(".last-known-good/files/a.png")), "x");
      // And the next launch leaves it where the mirror put it.
      ReleaseTrial nextLaunch(run.services, run.dl.path(), SuppliedSettings{});
      nextLaunch.atLaunchStart();
      EXPECT_EQ(readText(run.dl.file(".last-known-good/files/a.png")), "x");
    }
  }
}

// The version folder and the file name are encoded, the mirror is used as given with its own path.
// Without the encoding, the "#" in the version would start a fragment and cut off the rest of the
// URL.
TEST(UpdaterTest, TheManifestUrlEncodesTheVersionFolderAndTheName) {
  UpdateRun run;
  run.setResource("1.0 beta#2", "http://m1/base");
  run.globals.set("LOCALETYPE", "zh TW");
  run.up.update(run.handler());
  ASSERT_EQ(run.http.count(), 1u);
  EXPECT_EQ(run.http.records()[0].url, "http://m1/base/1.0%20beta%232/md5zh%20TW.zip");
}

// The server answers properly, but the rename into place fails each time. Failures to store must
// count towards the same limit as network failures, or the file would be fetched for ever. The
// alert text is the same as for a download error.
TEST(UpdaterTest, AFileThatCanNeverBeStoredEndsInTheErrorAlert) {
  UpdateRun run;
  run.startWith("a.png@m_1");
  run.files.failFrom(platform::FaultyFiles::Op::Commit);
  run.serveFiles(FakeHttpReply::completed(200, "x"));
  run.runUntil(60);
  ASSERT_EQ(run.native.alerts.size(), 1u);
  EXPECT_EQ(run.native.alerts[0].message, "資源下載錯誤,請檢查您的網路。");
  // Two free failures, then counted ones; each count lands after the step that fetches again.
  EXPECT_EQ(run.requestsFor("a.png"), 2u + 11u);

  run.files.heal();
  run.native.press(1);
  run.runUntil(120);
  EXPECT_EQ(run.stateNames().back(), "success");
}

TEST(UpdaterTest, StoringByKind) {
  struct Case {
    std::string name, path, body;
    std::optional<std::string> stored;  // nullopt: not stored, queued again
  };
  const Case cases[] = {
      {"empty body stores an empty file", "e.png", "", ""},
      {"binary stays as served", "b.bin", deflated("z"), deflated("z")},
      {"text inflated", "t.txt", deflated("text"), "text"},
      {"text inflated from gzip", "t.plist", deflated("plist", true), "plist"},
      {"upper-case extension is not text", "T.LUA", "raw", "raw"},
      {"invalid stream", "bad.lua", "not zlib", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateRun run;
    run.startWith(c.path + "@m_" + std::to_string(c.body.size()));
    run.runUntil(3);
    ASSERT_EQ(run.http.count(), 2u);
    run.http.deliverCompleted(1, 200, c.body);
    if (c.stored) {
      EXPECT_EQ(readText(run.dl.file(c.path)), *c.stored);
      EXPECT_EQ(run.up.progress().finished, 1);
    } else {
      EXPECT_FALSE(fs::exists(run.dl.file(c.path)));
      EXPECT_EQ(run.up.progress().finished, 0);
      run.runUntil(run.loop.now() + 0.02);  // fetched again
      EXPECT_EQ(run.http.count(), 3u);
    }
    // No temp file is left beside a stored one.
    size_t entries = 0;
    for (auto& e : fs::directory_iterator(run.dl.path())) entries += e.path().filename() != "md5.txt";
    EXPECT_EQ(entries, c.stored ? 1u : 0u);
  }
}

// These texts reach the update handler as state names, so code that compares them, like the
// scene's handler, depends on the exact spelling.
TEST(UpdaterTest, ConstantTables) {
  EXPECT_EQ(Updater::STATES.at("kDownStart"), "downloadStart");
  EXPECT_EQ(Updater::STATES.at("unknown"), "stateUnknown");
  EXPECT_EQ(Updater::STATES.size(), 5u);
}

// n one-byte pictures f0.png, f1.png, ...
std::vector<Entry> numberedEntries(int n) {
  std::vector<Entry> entries;
  for (int i = 0; i < n; ++i) entries.push_back({"f" + std::to_string(i) + ".png", "m", 1});
  return entries;
}

// The fast lane: worker count and step wait from the app's settings; every other rule stays.
TEST(UpdaterTest, PacingSettingsSetWorkerCountStepWaitAndStartOffsets) {
  // Both settings accept a number or a text that holds one. A value that does not fit leaves a
  // trace record, and the default is used for it: five workers, 1/60 s. That covers text, zero, a
  // fraction, more than the ceiling, a negative wait and a flag.
  struct Case {
    std::string name;
    std::optional<platform::Value> workers, step;
    int entries;
    // The start offsets grow and shrink with the step wait. Worker i of N starts at (1 + i/N) * 60
    // * wait: for two workers at 1/120 s that is 0.75 and 1 s, half of the usual 1.5 and 2. With
    // no wait every start is 0. N is also limited by the entries, so 16 workers and 3 entries give
    // three starts.
    std::vector<double> workerStarts;
    double stepWait;
    bool badSetting;
  };
  const double d = 1.0 / 60;
  const Case cases[] = {
      {"unset", {}, {}, 8, {1.2, 1.4, 1.6, 1.8, 2}, d, false},
      {"eight workers, default wait", platform::Value("8"), {}, 9, {1.125, 1.25, 1.375, 1.5, 1.625, 1.75, 1.875, 2}, d,
       false},
      {"half the wait", {}, platform::Value(1.0 / 120), 2, {0.75, 1}, 1.0 / 120, false},
      {"sixteen workers, no wait", platform::Value(16.0), platform::Value("0"), 20, std::vector<double>(16, 0.0), 0,
       false},
      {"fewer entries than workers", platform::Value("16"), platform::Value("0"), 3, {0, 0, 0}, 0, false},
      {"workers not a number", platform::Value("many"), {}, 8, {1.2, 1.4, 1.6, 1.8, 2}, d, true},
      {"no workers", platform::Value("0"), {}, 8, {1.2, 1.4, 1.6, 1.8, 2}, d, true},
      {"workers past the ceiling", platform::Value("65"), {}, 8, {1.2, 1.4, 1.6, 1.8, 2}, d, true},
      {"fractional workers", platform::Value("2.5"), {}, 8, {1.2, 1.4, 1.6, 1.8, 2}, d, true},
      {"negative wait", {}, platform::Value("-0.1"), 2, {1.5, 2}, d, true},
      {"wait as a flag", {}, platform::Value(true), 2, {1.5, 2}, d, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateRun run;
    if (c.workers) run.globals.set(Updater::kWorkersSetting, *c.workers);
    if (c.step) run.globals.set(Updater::kStepSetting, *c.step);
    run.startWith(manifestText(numberedEntries(c.entries)));
    bool traced = false;
    for (const auto& r : run.trace.records) traced = traced || r.first == "bad_setting";
    EXPECT_EQ(traced, c.badSetting);
    run.runUntil(1.0 / 30);
    // The worker starts are scheduled together; with no wait their first steps already ran.
    ASSERT_GE(run.delays.size(), 1 + c.workerStarts.size());
    for (size_t i = 0; i < c.workerStarts.size(); ++i) EXPECT_NEAR(run.delays[1 + i], c.workerStarts[i], kEps) << i;
    // The first worker's request starts one step wait after its first step.
    const double first = 1.0 / 30 + c.workerStarts.front() + c.stepWait;
    // With no wait the first request starts in the same moment as the workers, so there is no
    // earlier time at which its absence could be checked.
    if (c.stepWait > 0) {
      run.runUntil(first - 1e-6);
      EXPECT_EQ(run.http.count(), 1u);
    }
    run.runUntil(first + 1e-6);
    EXPECT_GE(run.http.count(), 2u);
    run.runUntil(3);
    EXPECT_EQ(run.http.count(), 1 + c.workerStarts.size());
  }
}

// The fixed waits around the downloads (1/30 s before the first file, 1/15 s after the last)
// go with a step wait of 0; any other pace keeps them.
TEST(UpdaterTest, OnlyANoWaitPaceDropsTheWaitsBeforeTheFirstFileAndAfterTheLast) {
  const struct {
    const char* name;
    std::optional<platform::Value> step;
    double firstRequest, success;  // after the manifest's answer; one file, answered in 0.01 s
  } cases[] = {
      {"default pace", {}, 1.0 / 30 + 2 + 1.0 / 60, 1.0 / 30 + 2 + 1.0 / 60 + 0.01 + 1.0 / 15},
      {"half the wait", platform::Value(1.0 / 120), 1.0 / 30 + 1 + 1.0 / 120, 1.0 / 30 + 1 + 1.0 / 120 + 0.01 + 1.0 / 15},
      {"no wait", platform::Value("0"), 0, 0.01},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateRun run;
    run.globals.set(Updater::kWorkersSetting, "16");
    if (c.step) run.globals.set(Updater::kStepSetting, *c.step);
    run.startWith(manifestText(numberedEntries(1)));
    run.serveFiles(FakeHttpReply::completed(200, "k"), 0.01);
    const double start = run.loop.now();
    run.runUntil(start + c.firstRequest - 1e-6);
    if (c.firstRequest > 0) EXPECT_EQ(run.http.count(), 1u) << "only the manifest so far";
    run.runUntil(start + c.firstRequest + 1e-6);
    EXPECT_EQ(run.http.count(), 2u);
    run.runUntil(start + c.success - 1e-6);
    EXPECT_NE(run.stateNames().back(), "success");
    run.runUntil(start + c.success + 1e-6);
    EXPECT_EQ(run.stateNames().back(), "success");
  }
}

// Sixteen workers without waits reach the error limit almost together, which makes a second alert
// or a lost entry more likely than in the normal pace. The rules must hold unchanged: one alert,
// all 40 entries back in the queue, one end of the run.
TEST(UpdaterTest, TheFastLaneKeepsTheErrorLimitRequeueAndEnd) {
  UpdateRun run;
  run.globals.set(Updater::kWorkersSetting, "16");
  run.globals.set(Updater::kStepSetting, "0");
  run.startWith(manifestText(numberedEntries(40)));
  run.serveFiles(FakeHttpReply::failed(7), 0.01);
  run.runUntil(5);
  ASSERT_EQ(run.native.alerts.size(), 1u);
  EXPECT_EQ(run.native.alerts[0].message, "資源下載錯誤,請檢查您的網路。");
  // A failure's next step comes after the (zero) step wait, not 1/60 s.
  for (double delay : run.delays) EXPECT_TRUE(delay == 0 || std::abs(delay - 1.0 / 30) < kEps) << delay;

  run.serveFiles(FakeHttpReply::completed(200, "k"), 0.01);
  const size_t before = run.http.count();
  run.native.press(1);
  // The retry waits 1/30 s and the workers then start at once. The answers need another 0.01 s, so
  // at this moment each of the 16 holds exactly one request.
  run.runUntil(5 + 1.0 / 30 + 1e-6);
  EXPECT_EQ(run.inFlight().size(), 16u);
  EXPECT_EQ(run.http.count(), before + 16);
  run.runUntil(10);
  EXPECT_EQ(run.up.progress().finished, 40);
  EXPECT_EQ(run.up.progress().storedBytes, 40);
  EXPECT_EQ(run.reports.back(), "updateover/2");
  EXPECT_EQ(run.stateNames().back(), "success");
  EXPECT_EQ(run.recordedIndex().size(), 40u) << "every entry went back to the queue, none lost";
}

// The file layer's faults reach the stored downloads on every store path: a failing rename or a
// full disk leaves the old file whole and the entry is fetched again; a full disk first asks the
// player, with its own alert, to free space.
TEST(UpdaterTest, FileFaultsReachEveryStorePath) {
  struct Case {
    std::string name, path, body;
    std::function<void(platform::FaultyFiles&)> fault;
  };
  const Case cases[] = {
      {"binary, failing rename", "a.png", "new content",
       [](auto& f) { f.failNth(platform::FaultyFiles::Op::Commit, 1); }},
      {"text, failing rename", "a.lua", deflated("new content"),
       [](auto& f) { f.failNth(platform::FaultyFiles::Op::Commit, 1); }},
      {"binary, full disk", "a.png", "new content", [](auto& f) { f.setFreeBytes(4); }},
      {"text, full disk", "a.lua", deflated("new content"), [](auto& f) { f.setFreeBytes(4); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateRun run;
    writeText(run.dl.file(c.path), "old");
    run.startWith(c.path + "@m_11");
    run.runUntil(3);
    c.fault(run.files);
    ASSERT_TRUE(run.http.deliverCompleted(*run.http.findLast(c.path), 200, c.body));
    EXPECT_EQ(readText(run.dl.file(c.path)), "old");
    EXPECT_EQ(run.up.progress().finished, 0);
    run.files.heal();
    run.serveFiles(FakeHttpReply::completed(200, c.body));
    const bool diskFull = c.name.find("full disk") != std::string::npos;
    run.runUntil(run.loop.now() + 1);
    ASSERT_EQ(run.native.alerts.size(), diskFull ? 1u : 0u);
    if (diskFull) {
      EXPECT_EQ(run.native.alerts[0].message, "裝置儲存空間不足,請清理空間後重試。");
      EXPECT_EQ(run.requestsFor(c.path), 1u) << "nothing is fetched while the alert is up";
      ASSERT_FALSE(run.trace.records.empty());
      EXPECT_EQ(run.trace.records.back().first, "disk_full");
      EXPECT_EQ(run.trace.records.back().second, (platform::Trace::Fields{{"path", platform::Value(c.path)}}));
      run.native.press(1);
      run.runUntil(run.loop.now() + 3);
    }
    EXPECT_EQ(run.requestsFor(c.path), 2u) << "fetched again";
    EXPECT_EQ(readText(run.dl.file(c.path)), "new content");
    EXPECT_EQ(run.stateNames().back(), "success");
  }
}

}  // namespace
}  // namespace launcher::launch

namespace launcher::launch {
namespace {

// Starting a run while another is under way must end the old one completely: its requests are
// cancelled and its pending steps and starts never run. Otherwise ten requests could be in flight
// instead of five. Its stored files must not be lost either, so they are written to the index
// before the new comparison.
TEST(UpdaterTest, ASecondUpdateDuringARunReplacesItAndNeverDoublesTheRequestsInFlight) {
  UpdateRun run;
  std::vector<Entry> entries;
  for (int i = 0; i < 8; ++i) entries.push_back({"f" + std::to_string(i) + ".png", "m", 10});
  run.startWith(manifestText(entries));
  run.runUntil(2.5);
  std::vector<size_t> first = run.inFlight();
  ASSERT_EQ(first.size(), 5u);
  // One file of the old run is stored: the replacement must not forget it.
  run.http.deliverCompleted(first[0], 200, ofSize("x", 10));
  // Leaves the old worker between taking an entry and starting its request, which is the moment
  // where a leftover start would be easiest to miss.
  run.runUntil(run.loop.now() + 0.001);  // the old worker's next step is taken, its start pending

  run.up.update(run.handler());
  for (size_t i : first) {
    SCOPED_TRACE("old request " + std::to_string(i));
    const auto& r = run.http.records()[i];
    EXPECT_TRUE(r.cancelled || !r.delivered.empty());
  }
  EXPECT_EQ(parseManifest(readText(run.dl.file("md5.txt"))).count("f0.png"), 1u)
      << "the replaced run's stored file is in the index";
  ASSERT_TRUE(run.http.deliverCompleted(*run.http.findLast(kManifest), 200, deflated(manifestText(entries))));
  // Eight entries less the one stored by the old run. If its index had not been written in time,
  // the new run would count eight and fetch that file again.
  EXPECT_EQ(run.up.progress().count, 7) << "compared against the index the old run wrote";
  // Long enough for five new workers to have their requests out. Leftover workers of the old run
  // would raise the number above five.
  run.runUntil(run.loop.now() + 3);
  EXPECT_EQ(run.inFlight().size(), 5u) << "the old run's pending steps and starts never ran";
  bool replaced = false;
  for (const auto& [event, fields] : run.trace.records) replaced |= event == "run_replaced";
  EXPECT_TRUE(replaced);
}

// An alert stays on screen when its run is replaced, and the player can still press its button.
// The answer must then do nothing: a retry would start a second set of requests beside those of
// the new run. The two manifest requests are the first run's failed one and the new run's own.
TEST(UpdaterTest, AnAlertOfAReplacedRunAnswersNothing) {
  UpdateRun run;
  run.setResource("1.0.0.1", "http://m1");
  run.up.update(run.handler());
  run.http.deliverFailed(0, 7);
  run.runUntil(1.5);  // the attempt after the only mirror: the mirrors-exhausted alert
  ASSERT_EQ(run.native.alerts.size(), 1u);
  run.up.update(run.handler());
  const size_t requests = run.http.count();
  // The second argument picks the alert by index, so the press goes to the old one.
  ASSERT_TRUE(run.native.press(1, 0));  // "重試" on the old alert
  run.runUntil(run.loop.now() + 1);
  EXPECT_EQ(run.http.count(), requests) << "the old run retried nothing";
  EXPECT_EQ(run.requestsFor(kManifest), 2u);
}

}  // namespace
}  // namespace launcher::launch
