// The fleet as a studio watches it: 200 device folders running the real launcher against
// `mirror serve`, a 10% rollout of a release whose game client crashes before markReady(), the
// devices rolling it back after two failed starts, and the real `mirror` commands counting the
// reports, drawing them and halting the rollout from them alone; then a healthy release widened
// by the same watch.

#include <random>

#include "e2e/e2e_fixture.h"
#include "launcher/formats/release_channel.h"
#include "support/launch_harness.h"

namespace e2e {
namespace {

// With a rollout share of 0.1 about 20 of these devices should land in the cohort. The test
// asserts at least ten, so a much smaller fleet would fail that check.
constexpr int kDevices = 200;
constexpr size_t kParallel = 8;
constexpr const char* kBroken = "1.0.0.2";

// The broken client leaves through os.exit(1) without calling markReady(), and that 1 is the exit
// code launchAll() expects from a crashing device. `folder` must end in a slash, and `label` keeps
// the archives of different versions apart.
std::string clientArchive(const std::string& folder, const std::string& label, bool healthy) {
  const std::string path = folder + label + ".zip";
  fs::create_directories(folder);
  const std::string body = healthy ? "  require('script.update.updater').markReady()\n  update:exit()\n"
                                   : "  os.exit(1)\n";
  testing_support::writeZip(path, {{"script/GameClient.lua", "return { start = function()\n" + body + "end }\n"}});
  return readWhole(path);
}

class FleetE2eTest : public E2eTest {
 protected:
  void SetUp() override {
    // Set ahead of starting the server, because the stats check later expects no untimed lines.
    stampReports_ = true;
    ASSERT_NO_FATAL_FAILURE(serveWithMirror());
    fs::create_directories(siteRoot() + "res");
    fs::create_directories(siteRoot() + "serverlist");
    // Salts fixed up front, so the cohort of each rollout is the same at every run.
    std::mt19937_64 rng(30);
    for (int i = 0; i < kDevices; ++i) {
      // Two 64-bit numbers at 16 hex digits each make 32 characters, plus the terminator.
      char salt[33];
      std::snprintf(salt, sizeof salt, "%016llx%016llx", static_cast<unsigned long long>(rng()),
                    static_cast<unsigned long long>(rng()));
      // Kept in memory as well as written to the device's preferences, so the test can work out
      // each device's bucket itself and compare it with what the launcher chose. The index in
      // salts_ is the device number.
      salts_.push_back(salt);
      writeWhole(device(i) + "writable/preferences.txt", "# launcher preferences v1\nRolloutSalt\t" + salts_[i] + "\n");
    }
  }

  // Returns void because ASSERT_EQ needs it. An ASSERT here leaves only this helper, so callers
  // wrap it in ASSERT_NO_FATAL_FAILURE to stop the test as well.
  void mirrorOk(std::vector<std::string> args) {
    std::string output;
    ASSERT_EQ(mirrorCommand(std::move(args), &output), 0) << output;
  }

  // Both data files depend on the version, so moving to another release changes them. The text is
  // seeded by the version's last character ('1' gives 49, '2' gives 50), so versions ending in the
  // same digit would share it.
  void publishVersion(const std::string& version, bool healthy) {
    const std::string folder = work_.path() + "trees/" + version + "/";
    const Tree tree = {{"script/main.lua", "return '" + version + "'"},
                       {"data/items.txt", randomText(30000, static_cast<unsigned>(version.back()))},
                       {"game.zip", clientArchive(work_.path() + "zips/", version, healthy)}};
    for (const auto& [path, content] : tree) writeWhole(folder + path, content);
    mirrorOk({"publish", "--source", folder, "--out", res(), "--resversion", version, "--appversion", kAppVersion,
              "--bundle", kBundle, "--mirror-url", mirrorUrl(), "--serverlist-out", siteRoot() + "serverlist/"});
  }

