#pragma once
// End-to-end runs of the real `launcher` binary: a published mirror served by nginx or by
// `mirror serve`, one writable folder per simulated device, the event trace of every launch, and
// checks of what a launch left on disk. The real clock runs here: a launch takes seconds.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/processes.h"
#include "launcher/formats/md5.h"
#include "publish.h"
#include "release.h"
#include "serve.h"
#include "support/temp_dir.h"

namespace formats = launcher::formats;
namespace mirror = launcher::mirror;
namespace testing_support = launcher::testing_support;

namespace e2e {

namespace fs = std::filesystem;
using json = nlohmann::json;

// What the launcher asks the server for: the package default bundle and app version.
inline constexpr const char* kBundle = "com.tz.brenq.larkmoornew3";
inline constexpr const char* kAppVersion = "1.0.5";
inline constexpr const char* kUpgradeUrl = "https://apps.example.invalid/e2e-upgrade";

// A resource tree: relative path -> content.
using Tree = std::map<std::string, std::string>;
// A local index: path -> md5 "_" size.
using Index = std::map<std::string, std::string>;

inline std::string launcherBinary() { return TEST_STAGE_DIR "/bin/launcher"; }
// The demo app the build stages; the launcher finds no app of its own in the build tree.
inline std::string stagedAppRoot() { return TEST_APP_ROOT; }
inline std::string packagedConfig() { return readWhole(stagedAppRoot() + "/res/config/config.txt"); }

// Where a manifest path lands in the download folder: locale folders ("/zh-TW/") removed.
inline std::string storedPathOf(const std::string& path) {
  static const std::regex kLocaleFolder("/[a-z]{2}-[A-Z]{2}/");
  return std::regex_replace(path, kLocaleFolder, "/");
}

using formats::md5Hex;

inline std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(rng());
  return out;
}

// Text that compresses, but not to nothing.
inline std::string randomText(size_t n, unsigned seed) {
  static const char* kWords[] = {"local ", "function ", "return ", "end\n", "if ", "then ", "x", "y", "= ", "1 "};
  std::mt19937 rng(seed);
  std::string out;
  while (out.size() < n) out += kWords[rng() % 10];
  out.resize(n);
  return out;
}

// A tree with every kind of file the store treats differently: compressed text kinds, binary
// files in and out of memory, empty files, locale folders, a file without extension.
inline Tree sampleTree(unsigned seed) {
  return {
      {"script/main.lua", "-- main " + std::to_string(seed) + "\n" + randomText(3000, seed)},
      {"script/ui/panel.lua", randomText(20000, seed + 1)},
      {"data/items.txt", randomText(60000, seed + 2)},
      {"data/empty.txt", ""},
      {"conf/effects.plist", "<plist><dict><key>seed</key><integer>" + std::to_string(seed) + "</integer></dict></plist>"},
      {"image/zh-TW/logo.png", randomBytes(20000, seed + 3)},
      {"image/ui/zh-TW/title.png", randomBytes(5000, seed + 4)},
      {"zh-TW/first.png", randomBytes(700, seed + 5)},
      {"sound/bgm.mp3", randomBytes(1500000, seed + 6)},  // larger than the in-memory body limit
      {"empty.bin", ""},
      {"LICENSE", "no extension: stored as served\n"},
  };
}

inline Tree readTree(const std::string& folder) {
  Tree out;
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return out;
  for (const auto& e : fs::recursive_directory_iterator(folder))
    if (e.is_regular_file()) out[fs::relative(e.path(), folder).generic_string()] = readWhole(e.path().string());
  return out;
}

inline void writeTree(const std::string& folder, const Tree& tree) {
  for (const auto& [path, content] : tree) writeWhole(folder + "/" + path, content);
}

// The manifest text format: entries "path@value" separated by carriage returns.
inline Index parseIndex(const std::string& text) {
  Index out;
  std::stringstream in(text);
  std::string entry;
  while (std::getline(in, entry, '\r')) {
    if (entry.empty()) continue;
    size_t at = entry.find('@');
    if (at == std::string::npos) continue;
    out[entry.substr(0, at)] = entry.substr(at + 1);
  }
  return out;
}

