// A release as a studio runs it, with the real `mirror` commands and the real launcher on many
// device folders against nginx, signed throughout: publish without going live, a staged rollout
// that picks each device once and for good, 100%, halt, rollback, prune, and a beta channel
// beside production.

#include <algorithm>
#include <thread>

#include "e2e/e2e_fixture.h"
#include "launcher/formats/release_channel.h"
#include "signing.h"

namespace formats = launcher::formats;
namespace mirror = launcher::mirror;
namespace testing_support = launcher::testing_support;

namespace e2e {
namespace {

constexpr int kDevices = 200;
constexpr size_t kParallel = 8;

class ReleaseE2eTest : public E2eTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(serve());
    auto key = mirror::SigningKey::generate();
    ASSERT_TRUE(key);
    keyFile_ = work_.path() + "resource.key";
    writeWhole(keyFile_, key->privateKeyPem());
    publicHex_ = key->publicKeyHex();
    fs::create_directories(siteRoot() + "res");
    fs::create_directories(siteRoot() + "serverlist");
  }

  virtual void serve() {
    serveWithNginx();
    edge_ = base_;
  }


  void publishVersion(const std::string& version, const Tree& tree, const std::string& channel = "") {
    const std::string folder = work_.path() + "trees/" + version + "/";
    for (const auto& [path, content] : tree) writeWhole(folder + path, content);
    std::vector<std::string> args = {"publish",       "--source",       folder,
                                     "--out",         siteRoot() + "res", "--resversion",
                                     version,         "--appversion",   kAppVersion,
                                     "--bundle",      kBundle,          "--mirror-url",
                                     edge_ + "/res",  "--serverlist-out", siteRoot() + "serverlist/",
                                     "--sign-key",    keyFile_};
    if (!channel.empty()) args.insert(args.end(), {"--channel", channel});
    std::string output;
    ASSERT_EQ(mirrorCommand(args, &output), 0) << output;
  }
  void release(std::vector<std::string> args) {
    args.insert(args.end(), {"--out", siteRoot() + "res", "--sign-key", keyFile_});
    std::string output;
    ASSERT_EQ(mirrorCommand(args, &output), 0) << output;
  }

  std::string device(int i) const { return work_.path() + "devices/" + std::to_string(i) + "/"; }

  // Launches the devices to their end, kParallel at a time; every launch must hand over and meet
  // no refused signature, during a release too (a reader between the publisher's renames of a
  // document and its envelope holds one of each, which the pair envelope beside them signs).
  void launchAll(const std::vector<int>& devices, const std::vector<std::string>& extra = {}) {
    size_t next = 0;
    std::vector<std::pair<int, Running>> running;
    const auto reap = [&](size_t keep) {
      while (running.size() > keep) {
        auto& [i, r] = running.front();
        LaunchResult result = finish(r, 40);
        EXPECT_EQ(result.exitCode, 0) << "device " << i << ": " << result.describe();
        EXPECT_TRUE(result.handedOver()) << "device " << i << ": " << result.describe();
        EXPECT_TRUE(result.trace.named("bad_signature").empty()) << "device " << i << ": " << result.describe();
        pairsUsed_ += result.trace.named("envelope_pair").size();
        running.erase(running.begin());
      }
    };
    while (next < devices.size()) {
      reap(kParallel - 1);
      const int i = devices[next++];
      std::vector<std::string> args = extra;
      args.insert(args.end(), {"--set", "ResourcePublicKey=" + publicHex_, "--set", "VerifyResourceMd5=true", "--set",
                               "HOSTS=" + edge_ + "/serverlist"});
      running.emplace_back(i, startDevice(i, args));
    }
    reap(0);
  }

  Running startDevice(int i, const std::vector<std::string>& extra) {
    const std::string stem = device(i) + "run-" + std::to_string(++launches_);
    fs::create_directories(device(i));
    Running r{std::make_unique<ChildProcess>(), stem + ".events.jsonl", stem + ".out", stem + ".err"};
    std::vector<std::string> argv = commandLine(extra, r.events);
    // The fixture's one device folder is replaced by this device's.
    const auto writable = std::find(argv.begin(), argv.end(), "--writable");
    *(writable + 1) = device(i) + "writable/";
    argv.insert(argv.end(), {"--time-limit", "30"});
    std::string error;
    EXPECT_TRUE(r.process->start(argv, r.out, r.err, childEnvironment(), &error)) << error;
    return r;
  }