  std::string res() const { return siteRoot() + "res"; }
  std::string device(int i) const { return work_.path() + "devices/" + std::to_string(i) + "/"; }
  std::string reports() const { return work_.path() + "reports.jsonl"; }

  // Launches the devices to their end, kParallel at a time; `crashes` says which must end in the
  // broken client's exit code 1, all others hand over and end with 0.
  void launchAll(const std::vector<int>& devices, const std::set<int>& crashes = {}) {
    size_t next = 0;
    std::vector<std::pair<int, Running>> running;
    // Waits for the oldest launches until only `keep` are left, even if a younger one has already
    // ended. `i` and `r` refer into the front element, so the erase has to come last.
    const auto reap = [&](size_t keep) {
      while (running.size() > keep) {
        auto& [i, r] = running.front();
        LaunchResult result = finish(r, 40);
        EXPECT_EQ(result.exitCode, crashes.count(i) ? 1 : 0) << "device " << i << ": " << result.describe();
        EXPECT_TRUE(result.handedOver()) << "device " << i << ": " << result.describe();
        running.erase(running.begin());
      }
    };
    while (next < devices.size()) {
      // Leaves seven running, so the launch started below is the eighth.
      reap(kParallel - 1);
      const int i = devices[next++];
      // launches_ counts on across calls, so a device launched several times gets separate event
      // and output files for each run.
      const std::string stem = device(i) + "run-" + std::to_string(++launches_);
      Running r{std::make_unique<ChildProcess>(), stem + ".events.jsonl", stem + ".out", stem + ".err"};
      // The next statement replaces the value after "--writable" with this device's folder, so
      // commandLine() must have put that option and a value there. The time limit of 30 added
      // afterwards is below the 40 given to finish().
      std::vector<std::string> argv = commandLine({"--set", "FailedStartsBeforeRollback=2"}, r.events);
      *(std::find(argv.begin(), argv.end(), "--writable") + 1) = device(i) + "writable/";
      argv.insert(argv.end(), {"--time-limit", "30"});
      std::string error;
      EXPECT_TRUE(r.process->start(argv, r.out, r.err, childEnvironment(), &error)) << error;
      running.emplace_back(i, std::move(r));
    }
    // Without this last wait the caller would read preferences while up to eight launchers were
    // still running.
    reap(0);
  }

  std::map<std::string, std::string> preferencesOf(int i) const {
    return readPreferences(device(i) + "writable/preferences.txt");
  }
  std::string versionOf(int i) const { return resourceVersionIn(preferencesOf(i)); }
  // A device that never quarantined anything has no such key; operator[] on the temporary map then
  // yields an empty string, and the result is false.
  bool rolledBack(int i) const {
    return preferencesOf(i)["launcher.quarantine"].find(std::string(kAppVersion) + "_" + kBroken) != std::string::npos;
  }
  // Returns the share as written in the published server list, or "" without a rollout element.
  // The 7 skips `share="`, so `<rollout share="0.1"` gives "0.1". The element must carry that
  // attribute.
  std::string share() const {
    const std::string text = readWhole(siteRoot() + "serverlist/" + formats::serverListName(kBundle, kAppVersion, ""));
    const size_t at = text.find("<rollout ");
    if (at == std::string::npos) return "";
    const size_t s = text.find("share=\"", at) + 7;
    return text.substr(s, text.find('"', s) - s);
  }
  // Parsing does not throw: bad output gives a discarded value, which the caller has to check
  // before using it.
  json statsJson() {
    std::string output;
    EXPECT_EQ(mirrorCommand({"stats", "--reports", reports(), "--json"}, &output), 0) << output;
    return json::parse(output, nullptr, false);
  }
  // Looks only at the default, unnamed channel. The pointer leads into `stats`, which must outlive
  // it; null means the version was not counted.
  static const json* versionIn(const json& stats, const std::string& version) {
    for (const auto& v : stats["versions"])
      if (v["channel"] == "" && v["version"] == version) return &v;
    return nullptr;
  }

