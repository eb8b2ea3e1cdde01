// Trial starts, rollback and the last-known-good set on a device in memory: each "process" is a
// fresh ReleaseTrial over the same disk, with preferences that live in a file of that disk, so a
// crash (FaultyFiles::crashAtChange) stops the preference flush too.

#include "launcher/launch/release/release_trial.h"

#include <gtest/gtest.h>

#include <functional>

#include <map>
#include <optional>
#include <sstream>

#include "launcher/platform/fake/faulty_files.h"
#include "support/test_services.h"

namespace launcher::launch {
namespace {

using Tree = std::map<std::string, std::string>;

constexpr const char* kDownload = "/writable/dl/";
constexpr const char* kPrefsFile = "/writable/prefs.txt";

// Preferences flushed into one file through the process's Files, so they crash with it.
class DiskPreferences final : public platform::Preferences {
 public:
  explicit DiskPreferences(platform::Files& files) : files_(files) {
    std::istringstream in(files_.readFile(kPrefsFile).value_or(""));
    std::string line;
    while (std::getline(in, line)) {
      const size_t tab = line.find('\t');
      if (tab != std::string::npos) values_[line.substr(0, tab)] = unescape(line.substr(tab + 1));
    }
  }
  std::string getString(const std::string& key, const std::string& fallback) const override {
    auto it = values_.find(key);
    return it == values_.end() ? fallback : it->second;
  }
  void setString(const std::string& key, const std::string& value) override { values_[key] = value; }
  bool contains(const std::string& key) const override { return values_.count(key) != 0; }
  void remove(const std::string& key) override { values_.erase(key); }
  bool flush() override {
    std::string text;
    for (const auto& [k, v] : values_) text += k + "\t" + escape(v) + "\n";
    return files_.replaceFileAtomically(kPrefsFile, text);
  }

 private:
  static std::string escape(const std::string& v) {
    std::string out;
    for (char c : v) out += c == '\n' ? std::string("\\n") : c == '\\' ? std::string("\\\\") : std::string(1, c);
    return out;
  }
  static std::string unescape(const std::string& v) {
    std::string out;
    for (size_t i = 0; i < v.size(); ++i) {
      if (v[i] == '\\' && i + 1 < v.size()) {
        out += v[++i] == 'n' ? '\n' : v[i];
      } else {
        out += v[i];
      }
    }
    return out;
  }
  platform::Files& files_;
  std::map<std::string, std::string> values_;
};

struct Release {
  std::string key;
  Tree files;
  std::string locale = "zh_TW";
};

const Release kR1{"1.0.5_1.0.0.1", {{"a.lua", "a1"}, {"sub/b.png", "b1"}, {"same.txt", "same"}}};
const Release kR2{"1.0.5_1.0.0.2",
                  {{"a.lua", "a2 crashes"}, {"sub/b.png", "b2"}, {"same.txt", "same"}, {"new/deep/c.lua", "c2"}}};
const Release kR3{"1.0.5_1.0.0.3",
                  {{"a.lua", "a3"}, {"sub/b.png", "b2"}, {"same.txt", "same3"}, {"new/deep/c.lua", "c3"},
                   {"d.lua", "d3"}}};

std::string indexOf(const Release& r) {
  std::string out;
  for (const auto& [path, content] : r.files) out += path + "@" + content + "\r";
  return out;
}

// The disk outlives every process; a process is one launch of the app.
struct Device {
  platform::MemoryFiles disk;
  Device() {
    disk.makeDirectories(kDownload);
    // Release 1 installed and ready, as an update left it.
    for (const auto& [path, content] : kR1.files) disk.put(kDownload + path, content);
    disk.put(std::string(kDownload) + "md5.txt", indexOf(kR1));
    disk.put(kPrefsFile, "resversion\t" + kR1.key + "\nLOCALETYPE\tzh_TW\n");
  }