  std::map<std::string, std::string> preferencesOf(int i) const {
    return readPreferences(device(i) + "writable/preferences.txt");
  }
  std::string versionOf(int i) const { return resourceVersionIn(preferencesOf(i)); }
  std::string mainScriptOf(int i) const {
    return readWhole(device(i) + "writable/" + std::string(kAppVersion) + "cached_res/script/main.lua");
  }

  static std::vector<int> range(int from, int to) {
    std::vector<int> out;
    for (int i = from; i < to; ++i) out.push_back(i);
    return out;
  }

  std::string keyFile_, publicHex_;
  std::string edge_;  // where devices and mirror URLs point: the origin, or a cache in front of it
  int launches_ = 0;
  size_t pairsUsed_ = 0;  // launches that met a mismatched pair and took the pair envelope
};

Tree treeOf(const std::string& tag) {
  return {{"script/main.lua", "return '" + tag + "'"}, {"image/a.png", randomBytes(2000, tag.size())}};
}

TEST_F(ReleaseE2eTest, PublishRolloutFullHaltRollbackPruneAndABetaChannel) {
  ASSERT_NO_FATAL_FAILURE(publishVersion("1.0.0.1", treeOf("one")));
  ASSERT_NO_FATAL_FAILURE(release({"promote", "--version", "1.0.0.1"}));

  // Published but not live: devices stay on 1.0.0.1.
  ASSERT_NO_FATAL_FAILURE(publishVersion("1.0.0.2", treeOf("two")));
  launchAll(range(0, 4));
  for (int i : range(0, 4)) EXPECT_EQ(versionOf(i), "1.0.0.1") << "device " << i;

  // 30%: of 200 fresh devices, those whose bucket is inside the share take 1.0.0.2, the others
  // 1.0.0.1, and every device does the same again at its next launch.
  ASSERT_NO_FATAL_FAILURE(release({"promote", "--version", "1.0.0.2", "--rollout", "0.3"}));
  const std::vector<int> fresh = range(100, 100 + kDevices);
  launchAll(fresh);
  int taken = 0;
  std::map<int, std::string> first;
  for (int i : fresh) {
    const std::string salt = preferencesOf(i)["RolloutSalt"];
    ASSERT_EQ(salt.size(), 32u) << "device " << i;
    const bool inside = formats::rolloutBucket(salt, "1.0.0.2") < 0.3;
    first[i] = versionOf(i);
    EXPECT_EQ(first[i], inside ? "1.0.0.2" : "1.0.0.1") << "device " << i;
    EXPECT_EQ(mainScriptOf(i), inside ? "return 'two'" : "return 'one'") << "device " << i;
    taken += inside;
  }
  // 60 expected; 4 standard deviations either way.
  EXPECT_GE(taken, 34);
  EXPECT_LE(taken, 86);
  launchAll(fresh);
  for (int i : fresh) EXPECT_EQ(versionOf(i), first[i]) << "device " << i << " on its next launch";

  // 100%: every device.
  ASSERT_NO_FATAL_FAILURE(release({"promote", "--version", "1.0.0.2"}));
  const std::vector<int> sample = range(100, 140);
  launchAll(sample);
  for (int i : sample) EXPECT_EQ(versionOf(i), "1.0.0.2") << "device " << i;

  // Halt: a new device gets 1.0.0.1 again; a device that took 1.0.0.2 keeps it.
  ASSERT_NO_FATAL_FAILURE(release({"halt"}));
  launchAll({100, 1000});
  EXPECT_EQ(versionOf(100), "1.0.0.2");
  EXPECT_EQ(versionOf(1000), "1.0.0.1");

  // Rollback: 1.0.0.1's content as 1.0.0.3, which the anti-rollback devices accept.
  ASSERT_NO_FATAL_FAILURE(release({"rollback", "--to", "1.0.0.1"}));
  launchAll({100, 101, 1000});
  for (int i : {100, 101, 1000}) {
    EXPECT_EQ(versionOf(i), "1.0.0.3") << "device " << i;
    EXPECT_EQ(mainScriptOf(i), "return 'one'") << "device " << i;
  }

  // Prune: 1.0.0.2 is reachable from no document any more.
  std::string output;
  ASSERT_EQ(mirrorCommand({"prune", "--out", siteRoot() + "res"}, &output), 0) << output;
  EXPECT_FALSE(fs::exists(siteRoot() + "res/1.0.0.2"));
  EXPECT_TRUE(fs::exists(siteRoot() + "res/1.0.0.3"));
  launchAll({1001});
  EXPECT_EQ(versionOf(1001), "1.0.0.3");

  // A beta channel beside production.
  ASSERT_NO_FATAL_FAILURE(publishVersion("1.0.0.4", treeOf("beta"), "beta"));
  ASSERT_NO_FATAL_FAILURE(release({"promote", "--version", "1.0.0.4"}));
  launchAll({2000}, {"--set", "UpdateChannel=beta"});
  launchAll({2001});
  EXPECT_EQ(versionOf(2000), "1.0.0.4");
  EXPECT_EQ(mainScriptOf(2000), "return 'beta'");
  EXPECT_EQ(versionOf(2001), "1.0.0.3");
  ASSERT_EQ(mirrorCommand({"status", "--out", siteRoot() + "res"}, &output), 0) << output;
  EXPECT_NE(output.find("beta (" + std::string(kBundle) + " 1.0.5): live 1.0.0.4"), std::string::npos) << output;
}

