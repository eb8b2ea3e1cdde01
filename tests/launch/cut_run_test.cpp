// A launch cut in the middle of an update, then the next launch under each shape the server
// configuration may take: the game is handed over only on one whole release, never on the mix of
// old and new files the cut left. Two harnesses over the same disk and the flushed preferences
// stand for the two processes.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "launcher/launch/release/release_trial.h"
#include "launcher/launch/run/manifest.h"
#include "launcher/launch/run/updater.h"
#include "launcher/platform/digest.h"
#include "support/compression.h"
#include "support/launch_harness.h"

namespace launcher::launch {
namespace {

namespace fs = std::filesystem;
using platform::FakeHttpReply;
using platform::FakeHttpRule;
using testing_support::LaunchHarness;
using Tree = std::map<std::string, std::string>;

const std::map<std::string, Tree> kReleases = {
    {"1.0.0.1", {{"a.png", "a1"}, {"b.png", "b1"}, {"c.png", "c1"}, {"d.png", "d1"}, {"e.png", "same"}}},
    {"1.0.0.2", {{"a.png", "a2"}, {"b.png", "b2"}, {"c.png", "c2"}, {"d.png", "d2"}, {"e.png", "same"}}},
    {"1.0.0.3", {{"a.png", "a3"}, {"b.png", "b2"}, {"c.png", "c3"}, {"d.png", "d3"}, {"e.png", "same"}}},
};
constexpr const char* kCut = "1.0.0.2";

std::string manifestOf(const Tree& tree) {
  std::string out;
  for (const auto& [path, content] : tree)
    out += (out.empty() ? "" : "\r") + path + "@" + platform::md5Hex(content) + "_" + std::to_string(content.size());
  return out;
}

std::string document(const std::string& resources) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<areas><area id=\"1\" name=\"one\"/></areas>\n" + resources;
}

std::string resourcesNaming(const std::string& version) {
  return "<resources resversion=\"" + version + "\" appversion=\"1.0.5\">http://m1</resources>\n";
}

// The mirror: every release's manifest and files; with `only`, of the cut release only those
// paths answer (the others hang, as on a line that died).
void serveMirror(LaunchHarness& h, const std::vector<std::string>& only = {}) {
  for (const auto& [version, tree] : kReleases) {
    const std::string base = "http://m1/" + version + "/";
    h.http.addRule(FakeHttpRule{base + "md5zh_TW.zip",
                                FakeHttpReply::completed(200, testing_support::compressedStream(manifestOf(tree))), 0.1, -1});
    for (const auto& [path, content] : tree) {
      if (version == kCut && !only.empty() && std::find(only.begin(), only.end(), path) == only.end()) continue;
      h.http.addRule(FakeHttpRule{base + path, FakeHttpReply::completed(200, content), 0.1, -1});
    }
  }
}

LaunchHarness::Supplied settings(bool trial) {
  LaunchHarness::Supplied s{{"HOSTS", "http://h1.example/serverlist"}, {"SPLASHIMAGES", ""}};
  if (trial) s[ReleaseTrial::kSetting] = "2";
  return s;
}

std::string downloadFolder(LaunchHarness& h) { return h.writable.path() + "1.0.5cached_res/"; }

// The release the download folder, its index and the preferences hold whole; "" for a mix.
std::string holds(LaunchHarness& h, const std::map<std::string, std::string>& prefs) {
  const std::string dl = downloadFolder(h);
  const auto it = prefs.find("resversion");
  if (it == prefs.end() || it->second.rfind("1.0.5_", 0) != 0) return "";
  const std::string version = it->second.substr(6);
  const auto release = kReleases.find(version);
  if (release == kReleases.end()) return "";
  for (const auto& [path, content] : release->second) {
    std::error_code ec;
    if (!fs::is_regular_file(dl + path, ec) || testing_support::readText(dl + path) != content) return "";
  }
  if (parseManifest(testing_support::readText(dl + "md5.txt")) != parseManifest(manifestOf(release->second))) return "";
  return version;
}

TEST(CutRunTest, AfterACutUpdateTheGameStartsOnlyOnOneWholeReleaseWhateverTheNextConfigurationSays) {
  struct Case {
    const char* name;
    std::string resources;  // the next configuration's resources element; "404" when unreachable
    bool trial;             // FailedStartsBeforeRollback=2: the set keeps the release the cut run replaced
    std::string handsOverOn;  // the release the game starts on; "" for no hand-over
  };
  const Case cases[] = {
      {"same version", resourcesNaming(kCut), false, kCut},
      {"older version", resourcesNaming("1.0.0.1"), false, "1.0.0.1"},
      {"newer version", resourcesNaming("1.0.0.3"), false, "1.0.0.3"},
      {"no resources element: the cut version is finished", "", false, kCut},
      {"resources without a resversion: finished", "<resources appversion=\"1.0.5\">http://m2</resources>\n", false,
       kCut},
      {"unreachable", "404", false, ""},
      {"same version, set kept", resourcesNaming(kCut), true, kCut},
      {"older version, set kept", resourcesNaming("1.0.0.1"), true, "1.0.0.1"},
      {"newer version, set kept", resourcesNaming("1.0.0.3"), true, "1.0.0.3"},
      {"no resources element, set kept: the cut is undone", "", true, "1.0.0.1"},
      {"unreachable, set kept", "404", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Launch 1 holds release 1.0.0.1 and is cut while fetching 1.0.0.2: a.png and b.png stored.
    LaunchHarness first;
    first.addDemoArchives();
    first.sdk.answer("getAppVersion", "1.0.5");
    first.prefs.setString("resversion", "1.0.5_1.0.0.1");
    first.prefs.setString("LOCALETYPE", "zh_TW");
    first.prefs.flush();
    first.http.addRule(FakeHttpRule{"/serverlist/arealist_",
                                    FakeHttpReply::completed(200, document(resourcesNaming(kCut))), 0.1, -1});
    serveMirror(first, {"a.png", "b.png"});
    fs::create_directories(downloadFolder(first));
    for (const auto& [path, content] : kReleases.at("1.0.0.1"))
      testing_support::writeText(downloadFolder(first) + path, content);
    testing_support::writeText(downloadFolder(first) + "md5.txt", manifestOf(kReleases.at("1.0.0.1")));
    first.start(settings(c.trial));
    first.advance(10);
    ASSERT_EQ(testing_support::readText(downloadFolder(first) + "b.png"), "b2") << c.name;
    ASSERT_EQ(testing_support::readText(downloadFolder(first) + "c.png"), "c1") << c.name;
    ASSERT_TRUE(first.trace.of("gamestart").empty()) << c.name;
    first.launcher.reset();

    // Launch 2 over the same disk, with what launch 1 had flushed.
    LaunchHarness next;
    next.addDemoArchives();
    next.sdk.answer("getAppVersion", "1.0.5");
    fs::copy(first.writable.path(), next.writable.path(), fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    for (const auto& [key, value] : first.prefs.flushed()) next.prefs.setString(key, value);
    next.prefs.flush();
    ASSERT_TRUE(Updater::unfinishedRun(next.prefs)) << c.name;
    next.http.addRule(FakeHttpRule{"/serverlist/arealist_",
                                   c.resources == "404" ? FakeHttpReply::completed(404, "")
                                                        : FakeHttpReply::completed(200, document(c.resources)),
                                   0.1, -1});
    serveMirror(next);
    next.start(settings(c.trial));
    next.advance(60);

    const bool handedOver = !next.trace.of("gamestart").empty();
    EXPECT_EQ(handedOver, !c.handsOverOn.empty()) << c.name;
    if (!handedOver) {
      // The document never came: the player is asked to retry, the files stay as they were.
      EXPECT_FALSE(next.native.alerts.empty()) << c.name;
      EXPECT_EQ(testing_support::readText(downloadFolder(next) + "b.png"), "b2") << c.name;
      continue;
    }
    EXPECT_EQ(holds(next, next.prefs.flushed()), c.handsOverOn) << c.name << ": the game started on a mix";
    EXPECT_EQ(next.prefs.flushed().count(Updater::kUnfinishedRunSetting), 0u) << c.name << ": the cut run is over";
    EXPECT_EQ(next.prefs.flushed().count(kQuarantinePreference), 0u) << c.name;
  }
}

}  // namespace
}  // namespace launcher::launch
