// SIGKILL at several moments of a large, slowly served update, then relaunch until the hand-over:
// whatever moment the process dies, no file under its final name is torn, "md5.txt" lists only
// files that were completely stored, and the launches converge to the published tree.

#include <iostream>

#include "e2e/e2e_fixture.h"

namespace mirror = launcher::mirror;

namespace e2e {
namespace {

// 294 small files of every kind in nested folders and 6 large ones.
Tree largeTree(unsigned seed) {
  Tree t;
  const char* kinds[] = {".lua", ".txt", ".png", ".bin", ".plist", ".mp3"};
  for (int i = 0; i < 294; ++i) {
    const std::string dir = "f/" + std::to_string(i % 7) + (i % 5 == 0 ? "/zh-TW/" : "/");
    const std::string ext = kinds[i % 6];
    const size_t size = 1000 + static_cast<size_t>((i * 7919) % 11000);
    const bool text = ext == ".lua" || ext == ".txt" || ext == ".plist";
    t[dir + "n" + std::to_string(i) + ext] = text ? randomText(size, seed + i) : randomBytes(size, seed + i);
  }
  t["big/a.bin"] = randomBytes(2500000, seed + 1001);
  t["big/b.bin"] = randomBytes(2000000, seed + 1002);
  t["big/c.png"] = randomBytes(1500000, seed + 1003);
  t["big/d.png"] = randomBytes(1200000, seed + 1004);
  t["big/e.txt"] = randomText(4000000, seed + 1005);
  t["big/zh-TW/f.lua"] = randomText(2500000, seed + 1006);
  return t;
}

bool isTempName(const std::string& relative) {
  const std::string name = fs::path(relative).filename().string();
  return !name.empty() && name[0] == '.';
}

// A launch of the sample tree with a 3 MB "big/a.bin" served under `faults`, SIGKILLed once that
// file's partial holds `killAt` bytes under a tag, then the next launch to its end.
struct KilledThenResumed {
  static constexpr size_t kBig = 3000000;
  Tree tree;
  mirror::PublishResult published;
  uint64_t keptAtKill = 0;  // the partial's length after the kill
  int64_t servedBefore = 0;
  LaunchResult next;
};

class KillRelaunchTest : public E2eTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(serveWithMirror());
    // Slow enough that a full run takes several seconds: every file paced per connection.
    setFaults(R"([
      {"regex": "^/res/[^/]+/big/", "bytes_per_second": 1500000},
      {"regex": "^/res/[^/]+/f/", "bytes_per_second": 150000}
    ])");
  }

  using KillWhen = std::function<bool(const Trace&, double secondsSinceDownloadStart)>;

  // Runs one launch; SIGKILLs it as soon as `killWhen` holds. True when it was killed.
  bool launchAndMaybeKill(const KillWhen& killWhen, LaunchResult* result) {
    Running run = startLauncher({}, 60);
    bool killed = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(70);
    while (run.process->running() && std::chrono::steady_clock::now() < deadline) {
      const Trace trace = Trace::read(run.events);
      const double startedAt = trace.timeOf("update", "downloadStart");
      const double now = run.process->secondsSinceStart();
      if (killWhen && startedAt >= 0 && killWhen(trace, now - startedAt)) {
        run.process->killAndWait();
        killed = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
    *result = finish(run, 5);
    return killed;
  }

  // What must hold after any kill. `allowed` gives, per stored path, every content the file may
  // have (the old and the new version); `current` is the index of the version being installed.
  void expectNothingTorn(const std::map<std::string, std::set<std::string>>& allowed, const Index& current,
                         std::set<std::string>* leftovers) {
    const Tree have = readTree(downloadFolder());
    for (const auto& [path, content] : have) {
      if (path == "md5.txt" || path == "config/config.txt") continue;
      if (isTempName(path)) {
        leftovers->insert(path);
        continue;
      }
      auto it = allowed.find(path);
      if (it == allowed.end()) {
        ADD_FAILURE() << "unexpected file " << path;
      } else {
        EXPECT_TRUE(it->second.count(content)) << "torn or foreign content in " << path << " (" << content.size()
                                               << " bytes)";
      }
    }
    // An entry with the current value makes the next comparison skip the file, so the file must
    // hold exactly that content. An entry still naming the old version only gets the file
    // fetched again, whatever it holds.
    for (const auto& [path, value] : localIndex()) {
      auto wanted = current.find(path);
      if (wanted == current.end() || wanted->second != value) continue;
      auto file = have.find(storedPathOf(path));
      if (file == have.end()) {
        ADD_FAILURE() << "md5.txt lists " << path << " but the file is missing";
        continue;
      }
      EXPECT_EQ(md5Hex(file->second), value.substr(0, value.find('_'))) << "md5.txt lists " << path
                                                                         << " with a value its file does not have";
    }
  }

  static std::map<std::string, std::set<std::string>> contentsOf(std::initializer_list<const Tree*> trees) {
    std::map<std::string, std::set<std::string>> out;
    for (const Tree* t : trees)
      for (const auto& [path, content] : *t) out[storedPathOf(path)].insert(content);
    return out;
  }

  // After the launch that resumed "big/a.bin" from `from`: the tree installed and indexed, no
  // partial left, and no more served since `servedBefore` than the rest of the large file, the
  // small files the killed launch had not stored and the manifest.
  void expectResumedWhole(const Tree& tree, const mirror::PublishResult& p, double from, int64_t servedBefore) {
    int64_t small = 0;
    for (const auto& [path, content] : tree)
      if (path != "big/a.bin") small += static_cast<int64_t>(content.size());
    const auto big = static_cast<double>(tree.at("big/a.bin").size());
    EXPECT_LT(servedBodyBytes() - servedBefore, static_cast<int64_t>(big - from) + small + 64 * 1024);
    expectInstalled(tree);
    expectIndex(indexOf(p.main));
    EXPECT_FALSE(fs::exists(downloadFolder() + "big/.a.bin.resume.tag"));
    EXPECT_FALSE(fs::exists(downloadFolder() + "big/.a.bin.resume"));
  }

  // See KilledThenResumed.
  void killThenResume(const std::string& faults, uint64_t killAt, KilledThenResumed* r);

  // Launches with the given kill moments, then without, until one hands over.
  void convergeThroughKills(const std::vector<std::pair<std::string, KillWhen>>& kills,
                            const std::map<std::string, std::set<std::string>>& allowed, const Index& current,
                            std::set<std::string>* leftovers) {
    size_t next = 0;
    for (int launchNo = 1; launchNo <= static_cast<int>(kills.size()) + 3; ++launchNo) {
      const bool planned = next < kills.size();
      SCOPED_TRACE("launch " + std::to_string(launchNo) + (planned ? ", kill " + kills[next].first : ", to the end"));
      LaunchResult r;
      const bool killed = launchAndMaybeKill(planned ? kills[next].second : KillWhen{}, &r);
      const int stored = r.trace.count("update", "progress");
      std::cout << "[ launch " << launchNo << " ] " << (killed ? "killed (" + kills[next].first + ")" : "ran to its end")
                << " after " << r.seconds << " s, " << stored << " files stored" << std::endl;
      ASSERT_NO_FATAL_FAILURE(expectNothingTorn(allowed, current, leftovers));
      if (killed) {
        ++next;
        continue;
      }
      ASSERT_EQ(r.exitCode, 0) << r.describe();
      // Every planned moment must come: a run too fast for them would test nothing.
      EXPECT_FALSE(planned) << "the launch ended before the moment \"" << kills[next].first << "\"";
      if (r.handedOver()) return;
      if (planned) ++next;
    }
    FAIL() << "no launch handed over";
  }
};

TEST_F(KillRelaunchTest, FreshInstallAndDeltaSurviveKillsAtAnyMoment) {
  const Tree v1 = largeTree(1);
  const mirror::PublishResult p1 = publish(Release("1.0.0.1", v1));
  auto progress = [](const Trace& t) { return t.count("update", "progress"); };
  auto afterBigRequest = [](const Trace& t, double seconds) {
    const double at = [&] {
      for (const auto& time : t.getTimes("/big/")) return time;
      return -1.0;
    }();
    return at >= 0 && t.all().back().value("t", 0.0) - at >= seconds;
  };
  std::set<std::string> leftovers;
  convergeThroughKills(
      {
          {"before the workers start", [](const Trace&, double since) { return since >= 0.6; }},
          // The queue is in path order, so the large files are the first ones taken.
          {"while the large files stream", [&](const Trace& t, double) { return afterBigRequest(t, 0.7); }},
          {"after 40 stored files, before the index is written", [&](const Trace& t, double) { return progress(t) >= 40; }},
          {"at the 101st stored file, as the index is written", [&](const Trace& t, double) { return progress(t) >= 101; }},
          {"after 3 s of downloads", [](const Trace&, double since) { return since >= 3.0; }},
      },
      contentsOf({&v1}), indexOf(p1.main), &leftovers);
  expectInstalled(v1);
  expectIndex(indexOf(p1.main));
  EXPECT_EQ(preferences().at("resversion"), "1.0.5_1.0.0.1");

  // A delta that replaces a third of the files, the large ones included: after a kill each file
  // holds the old or the new content, never a mix.
  Tree v2 = v1;
  int i = 0;
  for (auto& [path, content] : v2)
    if (i++ % 3 == 0) content = path.find(".png") != std::string::npos || path.find(".bin") != std::string::npos ||
                                        path.find(".mp3") != std::string::npos
                                    ? randomBytes(content.size() + 17, 5000 + i)
                                    : randomText(content.size() + 17, 5000 + i);
  const mirror::PublishResult p2 = publish(Release("1.0.0.2", v2));
  convergeThroughKills(
      {
          {"after 30 replaced files", [&](const Trace& t, double) { return progress(t) >= 30; }},
          {"after 2.5 s of downloads", [](const Trace&, double since) { return since >= 2.5; }},
      },
      contentsOf({&v1, &v2}), indexOf(p2.main), &leftovers);
  expectInstalled(v2);
  Index index = indexOf(p1.main);
  for (const auto& [path, value] : indexOf(p2.main)) index[path] = value;
  expectIndex(index);
  EXPECT_EQ(preferences().at("resversion"), "1.0.5_1.0.0.2");

  // Spill files of killed runs are removed by the next start; none may stay behind.
  for (const auto& e : fs::directory_iterator(writable()))
    EXPECT_FALSE(e.path().filename().string().rfind("http-", 0) == 0) << "spill file left: " << e.path();
  for (const auto& l : leftovers) std::cout << "[ temp file seen after a kill ] " << l << std::endl;
}

void KillRelaunchTest::killThenResume(const std::string& faults, uint64_t killAt, KilledThenResumed* r) {
  r->tree = sampleTree(4);
  r->tree["big/a.bin"] = randomBytes(KilledThenResumed::kBig, 77);
  r->published = publish(Release("1.0.0.1", r->tree));
  setFaults(faults);
  const std::string partial = downloadFolder() + "big/.a.bin.resume";
  LaunchResult first;
  ASSERT_TRUE(launchAndMaybeKill(
      [&](const Trace&, double) {
        std::error_code error;
        return fs::exists(partial + ".tag") && fs::file_size(partial, error) >= killAt && !error;
      },
      &first))
      << "the partial never grew to " << killAt << " bytes: " << first.describe();
  ASSERT_FALSE(fs::exists(downloadFolder() + "big/a.bin")) << "the transfer ended before the kill";
  r->keptAtKill = fs::file_size(partial);
  ASSERT_LT(r->keptAtKill, KilledThenResumed::kBig);
  r->servedBefore = servedBodyBytes();
  r->next = launch();
  ASSERT_TRUE(r->next.handedOver()) << r->next.describe();
}

// The large file's first answer is cut at half its body; the launcher keeps those bytes, is
// killed, and the next launch asks only for the rest and ends with the whole file.
TEST_F(KillRelaunchTest, TheNextLaunchResumesTheCutFileOfAKilledOne) {
  KilledThenResumed r;
  ASSERT_NO_FATAL_FAILURE(killThenResume(R"([
    {"regex": "^/res/[^/]+/big/", "cut_fraction": 0.5},
    {"regex": "^/res/[^/]+/big/", "bytes_per_second": 1000000}
  ])",
                                         KilledThenResumed::kBig / 2, &r));
  const auto resumed = r.next.trace.named("resume");
  ASSERT_GE(resumed.size(), 1u) << r.next.describe();
  EXPECT_EQ(resumed[0].value("path", ""), "big/a.bin");
  // The cut half at least; a retry of the killed launch may have added to it.
  const double from = resumed[0].value("from", 0.0);
  EXPECT_GE(from, KilledThenResumed::kBig / 2);
  EXPECT_LT(from, KilledThenResumed::kBig);
  expectResumedWhole(r.tree, r.published, from, r.servedBefore);
}