  // What the download folder and the preferences say the device holds; "" for a mix.
  std::string holds() {
    Tree have;
    for (const auto& path : disk.filesBelow(kDownload))
      if (!LastKnownGood::isReserved(path)) have[path] = *disk.content(kDownload + path);
    DiskPreferences prefs(disk);
    for (const Release* r : {&kR1, &kR2, &kR3}) {
      Tree want = r->files;
      want["md5.txt"] = indexOf(*r);
      if (have == want && prefs.getString("resversion", "") == r->key && prefs.getString("LOCALETYPE", "") == "zh_TW")
        return r->key;
    }
    return "";
  }
  bool setPresent() const { return disk.isDirectoryExist(std::string(kDownload) + ".last-known-good"); }
  std::string quarantine() { return DiskPreferences(disk).getString(kQuarantinePreference, ""); }
};

// One launch: the trial over the device's disk, through a fault wrapper.
struct Process {
  Process(Device& device, int failedStarts)
      : files(device.disk), prefs(files), services(kit.useFiles(files).usePreferences(prefs).services()) {
    trial.emplace(services, kDownload, SuppliedSettings{{ReleaseTrial::kSetting, std::to_string(failedStarts)}});
  }

  // The main update run as the updater drives it: open, keep before each store, the index, then
  // the version preferences, then the record.
  void install(const Release& r) {
    const std::string from = prefs.getString("resversion", "");
    trial->runStarting(from, r.key);
    for (const auto& [path, content] : r.files) {
      const auto old = files.readFile(kDownload + path);
      if (old && *old == content) continue;
      trial->beforeStore(path);
      for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1))
        files.createDirectory(kDownload + path.substr(0, slash));
      files.replaceFileAtomically(kDownload + path, content);
    }
    files.replaceFileAtomically(std::string(kDownload) + "md5.txt", indexOf(r));
    prefs.setString("resversion", r.key);
    prefs.setString("LOCALETYPE", r.locale);
    prefs.flush();
    trial->runRecorded();
  }

  testing_support::TestServices kit;
  platform::FaultyFiles files;
  DiskPreferences prefs;
  Services services;
  std::optional<ReleaseTrial> trial;
};

// What the game client does once started.
enum class Client { Crash, Ready, ReadyThenCrash, HangKilled };

// One launch that hands over: the rollback check, an optional update, the counted start, the client.
void launchOnce(Device& device, int n, const Release* update, Client client, bool* rolledBack = nullptr) {
  Process p(device, n);
  p.trial->atLaunchStart();
  if (rolledBack) *rolledBack = p.kit.trace.count("rollback") > 0;
  if (update) p.install(*update);
  p.trial->beforeHandOver();
  if (client == Client::Ready || client == Client::ReadyThenCrash) p.trial->markReady();
  // A crash, a hang ended by a kill, or a ready client ended later: the process is simply gone.
}

// An update to `to` cut after its first store (a.lua replaced), as a killed process leaves it.
void cutUpdate(Process& p, const Release& to) {
  p.trial->atLaunchStart();
  p.trial->runStarting(p.prefs.getString("resversion", ""), to.key);
  p.trial->beforeStore("a.lua");
  p.files.replaceFileAtomically(std::string(kDownload) + "a.lua", to.files.at("a.lua"));
}