// A beta tester goes back to production and then to beta again, signed throughout: each move
// follows the live version of the channel the device is on now, a lower one included, while a
// replayed older production document is still refused.
TEST_F(ReleaseE2eTest, ADeviceLeavesBetaForProductionAndComesBackWhileReplaysStayRefused) {
  ASSERT_NO_FATAL_FAILURE(publishVersion("1.0.0.1", treeOf("one")));
  ASSERT_NO_FATAL_FAILURE(release({"promote", "--version", "1.0.0.1"}));
  ASSERT_NO_FATAL_FAILURE(publishVersion("1.0.0.2", treeOf("beta"), "beta"));
  ASSERT_NO_FATAL_FAILURE(release({"promote", "--version", "1.0.0.2"}));
  const std::vector<std::string> beta = {"--set", "UpdateChannel=beta"};

  launchAll({1}, beta);
  EXPECT_EQ(versionOf(1), "1.0.0.2");
  EXPECT_EQ(mainScriptOf(1), "return 'beta'");

  launchAll({1});  // the app without UpdateChannel: production
  EXPECT_EQ(versionOf(1), "1.0.0.1") << "production's live version, below what beta gave";
  EXPECT_EQ(mainScriptOf(1), "return 'one'");

  launchAll({1}, beta);
  EXPECT_EQ(versionOf(1), "1.0.0.2");
  EXPECT_EQ(mainScriptOf(1), "return 'beta'");

  // Production moves on; then its older document and envelope are served again.
  const std::string document = siteRoot() + "serverlist/" + formats::serverListName(kBundle, kAppVersion, "");
  const std::string oldDocument = readWhole(document), oldEnvelope = readWhole(document + ".sig");
  ASSERT_FALSE(oldEnvelope.empty());
  ASSERT_NO_FATAL_FAILURE(publishVersion("1.0.0.3", treeOf("three")));
  ASSERT_NO_FATAL_FAILURE(release({"promote", "--version", "1.0.0.3"}));
  launchAll({1});
  EXPECT_EQ(versionOf(1), "1.0.0.3");
  writeWhole(document, oldDocument);
  writeWhole(document + ".sig", oldEnvelope);
  Running replayed = startDevice(1, {"--set", "ResourcePublicKey=" + publicHex_, "--set", "VerifyResourceMd5=true",
                                     "--set", "HOSTS=" + edge_ + "/serverlist"});
  const LaunchResult result = finish(replayed, 40);
  EXPECT_TRUE(result.handedOver()) << result.describe();
  EXPECT_FALSE(result.trace.named("rollback").empty()) << result.describe();
  EXPECT_EQ(versionOf(1), "1.0.0.3") << "the replayed production document is refused";
  EXPECT_EQ(mainScriptOf(1), "return 'three'");
}