// The index entries a device holds after storing these published files: under the manifest path
// and under the stored path.
inline Index indexOf(const std::vector<mirror::PublishedFile>& files) {
  Index out;
  for (const auto& f : files) {
    const std::string value = f.md5 + "_" + std::to_string(f.size);
    out[f.path] = value;
    out[storedPathOf(f.path)] = value;
  }
  return out;
}

// The event trace of one launch.
class Trace {
 public:
  static Trace read(const std::string& path) {
    Trace t;
    std::stringstream in(readWhole(path));
    std::string line;
    // A process killed mid-line leaves a partial last line: skipped.
    while (std::getline(in, line)) {
      json j = json::parse(line, nullptr, false);
      if (!j.is_discarded()) t.lines_.push_back(std::move(j));
    }
    return t;
  }

  const std::vector<json>& all() const { return lines_; }
  std::vector<json> named(const std::string& event) const {
    std::vector<json> out;
    for (const auto& l : lines_)
      if (l.value("event", "") == event) out.push_back(l);
    return out;
  }
  bool has(const std::string& event) const { return !named(event).empty(); }
  // URLs of the GET requests, in order, that contain `part`.
  std::vector<std::string> gets(const std::string& part = "") const {
    std::vector<std::string> out;
    for (const auto& l : named("http"))
      if (l.value("method", "") == "GET" && l.value("url", "").find(part) != std::string::npos)
        out.push_back(l.value("url", ""));
    return out;
  }
  std::vector<double> getTimes(const std::string& part = "") const {
    std::vector<double> out;
    for (const auto& l : named("http"))
      if (l.value("method", "") == "GET" && l.value("url", "").find(part) != std::string::npos)
        out.push_back(l.value("t", 0.0));
    return out;
  }
  // The update handler's state names, in order.
  std::vector<std::string> updates() const {
    std::vector<std::string> out;
    for (const auto& l : named("update")) out.push_back(l.value("name", ""));
    return out;
  }
  int count(const std::string& event, const std::string& name) const {
    int n = 0;
    for (const auto& l : named(event)) n += l.value("name", "") == name;
    return n;
  }
  std::vector<std::string> reportEvents() const {
    std::vector<std::string> out;
    for (const auto& l : named("report"))
      if (l.contains("body") && l["body"].is_object()) out.push_back(l["body"].value("event", ""));
    return out;
  }
  // The time of the first event of that name (and state name, for "update"); -1 when none.
  double timeOf(const std::string& event, const std::string& name = "") const {
    for (const auto& l : named(event))
      if (name.empty() || l.value("name", "") == name) return l.value("t", 0.0);
    return -1;
  }
  std::string tail(size_t n = 12) const {
    std::string out;
    for (size_t i = lines_.size() > n ? lines_.size() - n : 0; i < lines_.size(); ++i) out += lines_[i].dump() + "\n";
    return out;
  }

 private:
  std::vector<json> lines_;
};

struct LaunchResult {
  int exitCode = -1;
  bool timedOut = false;
  int signal = 0;
  double seconds = 0;
  Trace trace;
  std::string out, err;

  bool handedOver() const { return trace.has("handover") && trace.has("gamestart"); }
  std::string describe() const {
    std::ostringstream s;
    s << "exit code " << exitCode << (timedOut ? " (killed: over time)" : "") << (signal ? " signal " : "")
      << (signal ? std::to_string(signal) : "") << " after " << seconds << " s\n--- trace tail:\n"
      << trace.tail() << "--- stderr:\n"
      << err.substr(0, 4000);
    return s.str();
  }
};

// One published resource version.
struct Release {
  Release(std::string version, Tree mainTree) : resversion(std::move(version)), main(std::move(mainTree)) {}
  std::string resversion;
  std::string appversion = kAppVersion;
  std::string locale = "zh_TW";
  Tree main;
  Tree second;
  std::vector<std::pair<std::string, std::string>> config;
  std::vector<std::string> mirrors;  // default: the one served mirror
  std::string signKeyFile;           // PEM private key: manifests and configuration signed
  int64_t expires = 0;               // the envelopes' expiry, Unix seconds; 0 for none
};

