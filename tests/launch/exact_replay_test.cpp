// A whole launch with the package settings at their defaults against a server built the plain
// way (a document of areas and resources, a version folder of a manifest and files): the request
// list, the time of each request and the report bodies are compared with a literal table. A
// device that holds an older copy of a changed file is where a feature beyond the plain launcher
// (a delta index, report fields) would show first.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>

#include "launcher/launch/run/manifest.h"
#include "launcher/launch/run/updater.h"
#include "launcher/platform/desktop/file_preferences.h"
#include "launcher/platform/digest.h"
#include "support/compression.h"
#include "support/launch_harness.h"
#include "support/temp_dir.h"

namespace launcher::launch {
namespace {

using platform::FakeHttpReply;
using platform::FakeHttpRule;
using testing_support::LaunchHarness;

std::string entry(const std::string& path, const std::string& content) {
  return path + "@" + platform::md5Hex(content) + "_" + std::to_string(content.size());
}

struct Seen {
  double t;
  std::string what;  // "GET url" or "POST event"
  bool operator==(const Seen&) const = default;
};

TEST(ExactReplayTest, APlainServerGetsExactlyThePlainRequestsAtThePlainTimes) {
  const std::string oldA = "old a", newA = "new a!", newB = "b";
  const std::string document =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<areas><area id=\"1\" name=\"one\"/></areas>\n"
      "<resources resversion=\"1.0.0.2\" appversion=\"1.0.5\">http://m1</resources>\n";
  LaunchHarness h;
  h.addDemoArchives();
  h.sdk.answer("getAppVersion", "1.0.5");
  h.prefs.setString("resversion", "1.0.5_1.0.0.1");
  h.http.addRule(FakeHttpRule{"/serverlist/arealist_", FakeHttpReply::completed(200, document), 0.1, -1});
  h.http.addRule(FakeHttpRule{"http://m1/1.0.0.2/md5zh_TW.zip",
                              FakeHttpReply::completed(200, testing_support::compressedStream(
                                                                entry("ui/a.png", newA) + "\r" + entry("ui/b.png", newB))),
                              0.1, -1});
  h.http.addRule(FakeHttpRule{"http://m1/1.0.0.2/ui/a.png", FakeHttpReply::completed(200, newA), 0.1, -1});
  h.http.addRule(FakeHttpRule{"http://m1/1.0.0.2/ui/b.png", FakeHttpReply::completed(200, newB), 0.1, -1});
  h.start({{"HOSTS", "http://h1.example/serverlist"}, {"SPLASHIMAGES", ""}, {"LOGLEVEL", "2"}, {"REPORTURL", "http://r.example/gamereport/client/"}});
  // The device holds an older copy of ui/a.png, recorded in its local index.
  const std::string dl = h.globals.text("DOWNLOAD_PATH");
  std::filesystem::create_directories(dl + "ui");
  testing_support::writeText(dl + "ui/a.png", oldA);
  testing_support::writeText(dl + "md5.txt", entry("ui/a.png", oldA));

  std::vector<Seen> seen;
  std::vector<std::string> bodies;
  size_t known = 0;
  const double step = 1.0 / 1024;
  for (double t = 0; t < 6; t += step) {
    for (; known < h.http.records().size(); ++known) {
      const auto& r = h.http.records()[known];
      if (r.method == platform::HttpMethod::Get) {
        seen.push_back({t, "GET " + r.url});
      } else {
        seen.push_back({t, "POST " + r.url});
        bodies.push_back(r.body);
      }
    }
    h.advance(step);
  }
  // Derived from the plain launcher's rules: the splash without pictures ends on the first frame,
  // the hook runs 0.2 s later and the document is asked 1/30 s after it; the version gate starts
  // the update at once on Wi-Fi; the comparison at the manifest's answer schedules the worker
  // starts at 1/30 s + 1 + i/n s (n = 2: 2.0 and 2.5 s); a worker starts its file 1/60 s after
  // taking it and takes the next at once when one is stored; the last store reports "updateover".
  // Every mirror answers in 0.1 s.
  const double frame = 1.0 / 30, tick = 1.0 / 60;
  const double listAt = 2 * frame + 0.2, manifestAt = listAt + 0.1, comparedAt = manifestAt + 0.1;
  const double firstWorker = comparedAt + frame + 1.5, aAt = firstWorker + tick, bAt = aAt + 0.1 + tick;
  const std::string report = "POST http://r.example/gamereport/client/";
  const std::vector<Seen> expected = {
      {0, report},
      {listAt, "GET http://h1.example/serverlist/arealist_com.tz.brenq.larkmoornew3_1.0.5.xml?_t=1766458800"},
      {listAt, report},
      {manifestAt, "GET http://m1/1.0.0.2/md5zh_TW.zip"},
      {manifestAt, report},
      {comparedAt, report},
      {aAt, "GET http://m1/1.0.0.2/ui/a.png"},
      {bAt, "GET http://m1/1.0.0.2/ui/b.png"},
      {bAt + 0.1, report},
  };
  ASSERT_EQ(seen.size(), expected.size());
  for (size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE("request " + std::to_string(i) + ": " + expected[i].what);
    EXPECT_EQ(seen[i].what, expected[i].what);
    // Seen at the end of the clock step in which it was made.
    EXPECT_GE(seen[i].t + 1e-9, expected[i].t);
    EXPECT_LT(seen[i].t, expected[i].t + step + 1e-9);
  }
  const std::string head =
      "{\"idfa\":\"\",\"deviceVersion\":\"\",\"deviceModel\":\"\",\"appVersion\":\"1.0.5\","
      "\"bid\":\"com.tz.brenq.larkmoornew3\",\"openudid\":\"\",\"fvalue\":\"00000000000\",";
  const auto body = [&head](const char* resVersion, const char* event) {
    return head + "\"resVersion\":\"" + resVersion + "\",\"event\":\"" + event + "\",\"mac\":\"\"}";
  };
  EXPECT_EQ(bodies, (std::vector<std::string>{body("0.0.0.0", "launch"), body("0.0.0.0", "requestarealist"),
                                              body("1.0.5_1.0.0.1", "checkupdate"),
                                              body("1.0.5_1.0.0.1", "startdownload"),
                                              body("1.0.5_1.0.0.1", "updateover")}));
  // The files and the preferences the plain launcher leaves.
  EXPECT_EQ(h.trace.of("gamestart").size(), 1u);
  EXPECT_EQ(testing_support::readText(dl + "ui/a.png"), newA);
  EXPECT_EQ(testing_support::readText(dl + "ui/b.png"), newB);
  EXPECT_EQ(parseManifest(testing_support::readText(dl + "md5.txt")),
            parseManifest(entry("ui/a.png", newA) + "\r" + entry("ui/b.png", newB)));
  EXPECT_EQ(h.prefs.values(), (std::map<std::string, std::string>{{"LOCALETYPE", "zh_TW"},
                                                                  {"resversion", "1.0.5_1.0.0.2"}}));
  // What the next launch reads is that too: the unfinished-run mark the run wrote is gone.
  EXPECT_EQ(h.prefs.flushed(), h.prefs.values());
}

// The unfinished-run mark, written and removed again, leaves the preference file byte for byte
// as a launch that never wrote it leaves it.
TEST(ExactReplayTest, TheUnfinishedRunMarkLeavesNoTraceInThePreferenceFile) {
  testing_support::TempDir dir;
  const std::string marked = dir.file("marked.txt"), plain = dir.file("plain.txt");
  {
    platform::FilePreferences prefs(marked);
    prefs.setString("resversion", "1.0.5_1.0.0.1");
    prefs.setString(Updater::kUnfinishedRunSetting, "1.0.0.2\nhttp://m1");
    ASSERT_TRUE(prefs.flush());
    prefs.setString("resversion", "1.0.5_1.0.0.2");
    prefs.setString("LOCALETYPE", "zh_TW");
    prefs.remove(Updater::kUnfinishedRunSetting);
    ASSERT_TRUE(prefs.flush());
  }
  {
    platform::FilePreferences prefs(plain);
    prefs.setString("resversion", "1.0.5_1.0.0.2");
    prefs.setString("LOCALETYPE", "zh_TW");
    ASSERT_TRUE(prefs.flush());
  }
  EXPECT_EQ(testing_support::readText(marked), testing_support::readText(plain));
  EXPECT_EQ(testing_support::readText(marked).find("Unfinished"), std::string::npos);
}

}  // namespace
}  // namespace launcher::launch
