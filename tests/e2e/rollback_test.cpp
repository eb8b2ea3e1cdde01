// A broken release undoes itself on a real device: the real launcher with FailedStartsBeforeRollback
// 2, a game client in a downloaded game.zip that calls markReady() when healthy and crashes when
// not, and SIGKILLs at random moments of keeping, counting, rolling back and dropping.

#include <chrono>
#include <functional>
#include <thread>

#include "e2e/e2e_fixture.h"
#include "support/launch_harness.h"

namespace mirror = launcher::mirror;
namespace testing_support = launcher::testing_support;

namespace e2e {
namespace {

using ::testing::HasSubstr;

constexpr const char* kSetting = "FailedStartsBeforeRollback=2";

// The game archive of a release: a healthy client says it is ready and ends; a broken one exits
// with 1 at start, as a script error in a new archive would end a real game.
std::string clientArchive(const std::string& folder, const std::string& label, bool healthy) {
  const std::string path = folder + label + ".zip";
  fs::create_directories(folder);
  const std::string body =
      healthy ? "  local ready = require('script.update.updater').markReady()\n"
                "  io.stdout:write('client " + label + " ready ', tostring(ready), ' ', tostring(APPResVersion), '\\n')\n"
                "  io.stdout:flush()\n"
                // A kill test's client then hangs, as a game does until the player ends it.
                "  if os.getenv('ROLLBACK_CLIENT_HANGS') then while true do end end\n"
                "  update:exit()\n"
              : "  io.stdout:write('client " + label + " crashes\\n')\n  io.stdout:flush()\n  os.exit(1)\n";
  testing_support::writeZip(path, {{"script/GameClient.lua", "return { start = function()\n" + body + "end }\n"}});
  return readWhole(path);
}

class RollbackTest : public E2eTest {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(serveWithMirror()); }

  // A release whose files differ from the others' in content and in which paths exist.
  Tree releaseTree(int n, bool healthy) {
    Tree t = {
        {"script/main.lua", "-- release " + std::to_string(n) + "\n" + randomText(4000, n)},
        {"data/items.txt", randomText(30000, 100 + n)},
        {"image/zh-TW/logo.png", randomBytes(20000, 200 + n)},
        {"sound/bgm.mp3", randomBytes(300000, 300 + n)},
        {"same.bin", "unchanged in every release"},
    };
    // Every other release adds a folder of its own; the next one drops it again.
    if (n % 2 == 0) t["extra/r" + std::to_string(n) + "/added.lua"] = "return " + std::to_string(n);
    t["game.zip"] = clientArchive(work_.path() + "zips/", "r" + std::to_string(n), healthy);
    return t;
  }

  // The release the download folder holds whole ("" for a mix or none of them).
  std::string wholeRelease(const std::map<std::string, Tree>& releases) {
    Tree have = readTree(downloadFolder());
    for (auto it = have.begin(); it != have.end();) {
      const bool hidden = it->first.rfind(".last-known-good/", 0) == 0;
      const bool partOrTemp = it->first.find(".part") != std::string::npos || it->first.find(".tmp") != std::string::npos;
      it = hidden || partOrTemp ? have.erase(it) : std::next(it);
    }
    have.erase("md5.txt");
    have.erase("config/config.txt");
    const std::string key = preferences()["resversion"];
    for (const auto& [version, tree] : releases) {
      Tree want;
      for (const auto& [path, content] : tree) want[storedPathOf(path)] = content;
      if (have == want && key == std::string(kAppVersion) + "_" + version) return version;
    }
    return "";
  }