// A rollback undoes a release that added a file: a device that took it removes the file from its
// tree and its index, unless the file is no longer what the release shipped.
TEST_F(ReleaseE2eTest, ARollbackRemovesTheFileTheBadReleaseAddedWhereTheDeviceStillHoldsIt) {
  ASSERT_NO_FATAL_FAILURE(publishVersion("1.0.0.1", treeOf("one")));
  ASSERT_NO_FATAL_FAILURE(release({"promote", "--version", "1.0.0.1"}));
  Tree bad = treeOf("two");
  bad["script/extra.lua"] = "return 'added'";
  ASSERT_NO_FATAL_FAILURE(publishVersion("1.0.0.2", bad));
  ASSERT_NO_FATAL_FAILURE(release({"promote", "--version", "1.0.0.2"}));
  launchAll({1, 2});
  const auto extraOf = [this](int i) {
    return device(i) + "writable/" + std::string(kAppVersion) + "cached_res/script/extra.lua";
  };
  const auto indexOf = [this](int i) {
    return readWhole(device(i) + "writable/" + std::string(kAppVersion) + "cached_res/md5.txt");
  };
  for (int i : {1, 2}) {
    ASSERT_EQ(readWhole(extraOf(i)), "return 'added'") << "device " << i;
    ASSERT_NE(indexOf(i).find("script/extra.lua@"), std::string::npos) << "device " << i;
  }
  writeWhole(extraOf(2), "return 'the game client wrote this'");

  std::string output;
  ASSERT_EQ(mirrorCommand({"rollback", "--to", "1.0.0.1", "--out", siteRoot() + "res", "--sign-key", keyFile_}, &output),
            0)
      << output;
  EXPECT_NE(output.find("script/extra.lua"), std::string::npos) << "the release report names what goes\n" << output;
  Running first = startDevice(1, {"--set", "ResourcePublicKey=" + publicHex_, "--set", "VerifyResourceMd5=true",
                                  "--set", "HOSTS=" + edge_ + "/serverlist"});
  const LaunchResult result = finish(first, 40);
  ASSERT_TRUE(result.handedOver()) << result.describe();
  EXPECT_EQ(result.trace.named("removed").size(), 1u) << result.describe();
  launchAll({2, 3});
  for (int i : {1, 2, 3}) {
    EXPECT_EQ(versionOf(i), "1.0.0.3") << "device " << i;
    EXPECT_EQ(mainScriptOf(i), "return 'one'") << "device " << i;
  }
  EXPECT_FALSE(fs::exists(extraOf(1))) << "the added file is gone";
  EXPECT_EQ(indexOf(1).find("script/extra.lua@"), std::string::npos) << indexOf(1);
  EXPECT_EQ(readWhole(extraOf(2)), "return 'the game client wrote this'") << "a file that changed stays";
  EXPECT_FALSE(fs::exists(extraOf(3))) << "a fresh device never had it";
}

// The same mirror through a real caching proxy in front of nginx configured as the README's origin.
class CachedReleaseE2eTest : public ReleaseE2eTest {
 protected:
  void serve() override {
    fs::create_directories(siteRoot());
    nginx_ = std::make_unique<Nginx>();
    nginx_->addServerDirectives(readWhole(TEST_SOURCE_DIR "/docs/nginx-origin.conf"));
    std::string error;
    ASSERT_TRUE(nginx_->start(siteRoot(), work_.path() + "nginx", &error)) << error;
    base_ = "http://127.0.0.1:" + std::to_string(nginx_->port());
    ASSERT_TRUE(varnish_.start(nginx_->port(), work_.path() + "varnish", &error)) << error;
    edge_ = "http://127.0.0.1:" + std::to_string(varnish_.port());
  }

  // Requests the origin answered whose path begins with `prefix`.
  std::map<std::string, int> originHits(const std::string& prefix) const {
    std::map<std::string, int> hits;
    std::stringstream log(nginx_->accessLog());
    std::string serial, number, protocol, status, uri;
    std::string line;
    while (std::getline(log, line)) {
      std::stringstream fields(line);
      fields >> serial >> number >> protocol >> status >> uri;
      if (uri.rfind(prefix, 0) == 0) ++hits[uri];
    }
    return hits;
  }

  Varnish varnish_;
};