  std::vector<std::string> salts_;
  int launches_ = 0;
};

TEST_F(FleetE2eTest, ACrashingRolloutIsCountedDrawnAndHaltedFromTheReportsAndAHealthyOneWidened) {
  std::vector<int> all;
  for (int i = 0; i < kDevices; ++i) all.push_back(i);
  ASSERT_NO_FATAL_FAILURE(publishVersion("1.0.0.1", true));
  ASSERT_NO_FATAL_FAILURE(mirrorOk({"promote", "--out", res(), "--version", "1.0.0.1"}));
  // Puts every device on the healthy release first, which gives the cohort a version to roll back
  // to.
  launchAll(all);

  // 10% of the devices take the broken release and crash at its start, twice.
  ASSERT_NO_FATAL_FAILURE(publishVersion(kBroken, false));
  ASSERT_NO_FATAL_FAILURE(mirrorOk({"promote", "--out", res(), "--version", kBroken, "--rollout", "0.1"}));
  std::set<int> cohort;
  // The share is an exclusive upper bound on the bucket. The bucket depends on salt and version,
  // so a device's place in one rollout does not settle its place in the next.
  for (int i : all)
    if (formats::rolloutBucket(salts_[i], kBroken) < 0.1) cohort.insert(i);
  ASSERT_GE(cohort.size(), 10u) << "the fixed salts give the watch enough devices";
  const std::vector<int> cohortList(cohort.begin(), cohort.end());
  // The cohort counts as handed over although it exits with 1: the crash comes after the
  // hand-over, when the new version is already recorded.
  launchAll(all, cohort);
  for (int i : all) EXPECT_EQ(versionOf(i), cohort.count(i) ? kBroken : "1.0.0.1") << "device " << i;

  // One failed start each and no rollback yet: the watch does not halt.
  std::string output;
  EXPECT_EQ(mirrorCommand({"halt", "--out", res(), "--if-rollbacks-above", "0.2", "--reports", reports()}, &output), 2)
      << output;
  EXPECT_NE(output.find(std::to_string(cohort.size()) + " devices took it, 0 rolled back"), std::string::npos) << output;
  // Exit code 2 means the watch held back; the rollout must stay as it was.
  EXPECT_EQ(share(), "0.1");

  launchAll(cohortList, cohort);  // the second failed start
  launchAll(cohortList);          // rolled back before any request: the healthy release starts
  size_t rolled = 0;
  for (int i : all) {
    EXPECT_EQ(versionOf(i), "1.0.0.1") << "device " << i;
    EXPECT_EQ(rolledBack(i), cohort.count(i) > 0) << "device " << i;
    // Together with the check above, `rolled` equals the cohort size when all is well, hence the
    // 100.0% expected in the picture.
    rolled += rolledBack(i);
  }

  // The stats count exactly what the device folders hold.
  const json stats = statsJson();
  ASSERT_FALSE(stats.is_discarded());
  EXPECT_EQ(stats["badLines"], 0);
  EXPECT_EQ(stats["untimedLines"], 0);
  EXPECT_EQ(stats["devices"], kDevices);
  const json* broken = versionIn(stats, kBroken);
  const json* healthy = versionIn(stats, "1.0.0.1");
  ASSERT_TRUE(broken && healthy) << stats.dump(1);
  EXPECT_EQ((*healthy)["devices"], kDevices);
  EXPECT_EQ((*broken)["devices"], cohort.size());
  EXPECT_EQ((*broken)["rollout"]["share"], 0.1);
  // Only the sum of the two counts is pinned, not how the cohort divides between them.
  EXPECT_EQ((*broken)["rollout"]["in"].get<size_t>() + (*broken)["rollout"]["kept"].get<size_t>(), cohort.size());
  EXPECT_EQ((*broken)["rollout"]["out"], kDevices - cohort.size());
  EXPECT_EQ((*broken)["rollbacks"], rolled);
  EXPECT_EQ((*broken)["rollbackReasons"], json({{"failed_starts", rolled}}));
  // The key "2" is the FailedStartsBeforeRollback value that launchAll() sets.
  EXPECT_EQ((*broken)["failedStartsBefore"], json({{"2", rolled}}));
  EXPECT_EQ((*broken)["updates"]["count"], cohort.size());
  EXPECT_GT((*broken)["updates"]["bytes"].get<double>(), 1000.0 * static_cast<double>(cohort.size()));
  EXPECT_EQ((*healthy)["rollbacks"], 0);

  // Its text and its picture.
  ASSERT_EQ(mirrorCommand({"stats", "--reports", reports(), "--picture", work_.path() + "fleet.svg"}, &output), 0)
      << output;
  std::cout << output;
  EXPECT_NE(output.find(std::string(kBroken) + ": " + std::to_string(cohort.size()) + " devices"), std::string::npos)
      << output;
  const std::string svg = readWhole(work_.path() + "fleet.svg");
  EXPECT_NE(svg.find(std::to_string(rolled) + " rolled back (100.0%)"), std::string::npos);
  EXPECT_NE(svg.find("<polyline"), std::string::npos);
  // When the variable is set, the picture and the reports are copied to that folder, which must
  // already exist, replacing earlier copies.
  if (const char* keep = std::getenv("FLEET_E2E_OUT")) {
    fs::copy_file(work_.path() + "fleet.svg", std::string(keep) + "/fleet.svg", fs::copy_options::overwrite_existing);
    fs::copy_file(reports(), std::string(keep) + "/reports.jsonl", fs::copy_options::overwrite_existing);
  }

  // The watch halts it from the reports alone.
  EXPECT_EQ(mirrorCommand({"halt", "--out", res(), "--if-rollbacks-above", "0.2", "--reports", reports()}, &output), 0)
      << output;
  std::cout << output;
  EXPECT_NE(output.find("halted"), std::string::npos) << output;
  // A halted rollout keeps its element with a share of 0; share() would return "" if the element
  // were gone.
  EXPECT_EQ(share(), "0");
  const std::string history = readWhole(res() + "/release-history.jsonl");
  EXPECT_NE(history.find("\"decision\":\"halted\""), std::string::npos) << history;

  // A healthy release at 10% is widened by the same command line.
  ASSERT_NO_FATAL_FAILURE(publishVersion("1.0.0.3", true));
  ASSERT_NO_FATAL_FAILURE(mirrorOk({"promote", "--out", res(), "--version", "1.0.0.3", "--rollout", "0.1"}));
  std::vector<int> sample;
  size_t taking = 0;
  for (int i : all) {
    const bool in = formats::rolloutBucket(salts_[i], "1.0.0.3") < 0.1;
    taking += in;
    if (in || i % 10 == 0) sample.push_back(i);
  }
  launchAll(sample);
  for (int i : sample)
    EXPECT_EQ(versionOf(i), formats::rolloutBucket(salts_[i], "1.0.0.3") < 0.1 ? "1.0.0.3" : "1.0.0.1") << i;
  ASSERT_GE(taking, 10u);
  EXPECT_EQ(mirrorCommand({"promote", "--out", res(), "--version", "1.0.0.3", "--rollout", "0.5",
                           "--max-rollback-rate", "0.2", "--reports", reports()},
                          &output),
            0)
      << output;
  std::cout << output;
  EXPECT_NE(output.find(std::to_string(taking) + " devices took it, 0 rolled back"), std::string::npos) << output;
  EXPECT_EQ(share(), "0.5");
  // The broken one is held by the same watch.
  EXPECT_EQ(mirrorCommand({"promote", "--out", res(), "--version", kBroken, "--rollout", "0.5", "--max-rollback-rate",
                           "0.2", "--reports", reports()},
                          &output),
            2)
      << output;
  EXPECT_EQ(share(), "0.5");
}

}  // namespace
}  // namespace e2e