TEST(ReleaseTrialTest, TrialCounterTable) {
  struct Case {
    int n;
    std::vector<Client> starts;  // the client on each launch from the update on
    int rollbackAt;              // the launch (1 = the update's) that rolls back; 0 for none
  } cases[] = {
      {1, {Client::Crash, Client::Ready}, 2},
      {2, {Client::Crash, Client::Crash, Client::Ready}, 3},
      {3, {Client::Crash, Client::Crash, Client::Crash, Client::Ready}, 4},
      {2, {Client::HangKilled, Client::Crash, Client::Ready}, 3},
      {3, {Client::Crash, Client::HangKilled, Client::HangKilled, Client::Ready}, 4},
      {1, {Client::Ready, Client::Crash, Client::Crash}, 0},
      {2, {Client::ReadyThenCrash, Client::Crash, Client::Crash, Client::Crash}, 0},
      {2, {Client::Crash, Client::Ready, Client::Crash, Client::Crash}, 0},
      {3, {Client::Crash, Client::Crash, Client::Ready, Client::Crash, Client::Crash, Client::Crash}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("N=" + std::to_string(c.n) + " case with " + std::to_string(c.starts.size()) + " launches, rollback at " +
                 std::to_string(c.rollbackAt));
    Device device;
    for (size_t i = 0; i < c.starts.size(); ++i) {
      SCOPED_TRACE("launch " + std::to_string(i + 1));
      bool rolledBack = false;
      launchOnce(device, c.n, i == 0 ? &kR2 : nullptr, c.starts[i], &rolledBack);
      const bool due = c.rollbackAt == static_cast<int>(i + 1);
      EXPECT_EQ(rolledBack, due);
      const bool back = c.rollbackAt != 0 && static_cast<int>(i + 1) >= c.rollbackAt;
      EXPECT_EQ(device.holds(), back ? kR1.key : kR2.key);
      EXPECT_EQ(device.quarantine(), back ? kR2.key : "");
    }
    // A ready release and a rolled-back device keep nothing more.
    EXPECT_FALSE(device.setPresent());
  }
}

TEST(ReleaseTrialTest, OffIsTodaysBehaviourWithNothingKeptOrCounted) {
  for (const char* setting : {"0", "x", "-1", "101", ""}) {
    SCOPED_TRACE(std::string("FailedStartsBeforeRollback=") + setting);
    Device device;
    for (int i = 0; i < 4; ++i) {
      Process p(device, 0);
      p.trial.emplace(p.services, kDownload, SuppliedSettings{{ReleaseTrial::kSetting, setting}});
      p.trial->atLaunchStart();
      if (i == 0) p.install(kR2);
      p.trial->beforeHandOver();
      EXPECT_FALSE(p.trial->markReady());
      EXPECT_EQ(p.kit.trace.count("bad_setting"), std::string(setting) == "0" ? 0u : 1u);
      for (const auto& change : p.files.changes()) EXPECT_EQ(change.find(".last-known-good"), std::string::npos) << change;
      EXPECT_EQ(p.files.calls(platform::FaultyFiles::Op::Link), 0);
    }
    EXPECT_EQ(device.holds(), kR2.key);
  }
}

TEST(ReleaseTrialTest, RollbackRestoresReplacedFilesRemovesAddedOnesAndReportsOnce) {
  for (bool links : {true, false}) {
    SCOPED_TRACE(links ? "hard links" : "no links: copies");
    Device device;
    device.disk.setLinksSupported(links);
    {
      Process p(device, 1);
      p.trial->atLaunchStart();
      p.install(kR2);
      // Kept without a byte written where links exist: a link per replaced file (md5.txt
      // included), an empty marker per added path, the journal.
      EXPECT_EQ(p.files.calls(platform::FaultyFiles::Op::Link), links ? 3 : 3);
      EXPECT_EQ(p.kit.trace.count("keep_copy"), links ? 0u : 3u);
      const auto& j = p.trial->set().journal();
      ASSERT_TRUE(j);
      EXPECT_EQ(j->phase, SetJournal::Phase::Trial);
      EXPECT_EQ(j->from, kR1.key);
      EXPECT_EQ(j->to, kR2.key);
      EXPECT_EQ(p.trial->set().counts().kept, 3);
      EXPECT_EQ(p.trial->set().counts().added, 1);
      p.trial->beforeHandOver();
    }
    EXPECT_EQ(device.holds(), kR2.key);
    Process p(device, 1);
    p.trial->atLaunchStart();
    ASSERT_EQ(p.kit.trace.count("rollback"), 1u);
    const auto& r = *p.kit.trace.of("rollback")[0];
    EXPECT_EQ(r.field("from").toText(), kR2.key);
    EXPECT_EQ(r.field("to").toText(), kR1.key);
    EXPECT_EQ(r.field("reason").toText(), "failed_starts");
    EXPECT_TRUE(r.field("done").truthy());
    EXPECT_EQ(device.holds(), kR1.key);
    // The folders the release made for its added file went with it.
    EXPECT_FALSE(device.disk.isDirectoryExist(std::string(kDownload) + "new"));
    EXPECT_FALSE(device.setPresent());
    auto report = p.trial->takeRollbackReport();
    ASSERT_TRUE(report);
    EXPECT_EQ(report->at(0).second.toText(), kR2.key);
    EXPECT_EQ(report->at(1).second.toText(), kR1.key);
    EXPECT_FALSE(p.trial->takeRollbackReport());
  }
}

// Where no link can be made the kept files are copies, written through the appender: each is on
// the disk before the store replaces its original, so a power cut right after the update still
// rolls back to the whole old release.
TEST(ReleaseTrialTest, CopiesKeptWithoutLinksSurviveAPowerCut) {
  Device device;
  device.disk.setLinksSupported(false);
  launchOnce(device, 1, &kR2, Client::Crash);
  device.disk.powerCut();
  Process p(device, 1);
  p.trial->atLaunchStart();
  ASSERT_EQ(p.kit.trace.count("rollback"), 1u);
  EXPECT_TRUE(p.kit.trace.of("rollback")[0]->field("done").truthy());
  EXPECT_EQ(device.holds(), kR1.key);
}

TEST(ReleaseTrialTest, AFirstInstallRollsBackToThePackagedResources) {
  Device device;
  device.disk.removeFile(std::string(kDownload) + "md5.txt");
  for (const auto& [path, content] : kR1.files) device.disk.removeFile(kDownload + path);
  device.disk.removeDirectory(std::string(kDownload) + "sub");
  device.disk.put(kPrefsFile, "");
  launchOnce(device, 1, &kR2, Client::Crash);
  Process p(device, 1);
  p.trial->atLaunchStart();
  EXPECT_TRUE(device.disk.filesBelow(kDownload).empty());
  EXPECT_FALSE(p.prefs.contains("resversion"));
  EXPECT_FALSE(p.prefs.contains("LOCALETYPE"));
  EXPECT_EQ(device.quarantine(), kR2.key);
}

TEST(ReleaseTrialTest, ARollbackThatFailsAtTheStartIsFinishedBeforeTheHandOver) {
  Device device;
  launchOnce(device, 1, &kR2, Client::Crash);
  Process p(device, 1);
  p.files.failNth(platform::FaultyFiles::Op::Link, 1);  // the first kept file cannot be put back
  p.trial->atLaunchStart();
  ASSERT_EQ(p.kit.trace.count("rollback"), 1u);
  EXPECT_FALSE(p.kit.trace.of("rollback")[0]->field("done").truthy());
  EXPECT_EQ(device.holds(), "");
  p.trial->beforeHandOver();
  EXPECT_EQ(device.holds(), kR1.key);
  EXPECT_EQ(device.quarantine(), kR2.key);
  EXPECT_FALSE(device.setPresent());
}

TEST(ReleaseTrialTest, ARollbackThatCannotListWhatItKeptIsNotDoneAndKeepsTheFolder) {
  // A listing cut by a read error is not the whole set: taking it for one would restore part of
  // the old release, delete the kept copies with the folder and report the rollback done.
  // The set lists five folders: the markers' three (added, new/, new/deep/), the kept two.
  for (int failing = 1; failing <= 5; ++failing) {
    SCOPED_TRACE("listing " + std::to_string(failing) + " of the rollback fails");
    Device device;
    launchOnce(device, 1, &kR2, Client::Crash);
    Process p(device, 1);
    // The counts for the trace list the same folders first; the rollback's own listings follow.
    const int before = p.files.calls(platform::FaultyFiles::Op::List);
    p.trial->set().counts();
    const int forCounts = p.files.calls(platform::FaultyFiles::Op::List) - before;
    ASSERT_EQ(forCounts, 5);
    p.files.failNth(platform::FaultyFiles::Op::List, forCounts + failing);
    p.trial->atLaunchStart();
    ASSERT_EQ(p.kit.trace.count("rollback"), 1u);
    EXPECT_FALSE(p.kit.trace.of("rollback")[0]->field("done").truthy());
    EXPECT_TRUE(device.setPresent()) << "the kept files stay for the next try";
    p.trial->beforeHandOver();
    EXPECT_EQ(device.holds(), kR1.key);
    EXPECT_EQ(device.quarantine(), kR2.key);
    EXPECT_FALSE(device.setPresent());
  }
}

// A set that keeps nothing (another app emptied it, the journal left) would put nothing back:
// no rollback is traced or reported, nothing is quarantined, and the preferences stay those of
// the files the device holds.
TEST(ReleaseTrialTest, ASetThatWouldRestoreNothingIsNoRollback) {
  Device device;
  launchOnce(device, 1, &kR2, Client::Crash);
  const std::string hidden = std::string(kDownload) + ".last-known-good/";
  for (const auto& path : device.disk.filesBelow(hidden))
    if (path != "state") device.disk.removeFile(hidden + path);
  Process p(device, 1);
  p.trial->atLaunchStart();
  p.trial->beforeHandOver();
  EXPECT_EQ(p.kit.trace.count("rollback"), 0u);
  ASSERT_EQ(p.kit.trace.count("keep_failed"), 1u);
  EXPECT_EQ(p.kit.trace.of("keep_failed")[0]->field("reason").toText(), "empty");
  EXPECT_FALSE(p.trial->takeRollbackReport());
  EXPECT_EQ(device.quarantine(), "");
  EXPECT_EQ(device.holds(), kR2.key);
  EXPECT_FALSE(device.setPresent());
}

// Under the hidden folder's name something that is no folder of the launcher's (a link, a
// file): nothing is read, kept, rolled back or removed through it, and an update goes on as it
// would without the setting.
TEST(ReleaseTrialTest, AHiddenNameThatIsNoPlainFolderKeepsNothingAndRollsNothingBack) {
  for (const bool link : {true, false}) {
    SCOPED_TRACE(link ? "a link" : "a file");
    Device device;
    const std::string hidden = std::string(kDownload) + ".last-known-good";
    if (link) {
      device.disk.putOther(hidden);
    } else {
      device.disk.put(hidden, "not a folder");
    }
    launchOnce(device, 1, &kR2, Client::Crash);
    Process p(device, 1);
    p.trial->atLaunchStart();
    p.trial->beforeHandOver();
    EXPECT_EQ(p.kit.trace.count("rollback"), 0u);
    EXPECT_EQ(p.kit.trace.count("keep_failed"), 1u);
    EXPECT_EQ(device.holds(), kR2.key);
    EXPECT_EQ(device.quarantine(), "");
    for (const auto& change : p.files.changes()) EXPECT_EQ(change.find(".last-known-good"), std::string::npos) << change;
  }
}

TEST(ReleaseTrialTest, ASecondUpdateWhileOnTrialKeepsTheReadyReleaseAndStartsItsOwnCount) {
  Device device;
  launchOnce(device, 2, &kR2, Client::Crash);  // R2: one failed start
  launchOnce(device, 2, &kR3, Client::Crash);  // R3 arrives before R2 was ready: its first start
  EXPECT_EQ(device.holds(), kR3.key);
  {
    Process p(device, 2);
    p.trial->atLaunchStart();
    EXPECT_EQ(p.kit.trace.count("rollback"), 0u) << "R3 has one failed start of two";
    EXPECT_EQ(p.trial->set().journal()->starts, 1);
    EXPECT_EQ(p.trial->set().journal()->from, kR1.key);
    p.trial->beforeHandOver();
  }
  bool rolledBack = false;
  launchOnce(device, 2, nullptr, Client::Ready, &rolledBack);
  EXPECT_TRUE(rolledBack);
  // Back to the last release that reached ready, the path R2 added and R3 changed gone; only the
  // release that failed is kept out.
  EXPECT_EQ(device.holds(), kR1.key);
  EXPECT_EQ(device.quarantine(), kR3.key);
}

TEST(ReleaseTrialTest, ASelfUpdateInTheSameProcessCountsOneStart) {
  Device device;
  Process p(device, 2);
  p.trial->atLaunchStart();
  p.install(kR2);
  p.trial->beforeHandOver();
  p.trial->beforeHandOver();  // the restarted launcher's hand-over
  EXPECT_EQ(p.trial->set().journal()->starts, 1);
  EXPECT_EQ(p.kit.trace.count("trial_start"), 1u);
}

TEST(ReleaseTrialTest, AnUpdateCutShortAndThenHandedOverIsUndoneInsteadOfStartingAMix) {
  Device device;
  {
    Process p(device, 2);
    p.trial->atLaunchStart();
    p.trial->runStarting(kR1.key, kR2.key);
    p.trial->beforeStore("a.lua");
    p.files.replaceFileAtomically(std::string(kDownload) + "a.lua", "a2 crashes");
  }
  EXPECT_EQ(device.holds(), "");
  // The next launch finds the server back at release 1 and hands over at once.
  Process p(device, 2);
  p.trial->atLaunchStart();
  p.trial->beforeHandOver();
  EXPECT_EQ(device.holds(), kR1.key);
  EXPECT_EQ(p.kit.trace.of("rollback")[0]->field("reason").toText(), "abandoned");
  EXPECT_EQ(device.quarantine(), "");
}

// A set whose release on trial is the one it keeps is dropped, never counted: whatever order of
// cut and finished updates led there, later crashing starts never roll the device back to, or
// quarantine, the release it runs; a real trial after a re-cut still rolls back.
TEST(ReleaseTrialTest, ATrialOfTheKeptReleaseItselfIsDroppedAndNeverCounted) {
  // Cuts R1 -> R2 after its first store.
  const auto cut = [](Device& device, const Release& to) {
    Process p(device, 1);
    cutUpdate(p, to);
  };
  // One launch that runs the updates in turn and hands over.
  const auto installing = [](Device& device, std::vector<const Release*> releases) {
    Process p(device, 1);
    p.trial->atLaunchStart();
    for (const Release* r : releases) p.install(*r);
    p.trial->beforeHandOver();
  };
  struct Case {
    const char* name;
    std::function<void(Device&)> arrange;
    std::string holds;       // the recorded release after the crashing starts
    std::string quarantine;  // after them
  };
  const std::vector<Case> cases = {
      {"cut, then the unfinished update and the server's old version in one launch",
       [&](Device& d) {
         cut(d, kR2);
         installing(d, {&kR2, &kR1});
       },
       kR1.key, ""},
      {"cut, then re-updated to the old version",
       [&](Device& d) {
         cut(d, kR2);
         installing(d, {&kR1});
       },
       kR1.key, ""},
      {"cut, re-updated to the old version and cut again, then finished",
       [&](Device& d) {
         cut(d, kR2);
         cut(d, kR1);
         installing(d, {&kR1});
       },
       kR1.key, ""},
      {"an update to the version the device holds", [&](Device& d) { launchOnce(d, 1, &kR1, Client::Crash); },
       kR1.key, ""},
      {"re-cut, then finished: a real trial", [&](Device& d) {
         cut(d, kR2);
         cut(d, kR2);
         launchOnce(d, 1, &kR2, Client::Crash);
       },
       kR1.key, kR2.key},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Device device;
    c.arrange(device);
    for (int i = 0; i < 3; ++i) launchOnce(device, 1, nullptr, Client::Crash);
    // The recorded release and its files (a path only R2 has may stay, as an update leaves it).
    EXPECT_EQ(DiskPreferences(device.disk).getString("resversion", ""), c.holds);
    const Release& held = c.holds == kR1.key ? kR1 : kR2;
    for (const auto& [path, content] : held.files) EXPECT_EQ(device.disk.content(kDownload + path), content) << path;
    EXPECT_EQ(device.quarantine(), c.quarantine);
    EXPECT_FALSE(device.setPresent());
  }
}

// The same-release cases under kills: after a cut update, a kill (alone, or with a power cut that
// loses what was not synced) at every change of the launch
// that re-updates, re-cuts, goes back to the old version or updates to the version the device
// holds. The next launch updates when its release is not recorded yet and hands over; crashing
// starts after it roll back only a release that really went on trial, never to the one the
// device runs.
TEST(ReleaseTrialTest, AKillAtAnyStepOfACutReUpdateReCutOrSameVersionNeverRollsBackToTheReleaseItRuns) {
  struct Case {
    const char* name;
    bool cutFirst;                            // an update to R2 was cut before
    std::function<void(Process&)> killed;     // the launch killed at each change
    const Release* server;                    // what the next launch is told to hold
    std::string holds, quarantine;            // after three crashing starts
  };
  const Case cases[] = {
      {"cut, then the old version", true, [](Process& p) { p.trial->atLaunchStart(); p.install(kR1); }, &kR1,
       kR1.key, ""},
      {"cut, then re-cut on the way back to the old version", true, [](Process& p) { cutUpdate(p, kR1); }, &kR1,
       kR1.key, ""},
      {"cut, then re-updated to the new version", true, [](Process& p) { p.trial->atLaunchStart(); p.install(kR2); },
       &kR2, kR1.key, kR2.key},
      {"an update to the version the device holds", false,
       [](Process& p) { p.trial->atLaunchStart(); p.install(kR1); }, &kR1, kR1.key, ""},
  };
  for (const auto& c : cases) for (const bool powerCut : {false, true}) {
    int killedSteps = 0;
    for (int step = 1; step < 200; ++step) {
      SCOPED_TRACE(std::string(c.name) + (powerCut ? ", power cut" : ", killed") + " at change " + std::to_string(step));
      Device device;
      if (c.cutFirst) {
        Process p(device, 1);
        cutUpdate(p, kR2);
      }
      bool killed = false;
      {
        Process p(device, 1);
        p.files.crashAtChange(step);
        c.killed(p);
        killed = p.files.crashed();
      }
      // A power cut also loses what was written but not yet synced.
      if (powerCut) device.disk.powerCut();
      {
        Process q(device, 1);
        q.trial->atLaunchStart();
        if (q.prefs.getString("resversion", "") != c.server->key || c.cutFirst) q.install(*c.server);
        q.trial->beforeHandOver();
      }
      for (int i = 0; i < 3; ++i) launchOnce(device, 1, nullptr, Client::Crash);
      EXPECT_EQ(device.holds(), c.holds) << c.name;
      EXPECT_EQ(device.quarantine(), c.quarantine) << c.name;
      EXPECT_FALSE(device.setPresent()) << c.name;
      if (!killed) break;
      ++killedSteps;
    }
    EXPECT_GE(killedSteps, 2) << c.name;
  }
}

TEST(ReleaseTrialTest, AFileThatCannotBeKeptEndsTheSetAndTheUpdateGoesOnWithoutATrial) {
  Device device;
  Process p(device, 1);
  p.files.failFrom(platform::FaultyFiles::Op::Link, 2);  // md5.txt kept, a.lua not
  p.trial->atLaunchStart();
  p.install(kR2);
  EXPECT_EQ(p.kit.trace.count("keep_failed"), 1u);
  EXPECT_FALSE(device.setPresent());
  p.trial->beforeHandOver();
  EXPECT_EQ(p.kit.trace.count("trial_start"), 0u);
  EXPECT_EQ(device.holds(), kR2.key);
}

TEST(ReleaseTrialTest, TheJournalReadsBackWhatItWroteAndRefusesACutOne) {
  SetJournal j;
  j.phase = SetJournal::Phase::RollingBack;
  j.from = "1.0.5_1.0.0.1";
  j.to = "1.0.5_weird\tname\\with\nlines";
  j.starts = 7;
  j.preferences = {{"resversion", "1.0.5_1.0.0.1"}, {"LOCALETYPE", std::nullopt}, {"SecondRes", ""}};
  const std::string text = j.format();
  EXPECT_EQ(SetJournal::parse(text), j);
  for (size_t cut = 0; cut < text.size(); ++cut) EXPECT_FALSE(SetJournal::parse(text.substr(0, cut))) << cut;
}

// A kill at every step of each phase: the next launch finishes what was begun and the device
// holds one whole release when the game starts.
TEST(ReleaseTrialTest, AKillAtAnyStepConvergesToOneWholeRelease) {
  enum class Phase { Keeping, KeepingThenServerBack, Counting, RollingBack, Dropping };
  const std::pair<const char*, Phase> phases[] = {{"keeping", Phase::Keeping},
                                                  {"keeping, then the server back at release 1",
                                                   Phase::KeepingThenServerBack},
                                                  {"counting", Phase::Counting},
                                                  {"rolling back", Phase::RollingBack},
                                                  {"dropping", Phase::Dropping}};
  for (const auto& [name, phase] : phases) {
    const bool keeping = phase == Phase::Keeping || phase == Phase::KeepingThenServerBack;
    // N = 1 makes the launch after one failed start roll back; more leaves it on trial (a kill
    // inside markReady, before its drop is written down, is a start that never got ready).
    const int n = phase == Phase::RollingBack ? 1 : phase == Phase::Dropping ? 3 : 2;
    int steps = 0;
    for (int step = 1; step < 200; ++step) {
      SCOPED_TRACE(std::string(name) + ", killed at change " + std::to_string(step));
      Device device;
      if (!keeping) launchOnce(device, n, &kR2, Client::Crash);
      bool killed = false;
      {
        Process p(device, n);
        if (phase != Phase::RollingBack) p.trial->atLaunchStart();
        if (phase == Phase::Dropping) p.trial->beforeHandOver();
        p.files.crashAtChange(step);
        if (keeping) p.install(kR2);
        if (phase == Phase::Counting) p.trial->beforeHandOver();
        if (phase == Phase::RollingBack) p.trial->atLaunchStart();
        if (phase == Phase::Dropping) p.trial->markReady();
        killed = p.files.crashed();
      }
      // The next launch, to its hand-over.
      Process q(device, n);
      q.trial->atLaunchStart();
      if (phase == Phase::Keeping) q.install(kR2);
      q.trial->beforeHandOver();
      const std::string held = device.holds();
      switch (phase) {
        case Phase::Keeping:
          EXPECT_EQ(held, kR2.key);
          break;
        case Phase::KeepingThenServerBack:
          // Recorded before the kill: release 2 is whole and on trial; otherwise it is undone.
          EXPECT_TRUE(held == kR1.key || held == kR2.key) << "a mix";
          EXPECT_EQ(held == kR2.key, DiskPreferences(device.disk).getString("resversion", "") == kR2.key);
          break;
        case Phase::Counting:
          EXPECT_TRUE(held == kR1.key || held == kR2.key) << "a mix";
          break;
        case Phase::RollingBack:
          EXPECT_EQ(held, kR1.key);
          EXPECT_EQ(device.quarantine(), kR2.key);
          EXPECT_FALSE(device.setPresent());
          break;
        case Phase::Dropping: {
          EXPECT_EQ(held, kR2.key);
          // Killed before the drop was written down the trial goes on; never a rollback of a
          // release whose drop had begun.
          const bool dropBegun = !q.trial->set().journal();
          if (dropBegun) {
            for (int i = 0; i < 3; ++i) launchOnce(device, n, nullptr, Client::Crash);
            EXPECT_EQ(device.holds(), kR2.key);
          }
          break;
        }
      }
      if (!killed) break;
      ++steps;
    }
    // Counting is one journal write; the others take many steps, each of them killed once.
    EXPECT_GE(steps, phase == Phase::Counting ? 1 : 10) << name;
  }
}

}  // namespace
}  // namespace launcher::launch