class E2eTest : public ::testing::Test {
 protected:
  // ---- serving ----

  // nginx over the site folder; fails the test when it cannot start.
  void serveWithNginx() {
    fs::create_directories(siteRoot());
    nginx_ = std::make_unique<Nginx>();
    std::string error;
    ASSERT_TRUE(nginx_->start(siteRoot(), work_.path() + "nginx", &error)) << error;
    base_ = "http://127.0.0.1:" + std::to_string(nginx_->port());
  }

  // `mirror serve` in this process, with fault rules when given.
  void serveWithMirror(const std::string& faults = "") {
    fs::create_directories(siteRoot());
    mirror::ServeOptions o;
    o.root = siteRoot();
    o.reportsFile = work_.path() + "reports.jsonl";
    o.stampReports = stampReports_;
    server_ = std::make_unique<mirror::Server>(o);
    std::string error;
    ASSERT_TRUE(server_->start(&error)) << error;
    base_ = server_->baseUrl();
    if (!faults.empty()) setFaults(faults);
  }

  void setFaults(const std::string& rules) {
    std::string error;
    auto plan = mirror::FaultPlan::parse(rules, &error);
    ASSERT_TRUE(plan) << error;
    server_->setFaults(std::move(*plan));
  }

  std::string base() const { return base_; }
  // Body bytes `mirror serve` has sent so far.
  int64_t servedBodyBytes() const { return server_ ? server_->bodyBytesSent() : 0; }
  std::string mirrorUrl() const { return base_ + "/res"; }
  std::string hosts() const { return base_ + "/serverlist"; }
  // A loopback URL where nothing listens.
  static std::string deadUrl(const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(freeLoopbackPort()) + path;
  }

  // ---- publishing ----

  // Writes the trees, publishes them into the site and names them in the server configuration
  // that the device asks for.
  mirror::PublishResult publish(const Release& r) {
    const std::string trees = work_.path() + "trees/" + r.resversion + "-" + std::to_string(++publishCount_) + "/";
    writeTree(trees + "main", r.main);
    if (!r.second.empty()) writeTree(trees + "second", r.second);
    mirror::PublishOptions o;
    o.source = trees + "main";
    if (!r.second.empty()) o.second = trees + "second";
    o.out = siteRoot() + "res";
    o.resversion = r.resversion;
    o.appversion = r.appversion;
    o.bundle = kBundle;
    o.locale = r.locale;
    o.mirrorUrls = r.mirrors.empty() ? std::vector<std::string>{mirrorUrl()} : r.mirrors;
    o.config = r.config;
    o.signKeyFile = r.signKeyFile;
    o.expires = r.expires;
    fs::create_directories(siteRoot() + "serverlist");
    o.serverlistOut = siteRoot() + "serverlist/arealist_" + kBundle + "_" + kAppVersion + ".xml";
    o.promote = true;
    // These tests stage whatever a server might serve, older versions and re-publishes included:
    // each publish starts from a mirror without a release history and may replace a folder.
    o.force = true;
    fs::remove(siteRoot() + "res/" + mirror::kHistoryFile);
    std::ostringstream log;
    mirror::PublishResult result = mirror::publish(o, log);
    EXPECT_TRUE(result.ok) << result.error;
    return result;
  }

  // ---- the device ----

  std::string writable() const { return work_.path() + "device/"; }
  std::string downloadFolder() const { return writable() + kAppVersion + "cached_res/"; }