// A launch killed in the middle of a slow transfer, nothing cut: the bytes that had reached the
// partial are kept, and the next launch asks exactly for what is missing.
TEST_F(KillRelaunchTest, AKillInTheMiddleOfATransferKeepsTheBytesThatHadArrived) {
  KilledThenResumed r;
  ASSERT_NO_FATAL_FAILURE(killThenResume(R"([{"regex": "^/res/[^/]+/big/", "bytes_per_second": 600000}])",
                                         KilledThenResumed::kBig / 4, &r));
  const auto resumed = r.next.trace.named("resume");
  ASSERT_EQ(resumed.size(), 1u) << r.next.describe();
  EXPECT_EQ(resumed[0].value("path", ""), "big/a.bin");
  EXPECT_EQ(resumed[0].value("from", 0.0), static_cast<double>(r.keptAtKill));
  EXPECT_EQ(r.next.trace.gets("/big/a.bin").size(), 1u);
  expectResumedWhole(r.tree, r.published, static_cast<double>(r.keptAtKill), r.servedBefore);
}

// What a kill during an atomic write leaves behind, planted by hand: the next launch removes it
// (in the download folder when it compares manifests, beside the preferences at once), and only it.
TEST_F(KillRelaunchTest, TempFilesOfAKilledRunAreRemovedByTheNextLaunch) {
  const Tree tree = sampleTree(9);
  const mirror::PublishResult p = publish(Release("1.0.0.1", tree));
  const std::vector<std::string> leftovers = {
      downloadFolder() + ".md5.txt.part2067912098",
      downloadFolder() + "script/.main.lua.part11617194763413389363",
      downloadFolder() + "deep/er/.x.png.part1",
      downloadFolder() + "image/.logo.png.part99",
      writable() + ".preferences.txt.part42",
  };
  const std::vector<std::string> keep = {
      downloadFolder() + "keep/.hidden.png", downloadFolder() + "keep/.x.tmp",  downloadFolder() + "keep/.x.part12a",
      downloadFolder() + "keep/a.part12",    downloadFolder() + "keep/.tmp12",  writable() + "notes.tmp3",
      writable() + ".other.txt.part5",       downloadFolder() + "keep/.logo.png.tmp99",
      writable() + ".preferences.txt.tmp43",
  };
  for (const auto& f : leftovers) writeWhole(f, "half");
  for (const auto& f : keep) writeWhole(f, "mine");

  LaunchResult r = launch();
  ASSERT_TRUE(r.handedOver()) << r.describe();
  for (const auto& f : leftovers) EXPECT_FALSE(fs::exists(f)) << f;
  for (const auto& f : keep) EXPECT_EQ(readWhole(f), "mine") << f;
  fs::remove_all(downloadFolder() + "keep");
  fs::remove_all(downloadFolder() + "deep");
  expectInstalled(tree);
  expectIndex(indexOf(p.main));
}

}  // namespace
}  // namespace e2e
