// `mirror publish` output served by `mirror serve`, fetched by the updater over the real HTTP
// client: a fresh install gets the whole tree, a second run nothing, a new version only what changed.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <sstream>

#include "launch/updater_harness.h"
#include "launcher/engine/director.h"
#include "launcher/formats/md5.h"
#include "launcher/launch/core/xml_util.h"
#include "launcher/launch/run/file_store.h"
#include "launcher/launch/run/manifest.h"
#include "launcher/launch/run/updater.h"
#include "launcher/platform/desktop/curl_http.h"
#include "launcher/platform/desktop/desktop_files.h"
#include "launcher/platform/fake/fake_native.h"
#include "launcher/platform/fake/fake_sdk.h"
#include "launcher/platform/fake/fake_video.h"
#include "launcher/platform/fake/memory_preferences.h"
#include "launcher/platform/inflate.h"
#include "publish.h"
#include "serve.h"
#include "support/temp_dir.h"
#include "update_device.h"

namespace launch = launcher::launch;
namespace platform = launcher::platform;
namespace formats = launcher::formats;
namespace mirror = launcher::mirror;
namespace testing_support = launcher::testing_support;
namespace integration = launcher::integration;

namespace {

namespace fs = std::filesystem;
using testing_support::readText;
using testing_support::TempDir;
using testing_support::writeText;

using integration::randomBytes;

mirror::PublishOptions optionsFor(const TempDir& tree, const TempDir& out, const std::string& resversion) {
  mirror::PublishOptions o;
  o.source = tree.path();
  o.out = out.path();
  o.resversion = resversion;
  o.appversion = "1.0.5";
  o.bundle = "com.example.game";
  o.mirrorUrls = {"http://127.0.0.1:1/unused"};
  return o;
}

// `mirror serve` over `root` with `tree` published there as 1.0.0.1 for that server, and the
// server configuration document written to `serverList` when given; null (a failure already
// recorded) when either step fails.
std::unique_ptr<mirror::Server> servePublished(const TempDir& tree, const TempDir& root,
                                               const std::string& serverList = "") {
  mirror::ServeOptions serveOptions;
  serveOptions.root = root.path();
  auto server = std::make_unique<mirror::Server>(serveOptions);
  std::string error;
  if (!server->start(&error)) {
    ADD_FAILURE() << error;
    return nullptr;
  }
  mirror::PublishOptions o = optionsFor(tree, root, "1.0.0.1");
  o.mirrorUrls = {server->baseUrl()};
  o.serverlistOut = serverList;
  o.promote = !serverList.empty();
  std::ostringstream log;
  const mirror::PublishResult published = mirror::publish(o, log);
  if (!published.ok) {
    ADD_FAILURE() << published.error;
    return nullptr;
  }
  return server;
}

TEST(MirrorPublishTest, WritesFilesManifestsAndAServerListTheLauncherReads) {
  TempDir tree, second, out;
  writeText(tree.file("script/a.lua"), "print(1)");
  writeText(tree.file("ui/zh-TW/b.png"), std::string("P\0N\rG", 5));
  writeText(second.file("extra/c.plist"), "<plist/>");
  mirror::PublishOptions o = optionsFor(tree, out, "1.0.0.7");
  o.second = second.path();
  o.mirrorUrls = {"http://m1/res", "http://m2/res"};
  o.config = {{"IS_DOWNLOAD_PACKAGE", "1"}, {"forceupgrade", "0"}, {"EMPTY", ""}};
  o.sdkconfig = {{"appId", "42"}};
  o.serverlistOut = out.path();
  o.promote = true;
  std::ostringstream log;
  mirror::PublishResult r = mirror::publish(o, log);
  ASSERT_TRUE(r.ok) << r.error;

  const std::string version = out.file("1.0.0.7/");
  EXPECT_EQ(platform::inflateWhole(readText(version + "script/a.lua"), 1 << 20), "print(1)");
  EXPECT_EQ(readText(version + "ui/zh-TW/b.png"), std::string("P\0N\rG", 5));
  EXPECT_EQ(platform::inflateWhole(readText(version + "extra/c.plist"), 1 << 20), "<plist/>");

  auto mainText = platform::inflateWhole(readText(version + "md5zh_TW.zip"), 1 << 20);
  ASSERT_TRUE(mainText);
  const launch::Md5Map main = launch::parseManifest(*mainText);
  ASSERT_EQ(main.size(), 2u);
  // md5 of the content, size as served.
  EXPECT_EQ(main.at("script/a.lua"), "186bdbe41e79ea696410ba0a9e8d2762_" + std::to_string(fs::file_size(version + "script/a.lua")));
  EXPECT_EQ(main.at("ui/zh-TW/b.png").substr(33), "5");
  EXPECT_EQ(mainText->find('\n'), std::string::npos);
  auto secondText = platform::inflateWhole(readText(version + "md51.zip"), 1 << 20);
  ASSERT_TRUE(secondText);
  EXPECT_EQ(launch::parseManifest(*secondText).count("extra/c.plist"), 1u);

  ASSERT_EQ(r.serverlistPath, out.file("arealist_com.example.game_1.0.5.xml"));
  auto doc = launch::collect(readText(r.serverlistPath));
  ASSERT_TRUE(doc.ok()) << *doc.error;
  std::map<std::string, const launch::XmlElement*> top;
  for (const auto& item : doc.items)
    if (auto* e = std::get_if<launch::XmlElement>(&item)) top[e->label] = e;
  ASSERT_EQ(top.size(), 4u);
  const auto& res = *top.at("resources");
  EXPECT_EQ(res.xarg.at("resversion"), "1.0.0.7");
  EXPECT_EQ(res.xarg.at("appversion"), "1.0.5");
  EXPECT_EQ(std::get<std::string>(res.items.at(0)), "http://m1/res,http://m2/res");
  ASSERT_EQ(top.at("config")->items.size(), 3u);
  const auto& force = std::get<launch::XmlElement>(top.at("config")->items[1]);
  EXPECT_EQ(force.label, "forceupgrade");
  EXPECT_EQ(std::get<std::string>(force.items.at(0)), "0");
  EXPECT_TRUE(std::get<launch::XmlElement>(top.at("config")->items[2]).items.empty());
  EXPECT_EQ(std::get<launch::XmlElement>(top.at("sdkconfig")->items[0]).label, "appId");
}

TEST(MirrorPublishTest, RefusesWhatTheFormatCannotCarry) {
  struct Case {
    std::string name;
    std::function<void(TempDir& tree, TempDir& second, mirror::PublishOptions& o)> setUp;
    std::string error;
  };
  const Case cases[] = {
      {"path with @", [](auto& t, auto&, auto&) { writeText(t.file("a@b.png"), "x"); }, "a@b.png"},
      {"local index name", [](auto& t, auto&, auto&) { writeText(t.file("md5.txt"), "x"); }, "md5.txt"},
      {"path with a line feed", [](auto& t, auto&, auto&) { writeText(t.file("a\nb.png"), "x"); }, "a\nb.png"},
      {"drive form", [](auto& t, auto&, auto&) { writeText(t.file("C:x.png"), "x"); }, "C:x.png"},
      {"conflicting trees",
       [](auto& t, auto& s, auto& o) {
         writeText(t.file("same.png"), "1");
         writeText(s.file("same.png"), "2");
         o.second = s.path();
       },
       "differs"},
      {"bad config key", [](auto&, auto&, auto& o) { o.config = {{"a b", "1"}}; }, "element name"},
      {"config value with a tag", [](auto&, auto&, auto& o) { o.config = {{"A", "<x>"}}; }, "<"},
      {"comma in a mirror", [](auto&, auto&, auto& o) { o.mirrorUrls = {"http://a,b"}; }, "cannot be listed"},
      {"no mirror", [](auto&, auto&, auto& o) { o.mirrorUrls = {}; }, "no mirror"},
      {"version with a slash", [](auto&, auto&, auto& o) { o.resversion = "../x"; }, "resversion"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tree, second, out;
    writeText(tree.file("ok.png"), "x");
    mirror::PublishOptions o = optionsFor(tree, out, "1.0.0.1");
    c.setUp(tree, second, o);
    std::ostringstream log;
    mirror::PublishResult r = mirror::publish(o, log);
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.error.find(c.error), std::string::npos) << r.error;
    EXPECT_FALSE(fs::exists(out.file("1.0.0.1/md5zh_TW.zip")));
  }
}

// The launcher side on the real clock and the real HTTP client.
struct Device : integration::UpdateDevice {
  using UpdateDevice::UpdateDevice;