TEST_F(CachedReleaseE2eTest, ThePromoteFlipsThroughTheCacheAndTheCacheServesTheVersionFolders) {
  ASSERT_NO_FATAL_FAILURE(publishVersion("1.0.0.1", treeOf("one")));
  ASSERT_NO_FATAL_FAILURE(release({"promote", "--version", "1.0.0.1"}));
  const std::vector<int> devices = range(0, 24);
  launchAll(devices);
  for (int i : devices) EXPECT_EQ(versionOf(i), "1.0.0.1") << "device " << i;
  // Manifest, its envelope, its SHA-256 list and the list's envelope, two files: each fetched
  // from the origin once for all 24 devices.
  const auto hits = originHits("/res/1.0.0.1/");
  EXPECT_EQ(hits.size(), 6u);
  for (const auto& [uri, count] : hits) EXPECT_EQ(count, 1) << uri;

  // The flip: devices keep launching while the promote lands. Each launch ends well (every file
  // it asks for is there), and the document is revalidated at every request, so the launches
  // right after the promote see 1.0.0.2.
  ASSERT_NO_FATAL_FAILURE(publishVersion("1.0.0.2", treeOf("two")));
  ASSERT_NO_FATAL_FAILURE(release({"promote", "--version", "1.0.0.2"}));
  const auto promoted = std::chrono::steady_clock::now();
  double flipSeconds = -1;
  int next = 100;
  while (flipSeconds < 0) {
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - promoted).count();
    ASSERT_LT(elapsed, 3) << "the promote never reached the devices through the cache";
    const std::vector<int> batch = range(next, next + 4);
    next += 4;
    launchAll(batch);
    for (int i : batch) {
      const std::string version = versionOf(i);
      EXPECT_TRUE(version == "1.0.0.1" || version == "1.0.0.2") << "device " << i << ": " << version;
      if (version == "1.0.0.2" && flipSeconds < 0) flipSeconds = elapsed;
    }
  }
  launchAll(range(0, 8));
  for (int i : range(0, 8)) EXPECT_EQ(versionOf(i), "1.0.0.2") << "device " << i;
  for (const auto& [uri, count] : originHits("/res/1.0.0.2/")) EXPECT_EQ(count, 1) << uri;
  std::cout << "promote visible through the cache after " << flipSeconds << " s\n";
}

// Status and headers of one GET through curl, or status -1.
struct Fetched {
  int status = -1;
  std::string headers;
};
Fetched fetchWithCurl(const std::string& url, const std::string& stem) {
  ChildProcess curl;
  std::string error;
  Fetched out;
  if (!curl.start({"/usr/bin/curl", "-s", "-o", "/dev/null", "-D", stem + ".headers", "-w", "%{http_code}", url},
                  stem + ".out", stem + ".err", std::nullopt, &error) ||
      !curl.waitFor(20))
    return out;
  out.status = std::atoi(readWhole(stem + ".out").c_str());
  out.headers = readWhole(stem + ".headers");
  return out;
}

// Two files, both of them the version's own, so a device holding one of each is seen.
Tree distinctTree(const std::string& tag, unsigned seed) {
  return {{"script/main.lua", "return '" + tag + "'"}, {"image/a.png", randomBytes(2000, seed)}};
}

TEST_F(CachedReleaseE2eTest, AFileAskedForBeforeItsUploadIsServedOnceItIsThere) {
  const std::string url = edge_ + "/res/1.0.0.1/script/main.lua";
  const Fetched before = fetchWithCurl(url, work_.path() + "before");
  ASSERT_EQ(before.status, 404) << before.headers;
  const Fetched atOrigin = fetchWithCurl(base_ + "/res/1.0.0.1/script/main.lua", work_.path() + "origin");
  EXPECT_EQ(atOrigin.status, 404);
  EXPECT_EQ(atOrigin.headers.find("immutable"), std::string::npos) << "a missing file carries no lifetime\n"
                                                                    << atOrigin.headers;
  ASSERT_NO_FATAL_FAILURE(publishVersion("1.0.0.1", treeOf("one")));
  const Fetched after = fetchWithCurl(url, work_.path() + "after");
  EXPECT_EQ(after.status, 200) << after.headers;
  EXPECT_NE(after.headers.find("immutable"), std::string::npos) << after.headers;
  EXPECT_EQ(fetchWithCurl(edge_ + "/res/release-history.jsonl", work_.path() + "history").status, 404)
      << "the release history is never served";
}