  LaunchResult launchOn() { return launch({"--set", kSetting}); }
};

TEST_F(RollbackTest, ACrashingReleaseRollsBackWithoutTheMirrorAndAHealthyOneInstallsAfterIt) {
  const Tree r1 = releaseTree(1, true), r2 = releaseTree(2, false), r3 = releaseTree(3, true);
  const mirror::PublishResult p1 = publish(Release("1.0.0.1", r1));
  LaunchResult first = launchOn();
  ASSERT_EQ(first.exitCode, 0) << first.describe();
  EXPECT_THAT(first.out, HasSubstr("client r1 ready true 1.0.5_1.0.0.1"));

  publish(Release("1.0.0.2", r2));
  for (int start = 1; start <= 2; ++start) {
    SCOPED_TRACE("failed start " + std::to_string(start));
    LaunchResult crashed = launchOn();
    EXPECT_EQ(crashed.exitCode, 1) << crashed.describe();
    EXPECT_THAT(crashed.out, HasSubstr("client r2 crashes"));
    ASSERT_EQ(crashed.trace.named("trial_start").size(), 1u) << crashed.describe();
    EXPECT_EQ(crashed.trace.named("trial_start")[0]["start"], start);
    EXPECT_FALSE(crashed.trace.has("rollback"));
  }
  EXPECT_TRUE(fs::exists(downloadFolder() + "extra/r2/added.lua"));

  // The resource mirror goes down; the server list still names 1.0.0.2.
  setFaults(R"([{"prefix": "/res/", "drop": true}])");
  LaunchResult third = launchOn();
  ASSERT_EQ(third.exitCode, 0) << third.describe();
  EXPECT_THAT(third.out, HasSubstr("client r1 ready false 1.0.5_1.0.0.1"));
  ASSERT_EQ(third.trace.named("rollback").size(), 1u) << third.describe();
  const json rollback = third.trace.named("rollback")[0];
  EXPECT_EQ(rollback["from"], "1.0.5_1.0.0.2");
  EXPECT_EQ(rollback["to"], "1.0.5_1.0.0.1");
  EXPECT_EQ(rollback["starts"], 2);
  EXPECT_EQ(rollback["done"], true);
  EXPECT_LT(rollback["t"].get<double>(), 1.0) << "the rollback took under 1 s of the launch";
  std::cout << "[ rollback ] done " << rollback["t"] << " s into the launch, took " << rollback["seconds"] << " s\n";
  // Before any request, and the quarantined version is not even asked for.
  const std::vector<json> requests = third.trace.named("http");
  ASSERT_FALSE(requests.empty());
  EXPECT_LT(rollback["t"].get<double>(), requests.front()["t"].get<double>());
  EXPECT_TRUE(third.trace.gets("/res/").empty()) << third.describe();
  EXPECT_TRUE(third.trace.has("quarantined"));
  expectInstalled(r1);
  expectIndex(indexOf(p1.main));
  EXPECT_FALSE(fs::exists(downloadFolder() + "extra")) << "the folder the broken release added";
  EXPECT_FALSE(fs::exists(downloadFolder() + ".last-known-good"));
  EXPECT_EQ(preferences()["resversion"], "1.0.5_1.0.0.1");
  EXPECT_EQ(preferences()["launcher.quarantine"], "1.0.5_1.0.0.2");
  // The studio hears of it.
  const std::vector<std::string> reports = third.trace.reportEvents();
  EXPECT_NE(std::find(reports.begin(), reports.end(), "rollback"), reports.end()) << third.describe();

  // A fixed release installs as usual, goes on trial and is ready.
  setFaults("[]");
  const mirror::PublishResult p3 = publish(Release("1.0.0.3", r3));
  LaunchResult fixed = launchOn();
  ASSERT_EQ(fixed.exitCode, 0) << fixed.describe();
  EXPECT_THAT(fixed.out, HasSubstr("client r3 ready true 1.0.5_1.0.0.3"));
  expectInstalled(r3);
  expectIndex(indexOf(p3.main));
  EXPECT_FALSE(fs::exists(downloadFolder() + ".last-known-good"));
}

TEST_F(RollbackTest, WithoutTheSettingABrokenReleaseStaysAsToday) {
  publish(Release("1.0.0.1", releaseTree(1, true)));
  ASSERT_EQ(launch().exitCode, 0);
  publish(Release("1.0.0.2", releaseTree(2, false)));
  for (int i = 0; i < 3; ++i) {
    LaunchResult r = launch();
    EXPECT_EQ(r.exitCode, 1) << r.describe();
    EXPECT_FALSE(r.trace.has("rollback"));
    EXPECT_FALSE(r.trace.has("trial_start"));
  }
  EXPECT_FALSE(fs::exists(downloadFolder() + ".last-known-good"));
}

// Another app on the device puts something else under the hidden folder's name: a link to a
// copy of the set (journal and kept files as they were), a link to an empty folder, a file.
// None is the launcher's folder: the launch neither rolls back nor quarantines nor reports, the
// release on trial runs as it would without the setting, and nothing behind the link changes.
TEST_F(RollbackTest, AKeptReleasesFolderThatIsNotAPlainFolderRollsNothingBack) {
  const Tree r1 = releaseTree(1, true), r2 = releaseTree(2, false);
  publish(Release("1.0.0.1", r1));
  ASSERT_EQ(launchOn().exitCode, 0);
  publish(Release("1.0.0.2", r2));
  for (int start = 1; start <= 2; ++start) ASSERT_EQ(launchOn().exitCode, 1);
  // The next launch would roll back: two failed starts of two.
  const std::string hidden = downloadFolder() + ".last-known-good";
  const std::string copy = work_.path() + "elsewhere/copy";
  fs::create_directories(work_.path() + "elsewhere/empty");
  fs::copy(hidden, copy, fs::copy_options::recursive);
  ASSERT_TRUE(fs::exists(copy + "/state"));
  fs::remove_all(hidden);
  const Tree outside = readTree(work_.path() + "elsewhere");
  const std::pair<const char*, std::function<void()>> shapes[] = {
      {"a link to a copy of the set", [&] { fs::create_directory_symlink(copy, hidden); }},
      {"a link to an empty folder elsewhere", [&] { fs::create_directory_symlink(work_.path() + "elsewhere/empty", hidden); }},
      {"a file", [&] { writeWhole(hidden, "not a folder"); }},
  };
  for (const auto& [name, plant] : shapes) {
    SCOPED_TRACE(name);
    plant();
    LaunchResult r = launchOn();
    EXPECT_EQ(r.exitCode, 1) << r.describe();
    EXPECT_THAT(r.out, HasSubstr("client r2 crashes"));
    EXPECT_FALSE(r.trace.has("rollback")) << r.describe();
    ASSERT_EQ(r.trace.named("keep_failed").size(), 1u) << r.describe();
    EXPECT_EQ(r.trace.named("keep_failed")[0]["path"], ".last-known-good");
    EXPECT_FALSE(r.trace.has("trial_start"));
    const std::vector<std::string> reports = r.trace.reportEvents();
    EXPECT_EQ(std::find(reports.begin(), reports.end(), "rollback"), reports.end());
    EXPECT_EQ(preferences()["launcher.quarantine"], "");
    EXPECT_EQ(preferences()["resversion"], "1.0.5_1.0.0.2");
    EXPECT_EQ(readTree(work_.path() + "elsewhere"), outside) << "nothing behind the name changed";
    EXPECT_TRUE(fs::is_symlink(hidden) || fs::is_regular_file(hidden)) << "and the name itself stays";
    fs::remove(hidden);
    expectInstalled(r2);
  }
}

// SIGKILL at random moments: while the update keeps and stores, at the counted start, during the
// rollback and while markReady() drops the set. After every kill the next launch that runs to
// its end finds exactly one whole release; a release killed after markReady() never rolls back.
TEST_F(RollbackTest, KillsAtRandomMomentsAlwaysLeaveOneWholeRelease) {
  std::mt19937 rng(20261226);
  std::map<std::string, Tree> releases;
  std::string last = "1.0.0.1";
  releases[last] = releaseTree(1, true);
  publish(Release(last, releases[last]));
  ASSERT_EQ(launchOn().exitCode, 0);
  int kills = 0;
  std::map<std::string, int> killedIn;
  // What the set's journal said right after each kill: where the kills really landed.
  std::map<std::string, int> journalAtKill;
  const auto journalPhase = [&] {
    const std::string text = readWhole(downloadFolder() + ".last-known-good/state");
    const size_t at = text.find("\nphase\t");
    if (at == std::string::npos) return std::string(fs::exists(downloadFolder() + ".last-known-good") ? "folder only" : "no set");
    return text.substr(at + 7, text.find('\n', at + 7) - at - 7);
  };

  // Starts a launch and SIGKILLs it `delay` seconds after its trace first shows `marker` (an
  // event, or an event and its name as "event:name"; "" for the start of the process); true
  // when it was killed before it ended by itself.
  const auto killAfter = [&](const std::string& marker, double delay) {
    extraEnvironment_ = {"ROLLBACK_CLIENT_HANGS=1"};
    Running run = startLauncher({"--set", kSetting}, 10);
    extraEnvironment_.clear();
    const size_t colon = marker.find(':');
    const std::string event = marker.substr(0, colon);
    const std::string name = colon == std::string::npos ? "" : marker.substr(colon + 1);
    double seenAt = marker.empty() ? 0 : -1;
    bool killed = false;
    while (run.process->running() && run.process->secondsSinceStart() < 10) {
      const double now = run.process->secondsSinceStart();
      if (seenAt < 0 && Trace::read(run.events).timeOf(event, name) >= 0) seenAt = now;
      if (seenAt >= 0 && now >= seenAt + delay) {
        run.process->killAndWait();
        killed = true;
        ++kills;
        ++journalAtKill[journalPhase()];
        break;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    finish(run, 5);
    return killed;
  };
  const auto uniform = [&](double low, double high) { return std::uniform_real_distribution<double>(low, high)(rng); };
  // The launch after a kill, to its end: one whole release, which it names.
  const auto settle = [&](const std::string& context) {
    LaunchResult r = launchOn();
    const std::string held = wholeRelease(releases);
    EXPECT_NE(held, "") << context << ": a mix of releases\n" << r.describe();
    return std::make_pair(held, r);
  };

  for (int cycle = 0; cycle < 4; ++cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    // A broken release: killed while it downloads and keeps, and at its counted starts.
    const int brokenNo = 10 + 2 * cycle;
    const std::string broken = "1.0.0." + std::to_string(brokenNo);
    releases[broken] = releaseTree(brokenNo, false);
    publish(Release(broken, releases[broken]));
    killedIn["keeping"] += killAfter("update:downloadStart", uniform(0.9, 1.6));
    killedIn["keeping"] += killAfter("update:downloadStart", uniform(0.9, 1.6));
    killedIn["counting"] += killAfter("update:success", uniform(0.0, 0.06));
    settle("after the kills of keeping");
    // Crash until the rollback is due, then kill the launches that roll back, at random moments
    // of the rollback (it ends some 0.1 s into the launch), until one is let finish.
    const auto journalStarts = [&] {
      const std::string text = readWhole(downloadFolder() + ".last-known-good/state");
      const size_t at = text.find("\nstarts\t");
      return at == std::string::npos ? 0 : std::atoi(text.c_str() + at + 8);
    };
    for (int i = 0; i < 4 && !(journalPhase() == "trial" && journalStarts() >= 2); ++i) settle("crashing start");
    for (int i = 0; i < 3 && journalPhase() != "no set"; ++i)
      killedIn["rolling back"] += killAfter("", uniform(0.0, 0.15));
    auto [held, r] = settle("after the rollback kills");
    EXPECT_EQ(held, last) << "rolled back to the last ready release\n" << r.describe();
    EXPECT_THAT(preferences()["launcher.quarantine"], HasSubstr(broken));

    // A healthy release that hangs after markReady(): killed while it drops the set and after.
    const int healthyNo = brokenNo + 1;
    const std::string healthy = "1.0.0." + std::to_string(healthyNo);
    releases[healthy] = releaseTree(healthyNo, true);
    publish(Release(healthy, releases[healthy]));
    killedIn["keeping"] += killAfter("update:downloadStart", uniform(0.9, 1.6));
    killedIn["dropping"] += killAfter("gamestart", uniform(0.0, 0.03));
    killedIn["dropping"] += killAfter("gamestart", uniform(0.03, 0.3));
    // The client says ready within a frame of its start; these kills come after it.
    for (int i = 0; i < 2; ++i) killedIn["after ready"] += killAfter("gamestart", uniform(0.1, 0.3));
    const std::string now = wholeRelease(releases);
    EXPECT_TRUE(now == healthy || now == last) << now;
    // Once it said ready, it never goes back, however often it is killed.
    for (int i = 0; i < 6 && (wholeRelease(releases) != healthy || fs::exists(downloadFolder() + ".last-known-good")); ++i)
      killAfter("gamestart", 0.2);
    EXPECT_EQ(wholeRelease(releases), healthy);
    EXPECT_FALSE(fs::exists(downloadFolder() + ".last-known-good"));
    for (int i = 0; i < 2; ++i) killAfter("gamestart", 0.1);
    EXPECT_EQ(wholeRelease(releases), healthy);
    EXPECT_FALSE(fs::exists(downloadFolder() + ".last-known-good"));
    last = healthy;
  }
  for (const auto& [phase, n] : killedIn) std::cout << "[ kills ] aimed at " << phase << ": " << n << "\n";
  for (const auto& [phase, n] : journalAtKill) std::cout << "[ kills ] journal after the kill: " << phase << ": " << n << "\n";
  EXPECT_GE(kills, 30);
}

}  // namespace
}  // namespace e2e