  // One main run to its end; false when it did not end in time. `onAlert` may answer an alert
  // (press a button); without it an alert ends the wait.
  bool runUpdate(double seconds = 30, std::function<void()> onAlert = nullptr) {
    launch::LoopUpdaterHooks hooks(services);
    launch::Updater updater(services, store, hooks);
    std::vector<std::string> states;
    updater.update([&](const std::string& state, const platform::Value&) { states.push_back(state); });
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    size_t alertsSeen = native.alerts.size();
    while (states.empty() || states.back() != "success") {
      if (std::chrono::steady_clock::now() > until) return false;
      if (native.alerts.size() > alertsSeen) {
        if (!onAlert) return false;
        alertsSeen = native.alerts.size();
        onAlert();
      }
      if (loop.runDue() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    updater.updateFinalResInfo();
    lastStates = states;
    return true;
  }

  std::vector<std::string> lastStates;
};

using formats::md5Hex;

// Every file "md5.txt" names holds the content its md5 says (the publisher hashes the content), and
// every stored tree file is named there.
void expectFolderAgreesWithIndex(const TempDir& dl) {
  const launch::Md5Map index = launch::parseManifest(readText(dl.file("md5.txt")));
  for (const auto& [path, value] : index) {
    SCOPED_TRACE(path);
    if (path != launch::storedPathOf(path)) continue;  // the manifest path of a stored one
    ASSERT_TRUE(fs::exists(dl.file(path)));
    EXPECT_EQ(md5Hex(readText(dl.file(path))), value.substr(0, value.find('_')));
  }
  for (auto& e : fs::recursive_directory_iterator(dl.path())) {
    if (!e.is_regular_file()) continue;
    const std::string rel = fs::relative(e.path(), dl.path()).generic_string();
    EXPECT_TRUE(rel == "md5.txt" || index.count(rel)) << rel << " stored but not indexed";
  }
}

// A published mirror on loopback with fault rules, and a fresh device for each case.
struct FaultCase {
  std::string name;
  std::string faults;
  std::vector<std::string> missing;  // tree files the run ends without
};

// A failing case names itself rather than dumping its bytes.
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class PublishFaultTest : public ::testing::TestWithParam<FaultCase> {};

TEST_P(PublishFaultTest, TheRunEndsAndTheFolderAgreesWithItsIndex) {
  const FaultCase& c = GetParam();
  TempDir tree, mirrorRoot, dl, scratch;
  writeText(tree.file("script/a.lua"), std::string(20000, 'a'));
  writeText(tree.file("res/b.png"), randomBytes(200000, 3));
  writeText(tree.file("res/zh-TW/c.png"), "c");
  writeText(tree.file("res/z_last.png"), "last");
  auto server = servePublished(tree, mirrorRoot);
  ASSERT_TRUE(server);
  std::string error;
  auto plan = mirror::FaultPlan::parse(c.faults, &error);
  ASSERT_TRUE(plan) << error;
  server->setFaults(std::move(*plan));

  Device device(dl.path(), scratch.path());
  const std::string mirrors = server->baseUrl() + "," + server->baseUrl();
  device.setMirrors(mirrors, "1.0.0.1");
  ASSERT_TRUE(device.runUpdate(40));
  for (const char* path : {"script/a.lua", "res/b.png", "res/c.png", "res/z_last.png"}) {
    SCOPED_TRACE(path);
    const bool missing = std::find(c.missing.begin(), c.missing.end(), path) != c.missing.end();
    EXPECT_EQ(fs::exists(dl.file(path)), !missing);
  }
  expectFolderAgreesWithIndex(dl);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, PublishFaultTest,
    ::testing::Values(
        FaultCase{"none", "[]", {}},
        FaultCase{"not_found_on_the_last_entry", R"([{"prefix": "/1.0.0.1/res/z_last.png", "status": 404}])",
                  {"res/z_last.png"}},
        FaultCase{"not_modified_once", R"([{"prefix": "/1.0.0.1/res/b.png", "status": 304, "times": 1}])", {}},
        // A file answered 500 counts as finished for this run: missing, and not indexed.
        FaultCase{"server_error_on_a_file", R"([{"prefix": "/1.0.0.1/res/b.png", "status": 500, "times": 1}])",
                  {"res/b.png"}},
        // The manifest's 500 moves to the second mirror (the same server) a second later.
        FaultCase{"manifest_error_then_success", R"([{"prefix": "/1.0.0.1/md5", "status": 500, "times": 1}])", {}},
        FaultCase{"dropped_connection", R"([{"prefix": "/1.0.0.1/script/a.lua", "drop": true, "times": 1}])", {}},
        FaultCase{"truncated_body", R"([{"prefix": "/1.0.0.1/res/b.png", "truncate_after": 1000, "times": 1}])", {}},
        FaultCase{"truncated_text", R"([{"prefix": "/1.0.0.1/script/a.lua", "truncate_after": 10, "times": 1}])", {}},
        // Every file cut once at half its body: pictures resume, the text file starts over.
        FaultCase{"every_file_cut_at_half", R"([{"regex": "^/1\\.0\\.0\\.1/(script|res)/", "cut_fraction": 0.5}])", {}},
        // A captive portal's page answered 200 for a picture: its length is not the entry's, so
        // it is not stored, and the picture is fetched again.
        FaultCase{"portal_page_for_a_picture", R"([{"prefix": "/1.0.0.1/res/b.png", "status": 200, "times": 2}])", {}},
        // A body that never ends is read up to the entry's size, fails and is fetched again.
        FaultCase{"endless_body", R"([{"prefix": "/1.0.0.1/res/b.png", "endless": true, "times": 1}])", {}},
        // A 4-byte file gets 10 s plus its size at the estimate, so 11 s: an answer a minute late
        // is a failure, and the entry is fetched again (without the time-out the run would not
        // end within the test's 40 s).
        FaultCase{"answer_past_its_time_out", R"([{"prefix": "/1.0.0.1/res/z_last.png", "delay_ms": 60000, "times": 1}])",
                  {}}),
    [](const auto& info) { return info.param.name; });

// Each picture's connection is cut at half its body once. Resumed, the mirror serves the tree
// about once; with resume off, about one and a half times.
TEST(PublishUpdateTest, CutTransfersResumeSoTheTreeIsServedAboutOnce) {
  struct Case {
    const char* name;
    const char* resume;  // the setting's value; null: unset
    double atLeast, atMost;  // body bytes of the files served, over the tree's size
  };
  for (const Case& c : {Case{"resume on by default", nullptr, 1.0, 1.02}, Case{"resume off", "0", 1.45, 1.55}}) {
    SCOPED_TRACE(c.name);
    TempDir tree, mirrorRoot, dl, scratch;
    const size_t kFiles = 6, kSize = 400000;
    for (size_t i = 0; i < kFiles; ++i)
      writeText(tree.file("res/p" + std::to_string(i) + ".png"), randomBytes(kSize, static_cast<unsigned>(i)));
    auto server = servePublished(tree, mirrorRoot);
    ASSERT_TRUE(server);
    std::string error;
    auto plan = mirror::FaultPlan::parse(R"([{"prefix": "/1.0.0.1/res/", "cut_fraction": 0.5}])", &error);
    ASSERT_TRUE(plan) << error;
    server->setFaults(std::move(*plan));
    Device device(dl.path(), scratch.path());
    device.globals.set(launch::Updater::kVerifyMd5Setting, "1");
    if (c.resume) device.globals.set(launch::Updater::kResumeSetting, c.resume);
    device.setMirrors(server->baseUrl(), "1.0.0.1");
    const int64_t manifestBytes = static_cast<int64_t>(fs::file_size(mirrorRoot.file("1.0.0.1/md5zh_TW.zip")));
    ASSERT_TRUE(device.runUpdate(40));
    expectFolderAgreesWithIndex(dl);
    const double served = static_cast<double>(server->bodyBytesSent() - manifestBytes) / (kFiles * kSize);
    EXPECT_GE(served, c.atLeast);
    EXPECT_LE(served, c.atMost);
    EXPECT_EQ(device.trace.count("resume"), c.resume ? 0u : kFiles);
  }
}

TEST(PublishUpdateTest, ABodyThatIsNotZlibEndsInTheErrorAlertAndRetryRecovers) {
  TempDir tree, mirrorRoot, dl, scratch;
  writeText(tree.file("script/a.lua"), "good");
  writeText(tree.file("res/b.png"), "b");
  auto server = servePublished(tree, mirrorRoot, scratch.file("serverlist.xml"));
  ASSERT_TRUE(server);
  const std::string published = readText(mirrorRoot.file("1.0.0.1/script/a.lua"));
  writeText(mirrorRoot.file("1.0.0.1/script/a.lua"), "this is not a zlib stream");

  Device device(dl.path(), scratch.path());
  ASSERT_TRUE(device.applyServerList(readText(scratch.file("serverlist.xml"))));
  bool alerted = false;
  ASSERT_TRUE(device.runUpdate(30, [&] {
    alerted = true;
    EXPECT_EQ(device.native.alerts.back().message, "資源下載錯誤,請檢查您的網路。");
    EXPECT_FALSE(fs::exists(dl.file("script/a.lua")));
    writeText(mirrorRoot.file("1.0.0.1/script/a.lua"), published);
    device.native.press(1);
  }));
  EXPECT_TRUE(alerted);
  EXPECT_EQ(readText(dl.file("script/a.lua")), "good");
  expectFolderAgreesWithIndex(dl);
}

// Killed at any moment, a run leaves every final name whole; relaunched, runs converge to the tree.
// Server and launcher run in child processes so that each fork happens in a process without threads.
TEST(PublishUpdateTest, KilledRunsLeaveNothingTornAndTheNextRunConverges) {
  TempDir tree, mirrorRoot, dl, scratch;
  std::map<std::string, std::string> contents;
  for (int i = 0; i < 260; ++i) contents["res/p" + std::to_string(i) + ".png"] = randomBytes(8000, 100 + i);
  for (int i = 0; i < 60; ++i) contents["script/s" + std::to_string(i) + ".lua"] = std::string(30000, char('a' + i % 26));
  for (int i = 0; i < 4; ++i) contents["res/big" + std::to_string(i) + ".bin"] = randomBytes(4 << 20, 7 + i);
  for (const auto& [path, data] : contents) writeText(tree.file(path), data);
  mirror::PublishOptions o = optionsFor(tree, mirrorRoot, "1.0.0.1");
  std::ostringstream log;
  ASSERT_TRUE(mirror::publish(o, log).ok);

  int portPipe[2];
  ASSERT_EQ(::pipe(portPipe), 0);
  const pid_t serverPid = ::fork();
  ASSERT_GE(serverPid, 0);
  if (serverPid == 0) {
    mirror::ServeOptions options;
    options.root = mirrorRoot.path();
    mirror::Server server(options);
    std::string error;
    if (!server.start(&error)) ::_exit(2);
    auto plan = mirror::FaultPlan::parse(R"([{"regex": "big", "bytes_per_second": 8000000}])", &error);
    server.setFaults(std::move(*plan));
    const int port = server.port();
    if (::write(portPipe[1], &port, sizeof port) != sizeof port) ::_exit(2);
    ::pause();
    ::_exit(0);
  }
  int port = 0;
  ASSERT_EQ(::read(portPipe[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
  const std::string base = "http://127.0.0.1:" + std::to_string(port);

  // One launch in a child; killed after `killAfter` seconds unless it ends first. True when it
  // ended by itself with success.
  auto launch = [&](double killAfter) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      Device device(dl.path(), scratch.path());
      device.setMirrors(base, "1.0.0.1");
      ::_exit(device.runUpdate(60) ? 0 : 3);
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(killAfter);
    int status = 0;
    while (std::chrono::steady_clock::now() < until) {
      if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return false;
  };

  // Whatever stands under a final name is whole, and "md5.txt" names only whole files.
  auto expectNothingTorn = [&](const std::string& when) {
    SCOPED_TRACE(when);
    for (const auto& [path, data] : contents) {
      if (fs::exists(dl.file(path))) {
        EXPECT_EQ(readText(dl.file(path)) == data, true) << path << " is torn";
      }
    }
    if (fs::exists(dl.file("md5.txt"))) {
      for (const auto& [path, value] : launch::parseManifest(readText(dl.file("md5.txt")))) {
        ASSERT_TRUE(contents.count(path)) << path;
        EXPECT_TRUE(fs::exists(dl.file(path))) << path << " indexed but not stored";
      }
    }
  };

  std::mt19937 rng(42);
  // Before the files, as the first ones land, around the 101st (the first rewrite of "md5.txt"),
  // and later, when relaunches already skip what was indexed.
  for (double at : {0.2, 2.05, 2.15, 2.3, 2.45, 2.6, 2.75, 2.9, 3.2}) {
    const double killAfter = at + std::uniform_real_distribution<double>(0, 0.05)(rng);
    launch(killAfter);
    expectNothingTorn("killed after " + std::to_string(killAfter) + " s");
  }
  bool converged = false;
  for (int i = 0; i < 3 && !converged; ++i) converged = launch(60);
  EXPECT_TRUE(converged);
  expectNothingTorn("after the last run");
  for (const auto& [path, data] : contents) EXPECT_TRUE(fs::exists(dl.file(path))) << path << " missing";
  EXPECT_EQ(launch::parseManifest(readText(dl.file("md5.txt"))).size(), contents.size());

  ::kill(serverPid, SIGTERM);
  int status = 0;
  ::waitpid(serverPid, &status, 0);
}

// The real HTTP client asks for every name percent-encoded and the server decodes it back.
TEST(PublishUpdateTest, NamesWithAnyByteAManifestCarriesArriveUnderTheirOwnNames) {
  TempDir tree, mirrorRoot, dl, scratch;
  const std::map<std::string, std::string> files = {
      {"ui/a b.png", "space"},     {"ui/c%41.png", "percent"}, {"ui/cA.png", "decoded percent"},
      {"ui/d#e.png", "fragment"},  {"ui/f?g.png", "query"},    {"ui/f", "before the query"},
      {"ui/h\tj.lua", "tab"},      {"ui/k:l.png", "colon"},    {"ui/\xe6\x8c\x89 \xe9\x88\x95.png", "UTF-8"},
      {"dir ?#%/x.txt", "folder"},
  };
  for (const auto& [path, content] : files) writeText(tree.file(path), content);
  auto server = servePublished(tree, mirrorRoot);
  ASSERT_TRUE(server);

  Device device(dl.path(), scratch.path());
  device.setMirrors(server->baseUrl(), "1.0.0.1");
  ASSERT_TRUE(device.runUpdate(20));
  for (const auto& [path, content] : files) EXPECT_EQ(readText(dl.file(path)), content) << path;
  EXPECT_EQ(launch::parseManifest(readText(dl.file("md5.txt"))).size(), files.size());
  for (const auto& [event, fields] : device.trace.records) EXPECT_NE(event, "skipped_path");
}

TEST(PublishUpdateTest, FreshInstallThenNothingThenOnlyWhatChanged) {
  TempDir tree, mirrorRoot, dl, scratch;
  writeText(tree.file("script/main.lua"), "return {start = function() end}");
  writeText(tree.file("res/zh-TW/logo.png"), randomBytes(100000, 1));
  writeText(tree.file("res/data/config.txt"), std::string(50000, 'c'));
  writeText(tree.file("res/big.bin"), randomBytes(3 << 20, 2));  // larger than the in-memory body limit
  writeText(tree.file("empty.dat"), "");

  mirror::ServeOptions serveOptions;
  serveOptions.root = mirrorRoot.path();
  mirror::Server server(serveOptions);
  std::string error;
  ASSERT_TRUE(server.start(&error)) << error;

  mirror::PublishOptions o = optionsFor(tree, mirrorRoot, "1.0.0.1");
  o.mirrorUrls = {server.baseUrl()};
  o.serverlistOut = scratch.file("serverlist.xml");
  o.promote = true;
  std::ostringstream log;
  ASSERT_TRUE(mirror::publish(o, log).ok);

  Device device(dl.path(), scratch.path());
  ASSERT_TRUE(device.applyServerList(readText(o.serverlistOut)));
  const int64_t before = server.requestsHandled();
  ASSERT_TRUE(device.runUpdate());
  EXPECT_EQ(server.requestsHandled() - before, 1 + 5);
  EXPECT_EQ(readText(dl.file("script/main.lua")), "return {start = function() end}");
  EXPECT_EQ(readText(dl.file("res/logo.png")), randomBytes(100000, 1));  // locale folder removed
  EXPECT_EQ(readText(dl.file("res/data/config.txt")), std::string(50000, 'c'));
  EXPECT_EQ(readText(dl.file("res/big.bin")), randomBytes(3 << 20, 2));
  EXPECT_TRUE(fs::exists(dl.file("empty.dat")));
  EXPECT_EQ(fs::file_size(dl.file("empty.dat")), 0u);
  const launch::Md5Map index = launch::parseManifest(readText(dl.file("md5.txt")));
  EXPECT_EQ(index.size(), 6u);  // five entries, the locale one under both paths
  EXPECT_EQ(device.prefs.flushed().at("resversion"), "1.0.5_1.0.0.1");

  // Second launch: nothing differs.
  const int64_t second = server.requestsHandled();
  ASSERT_TRUE(device.runUpdate());
  EXPECT_EQ(server.requestsHandled() - second, 1);
  EXPECT_EQ(device.lastStates, (std::vector<std::string>{"state", "success"}));

  // A new version changes one file and adds one.
  writeText(tree.file("res/data/config.txt"), std::string(50000, 'd'));
  writeText(tree.file("res/new.png"), "new");
  o.resversion = "1.0.0.2";
  ASSERT_TRUE(mirror::publish(o, log).ok);
  ASSERT_TRUE(device.applyServerList(readText(o.serverlistOut)));
  const int64_t third = server.requestsHandled();
  const size_t traced = device.trace.records.size();
  ASSERT_TRUE(device.runUpdate());
  // The manifest, then the delta index (the device holds the old config.txt), then the new file
  // whole and the changed one as its delta.
  EXPECT_EQ(server.requestsHandled() - third, 1 + 1 + 2);
  std::vector<std::string> events;
  for (size_t i = traced; i < device.trace.records.size(); ++i) events.push_back(device.trace.records[i].event);
  EXPECT_EQ(events, (std::vector<std::string>{"delta_index", "downloadStart", "delta_stored"}));
  EXPECT_EQ(readText(dl.file("res/data/config.txt")), std::string(50000, 'd'));
  EXPECT_EQ(readText(dl.file("res/new.png")), "new");
  EXPECT_EQ(device.prefs.flushed().at("resversion"), "1.0.5_1.0.0.2");

  // A version published without deltas: its document announces none, so the device asks for no
  // index, and the changed file comes whole.
  writeText(tree.file("res/data/config.txt"), std::string(50000, 'e'));
  o.resversion = "1.0.0.3";
  o.deltasFrom = 0;
  ASSERT_TRUE(mirror::publish(o, log).ok);
  ASSERT_TRUE(device.applyServerList(readText(o.serverlistOut)));
  const int64_t fourth = server.requestsHandled();
  const size_t tracedBefore = device.trace.records.size();
  const size_t alertsBefore = device.native.alerts.size();
  ASSERT_TRUE(device.runUpdate());
  EXPECT_EQ(server.requestsHandled() - fourth, 1 + 1);
  ASSERT_GT(device.trace.records.size(), tracedBefore);
  EXPECT_EQ(device.trace.records[tracedBefore].event, "downloadStart");
  EXPECT_EQ(device.native.alerts.size(), alertsBefore);
  EXPECT_EQ(readText(dl.file("res/data/config.txt")), std::string(50000, 'e'));
}

}  // namespace