  std::map<std::string, std::string> preferences() const {
    std::map<std::string, std::string> out;
    std::stringstream in(readWhole(writable() + "preferences.txt"));
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "# launcher preferences v1");
    while (std::getline(in, line)) {
      size_t tab = line.find('\t');
      if (tab != std::string::npos) out[line.substr(0, tab)] = line.substr(tab + 1);
    }
    out.erase("launcher.installId");  // the host's own
    return out;
  }

  // A device folder's preferences file as key -> value.
  static std::map<std::string, std::string> readPreferences(const std::string& file) {
    std::map<std::string, std::string> out;
    std::stringstream in(readWhole(file));
    std::string line;
    while (std::getline(in, line)) {
      const size_t tab = line.find('\t');
      if (tab != std::string::npos) out[line.substr(0, tab)] = line.substr(tab + 1);
    }
    return out;
  }
  // The resource version of the "resversion" preference.
  static std::string resourceVersionIn(const std::map<std::string, std::string>& preferences) {
    const auto it = preferences.find("resversion");
    if (it == preferences.end()) return "";
    return it->second.substr(it->second.find('_') + 1);
  }

  // One real `mirror` command; its exit code, with stdout and stderr in *output.
  int mirrorCommand(std::vector<std::string> args, std::string* output = nullptr) {
    args.insert(args.begin(), TEST_STAGE_DIR "/bin/mirror");
    const std::string stem = work_.path() + "mirror-" + std::to_string(++mirrorCommands_);
    ChildProcess process;
    std::string error;
    EXPECT_TRUE(process.start(args, stem + ".out", stem + ".err", std::nullopt, &error)) << error;
    if (!process.waitFor(60)) process.killAndWait();
    if (output) *output = readWhole(stem + ".out") + readWhole(stem + ".err");
    return process.exitCode();
  }

  // Rewrites the preference file as the game client (or an earlier app version) would have left it.
  void setPreferences(const std::map<std::string, std::string>& values) {
    std::map<std::string, std::string> all;
    if (fs::exists(writable() + "preferences.txt")) all = preferences();
    for (const auto& [k, v] : values) all[k] = v;
    std::string text = "# launcher preferences v1\n";
    for (const auto& [k, v] : all) text += k + "\t" + v + "\n";
    writeWhole(writable() + "preferences.txt", text);
  }

  Index localIndex() const { return parseIndex(readWhole(downloadFolder() + "md5.txt")); }

  // ---- running ----

  std::vector<std::string> commandLine(const std::vector<std::string>& extra, const std::string& events) {
    std::vector<std::string> argv = {launcherBinary(),
                                     "--writable", writable(),
                                     "--events", events,
                                     "--set", "SPLASHIMAGES=",
                                     "--set", "UPGRADEURL=" + std::string(kUpgradeUrl),
                                     "--set", "LOGLEVEL=2"};
    bool hostsGiven = false, reportGiven = false;
    for (const auto& a : extra) {
      hostsGiven |= a.rfind("HOSTS=", 0) == 0;
      reportGiven |= a.rfind("REPORTURL=", 0) == 0;
    }
    if (std::find(extra.begin(), extra.end(), "--app-root") == extra.end())
      argv.insert(argv.end(), {"--app-root", stagedAppRoot()});
    if (!hostsGiven) argv.insert(argv.end(), {"--set", "HOSTS=" + hosts()});
    if (!reportGiven) argv.insert(argv.end(), {"--set", "REPORTURL=" + base_ + "/gamereport/client/"});
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
  }

  // The child's environment: no URL opener on the path (an upgrade alert must not open a
  // browser on the test machine) and the demo client ends the process after its start.
  std::vector<std::string> childEnvironment() {
    fs::create_directories(work_.path() + "nobin");
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string v = *e;
      if (v.rfind("PATH=", 0) == 0 || v.rfind("DEMO_CLIENT_STAY=", 0) == 0) continue;
      env.push_back(v);
    }
    env.push_back("PATH=" + work_.path() + "nobin");
    env.insert(env.end(), extraEnvironment_.begin(), extraEnvironment_.end());
    return env;
  }
  // `mirror serve --received-at`: each report line carries its arrival time.
  bool stampReports_ = false;
  int mirrorCommands_ = 0;
  // Added to every launcher's environment (a test's DISPLAY).
  std::vector<std::string> extraEnvironment_;

  struct Running {
    std::unique_ptr<ChildProcess> process;
    std::string events, out, err;
  };

  Running startLauncher(const std::vector<std::string>& extra, double timeLimit = 40) {
    const std::string stem = work_.path() + "run-" + std::to_string(++runCount_);
    Running r{std::make_unique<ChildProcess>(), stem + ".events.jsonl", stem + ".out", stem + ".err"};
    std::vector<std::string> argv = commandLine(extra, r.events);
    argv.insert(argv.end(), {"--time-limit", std::to_string(timeLimit)});
    std::string error;
    EXPECT_TRUE(r.process->start(argv, r.out, r.err, childEnvironment(), &error)) << error;
    return r;
  }

  LaunchResult finish(Running& r, double waitSeconds) {
    LaunchResult result;
    if (!r.process->waitFor(waitSeconds)) {
      result.timedOut = true;
      r.process->killAndWait();
    }
    result.seconds = r.process->secondsSinceStart();
    result.exitCode = r.process->exitCode();
    result.signal = r.process->termSignal();
    result.trace = Trace::read(r.events);
    result.out = readWhole(r.out);
    result.err = readWhole(r.err);
    return result;
  }

  // One launch to its end; the launcher's own time limit ends it with code 4, the harness kills
  // it a few seconds later still.
  LaunchResult launch(const std::vector<std::string>& extra = {}, double timeLimit = 40) {
    Running r = startLauncher(extra, timeLimit);
    return finish(r, timeLimit + 10);
  }

  // ---- checks ----

  // The download folder holds exactly these files (manifest paths, contents as published) plus
  // the local index and the packaged configuration file, byte for byte.
  void expectInstalled(const Tree& expected) {
    Tree want;
    for (const auto& [path, content] : expected) want[storedPathOf(path)] = content;
    want["config/config.txt"] = packagedConfig();
    Tree have = readTree(downloadFolder());
    have.erase("md5.txt");
    for (const auto& [path, content] : want) {
      auto it = have.find(path);
      if (it == have.end()) {
        ADD_FAILURE() << "missing in the download folder: " << path;
        continue;
      }
      EXPECT_TRUE(it->second == content) << path << ": " << it->second.size() << " bytes, want " << content.size();
    }
    for (const auto& [path, content] : have)
      if (!want.count(path)) ADD_FAILURE() << "unexpected file in the download folder: " << path;
  }

  void expectIndex(const Index& expected) {
    const std::string text = readWhole(downloadFolder() + "md5.txt");
    EXPECT_FALSE(text.empty()) << "no md5.txt";
    if (!text.empty()) {
      EXPECT_NE(text.back(), '\r') << "md5.txt ends with a separator";
    }
    const Index have = parseIndex(text);
    for (const auto& [path, value] : expected) {
      auto it = have.find(path);
      if (it == have.end()) {
        ADD_FAILURE() << "md5.txt lacks " << path;
      } else {
        EXPECT_EQ(it->second, value) << path;
      }
    }
    for (const auto& [path, value] : have)
      if (!expected.count(path)) ADD_FAILURE() << "md5.txt lists unexpected " << path << "@" << value;
  }

  // Paths (below the version folder) of the files a launch fetched, manifests excluded.
  std::multiset<std::string> fetchedFiles(const Trace& trace, const std::string& resversion) const {
    std::multiset<std::string> out;
    const std::string prefix = mirrorUrl() + "/" + resversion + "/";
    for (const auto& url : trace.gets(prefix)) {
      const std::string rel = percentDecoded(url.substr(prefix.size()));
      if (rel.rfind("md5", 0) == 0 && rel.size() > 4 && rel.substr(rel.size() - 4) == ".zip") continue;
      out.insert(rel);
    }
    return out;
  }

  // The launcher percent-encodes every byte of a path but "/" and the unreserved characters.
  static std::string percentDecoded(const std::string& url) {
    std::string out;
    for (size_t i = 0; i < url.size(); ++i) {
      if (url[i] == '%' && i + 2 < url.size()) {
        out.push_back(static_cast<char>(std::stoi(url.substr(i + 1, 2), nullptr, 16)));
        i += 2;
      } else {
        out.push_back(url[i]);
      }
    }
    return out;
  }

  static std::multiset<std::string> pathsOf(const Tree& tree) {
    std::multiset<std::string> out;
    for (const auto& [path, content] : tree) out.insert(path);
    return out;
  }

  std::string siteRoot() const { return work_.path() + "site/"; }

  testing_support::TempDir work_;
  std::string base_;
  std::unique_ptr<Nginx> nginx_;
  std::unique_ptr<mirror::Server> server_;
  int runCount_ = 0;
  int publishCount_ = 0;
};

}  // namespace e2e