// 100 devices launch through the edge while a rollout, a halt and a rollback land. Every file of a
// version reaches the origin once, the documents are revalidated (the origin answers 304s), and
// every device ends on one whole version.
TEST_F(CachedReleaseE2eTest, HundredDevicesThroughTheEdgeWhileARolloutAHaltAndARollbackLand) {
  const std::map<std::string, Tree> trees = {{"one", distinctTree("one", 11)}, {"two", distinctTree("two", 22)}};
  ASSERT_NO_FATAL_FAILURE(publishVersion("1.0.0.1", trees.at("one")));
  ASSERT_NO_FATAL_FAILURE(release({"promote", "--version", "1.0.0.1"}));
  ASSERT_NO_FATAL_FAILURE(publishVersion("1.0.0.2", trees.at("two")));

  std::thread releases([&] {
    const auto pause = [] { std::this_thread::sleep_for(std::chrono::milliseconds(2500)); };
    pause();
    release({"promote", "--version", "1.0.0.2", "--rollout", "0.5"});
    pause();
    release({"halt"});
    pause();
    release({"rollback", "--to", "1.0.0.1"});
  });
  const std::vector<int> devices = range(0, 100);
  launchAll(devices);
  releases.join();
  std::cout << pairsUsed_ << " configuration reads met a document and an envelope of two releases, accepted "
            << "through the pair envelope\n";
  launchAll(devices);  // after the rollback: every device on its content

  const std::map<std::string, std::string> tagOfVersion = {{"1.0.0.1", "one"}, {"1.0.0.2", "two"}, {"1.0.0.3", "one"}};
  for (int i : devices) {
    const std::string version = versionOf(i);
    ASSERT_TRUE(tagOfVersion.count(version)) << "device " << i << ": " << version;
    const Tree& tree = trees.at(tagOfVersion.at(version));
    for (const auto& [path, content] : tree)
      EXPECT_EQ(readWhole(device(i) + "writable/" + std::string(kAppVersion) + "cached_res/" + path), content)
          << "device " << i << " on " << version << ": " << path;
    EXPECT_EQ(version, "1.0.0.3") << "device " << i << " after the rollback";
  }
  for (const std::string version : {"1.0.0.1", "1.0.0.2", "1.0.0.3"})
    for (const auto& [uri, count] : originHits("/res/" + version + "/")) EXPECT_EQ(count, 1) << uri;

  int revalidated = 0;
  std::stringstream log(nginx_->accessLog());
  std::string line;
  while (std::getline(log, line)) {
    std::stringstream fields(line);
    std::string serial, number, protocol, status, uri;
    fields >> serial >> number >> protocol >> status >> uri;
    if (status == "304" && uri.rfind("/serverlist/", 0) == 0) ++revalidated;
  }
  EXPECT_GT(revalidated, 0) << "the documents are revalidated with the origin";
  std::cout << revalidated << " documents revalidated with a 304\n";
}

// The command line: usage errors are exit 2 like the launcher's, every --help lists the exit codes.
TEST(MirrorCommandLineTest, UsageErrorsAreExitTwoAndEveryHelpListsTheExitCodes) {
  testing_support::TempDir work;
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    std::string output;
  };
  const Case cases[] = {
      {{"--version"}, 0, "mirror "},
      {{}, 2, "A subcommand is required"},
      {{"bogus"}, 2, ""},
      {{"publish"}, 2, "--source is required"},
      {{"promote", "--out", work.path(), "--version", "1", "--rollout", "2"}, 2, "--rollout"},
      {{"status", "--out", work.path() + "missing"}, 2, ""},
      {{"--help"}, 0, "Exit codes: 0 done; 1 a file could not be read or written; 2 a usage error or a refusal"},
  };
  for (const char* command : {"serve", "publish", "keygen", "promote", "halt", "rollback", "status", "prune"}) {
    SCOPED_TRACE(command);
    ChildProcess process;
    std::string error;
    ASSERT_TRUE(process.start({TEST_STAGE_DIR "/bin/mirror", command, "--help"}, work.file("help.out"),
                              work.file("help.err"), std::nullopt, &error))
        << error;
    ASSERT_TRUE(process.waitFor(10));
    EXPECT_EQ(process.exitCode(), 0);
    EXPECT_NE(readWhole(work.file("help.out")).find("Exit codes: 0 done"), std::string::npos);
  }
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    SCOPED_TRACE(shown);
    std::vector<std::string> argv = {TEST_STAGE_DIR "/bin/mirror"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    ChildProcess process;
    std::string error;
    ASSERT_TRUE(process.start(argv, work.file("out"), work.file("err"), std::nullopt, &error)) << error;
    ASSERT_TRUE(process.waitFor(10));
    EXPECT_EQ(process.exitCode(), c.exitCode);
    const std::string output = readWhole(work.file("out")) + readWhole(work.file("err"));
    EXPECT_NE(output.find(c.output), std::string::npos) << output;
  }
}

}  // namespace
}  // namespace e2e
