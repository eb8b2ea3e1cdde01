// Download runs against nginx on loopback, beside `curl --parallel --parallel-max 5` on the same
// URLs. Each launcher run is a child process (this program with "fetch"), so its peak resident
// set is its own.
//
//   bench_download [small|large|huge ...]     (default: small large)
//     small: 2,000 files of 4 KiB; "downloadStart" to "success" against the schedule bound
//            1/30 + 2 + (N/5)/60 + 1/15 s
//     large: 20 files of 25 MiB, nginx limiting each connection to 20 MB/s; transfer time (the run
//            less the fixed 2.1 s) against curl
//     huge:  one 1 GiB file; peak resident set of the launcher

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/director.h"
#include "launch/file_store.h"
#include "launch/updater.h"
#include "platform/desktop/curl_http.h"
#include "platform/desktop/desktop_files.h"
#include "platform/fake/fake_native.h"
#include "platform/fake/fake_sdk.h"
#include "platform/fake/fake_video.h"
#include "platform/fake/memory_preferences.h"
#include "platform/fake/null_script_runtime.h"
#include "publish.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// ---- the launcher side (child process) ----

// fetch MIRROR_URL RESVERSION DOWNLOAD_DIR SCRATCH_DIR: one main run; prints its figures.
int fetch(const std::string& mirrorUrl, const std::string& resversion, const std::string& dl, const std::string& scratch) {
  engine::RealClock clock;
  engine::EventLoop loop(clock);
  engine::Director director(loop);
  platform::Globals globals;
  platform::Log log;
  platform::DesktopFiles files(scratch, dl);
  platform::MemoryPreferences prefs;
  platform::FakeNative native;
  platform::FakeNetwork network;
  platform::CurlHttpClient http(loop, scratch + "/spill");
  platform::FakeSdkBridge sdk;
  platform::NullScriptRuntime script;
  platform::FakeVideoService video;
  platform::NullTrace trace;
  launch::Services services{loop, director, globals, log, files, prefs, native, network, http, sdk, script, video, trace};
  launch::FileStore store(files, dl);
  globals.set("DOWNLOAD_PATH", dl);
  globals.set("AppVersion", "1.0.5");
  globals.set("LOCALETYPE", "zh_TW");
  auto resource = std::make_shared<platform::Table>();
  auto xarg = std::make_shared<platform::Table>();
  xarg->fields["resversion"] = resversion;
  xarg->fields["appversion"] = "1.0.5";
  resource->fields["label"] = "resources";
  resource->fields["xarg"] = platform::Value(xarg);
  resource->array.emplace_back(mirrorUrl);
  globals.set("RESOURCE", platform::Value(resource));

  // Delays on the loop; any alert ends the measurement.
  struct Hooks final : launch::UpdaterHooks {
    Hooks(launch::Services& s, engine::EventLoop& l) : onLoop(s), loop(l) {}
    void performWithDelay(std::function<void()> fn, double seconds) override {
      onLoop.performWithDelay(std::move(fn), seconds);
    }
    void stopPerformWithDelay() override { onLoop.stopPerformWithDelay(); }
    void showAlert(const std::string&, const std::string&, const std::vector<std::string>&,
                   std::function<void(int)>) override {
      ++alerts;
      loop.stop();
    }
    void sendReport(const std::string&, int) override {}
    launch::LoopUpdaterHooks onLoop;
    engine::EventLoop& loop;
    int alerts = 0;
  };
  Hooks hooks(services, loop);
  launch::Updater updater(services, store, hooks);
  Clock::time_point started{}, ended{};
  bool done = false;
  int stored = 0;
  int& alerts = hooks.alerts;
  updater.update([&](const std::string& state, const platform::Value&) {
    if (state == "downloadStart") started = Clock::now();
    if (state == "progress") ++stored;
    if (state == "success") {
      ended = Clock::now();
      done = true;
      loop.stop();
    }
  });
  loop.scheduleAfter(600, [&] { loop.stop(); });
  loop.run();  // the production loop: sleeps until the next deadline or post
  if (!done) {
    std::cerr << "fetch: the run did not end (" << alerts << " alerts)\n";
    return 1;
  }
  // The peak of this image only: ru_maxrss would also count the image this process was spawned from.
  long peakKb = 0;
  {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
      if (line.rfind("VmHWM:", 0) == 0) peakKb = std::stol(line.substr(6));
  }
  std::cout << "seconds=" << std::chrono::duration<double>(ended - started).count() << " files=" << stored
            << " maxrss_kb=" << peakKb << "\n";
  return 0;
}

// ---- the driver ----

int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

bool canConnect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

pid_t spawn(const std::vector<std::string>& args, const std::string& outFile = "", bool quiet = false) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!outFile.empty()) posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (quiet) posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

int waitFor(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct Nginx {
  Nginx(const fs::path& work, const fs::path& root, const std::string& limitRate) : port(freePort()) {
    fs::create_directories(work / "nginx/logs");
    std::ofstream conf(work / "nginx/nginx.conf");
    conf << "daemon off; master_process off; worker_processes 1;\n"
         << "pid " << (work / "nginx/nginx.pid").string() << ";\n"
         << "error_log " << (work / "nginx/logs/error.log").string() << " warn;\n"
         << "events { worker_connections 1024; }\n"
         << "http {\n  access_log off; sendfile on; tcp_nopush on; default_type application/octet-stream;\n"
         << "  keepalive_requests 100000; keepalive_timeout 60;\n";
    for (const char* t : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
      conf << "  " << t << "_temp_path " << (work / "nginx" / t).string() << ";\n";
    conf << "  server {\n    listen 127.0.0.1:" << port << ";\n    root " << root.string() << ";\n";
    if (!limitRate.empty()) conf << "    limit_rate " << limitRate << ";\n";
    conf << "  }\n}\n";
    conf.close();
    pid = spawn({"nginx", "-p", (work / "nginx").string(), "-c", (work / "nginx/nginx.conf").string(), "-e",
                 (work / "nginx/logs/error.log").string()});
    for (int i = 0; i < 500 && !canConnect(port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ~Nginx() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      waitFor(pid);
    }
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }
  int port;
  pid_t pid = -1;
};

void writeRandomFile(const fs::path& path, uint64_t size, unsigned seed) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  std::mt19937_64 rng(seed);
  std::vector<uint64_t> block(1 << 16);
  while (size > 0) {
    for (auto& w : block) w = rng();
    const uint64_t n = std::min<uint64_t>(size, block.size() * 8);
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    size -= n;
  }
}

struct Scenario {
  std::string name;
  int count;
  uint64_t size;
  std::string limitRate;  // nginx limit_rate, per connection
};

struct Figures {
  double seconds = -1;
  long files = 0;
  long maxrssKb = 0;
};

Figures parseFigures(const std::string& text) {
  Figures f;
  std::istringstream in(text);
  std::string word;
  while (in >> word) {
    auto eq = word.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = word.substr(0, eq), value = word.substr(eq + 1);
    if (key == "seconds") f.seconds = std::stod(value);
    if (key == "files") f.files = std::stol(value);
    if (key == "maxrss_kb") f.maxrssKb = std::stol(value);
  }
  return f;
}

std::string readAll(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

int runScenario(const Scenario& s, const std::string& self) {
  char tmpl[] = "/tmp/bench-download-XXXXXX";
  const fs::path work = ::mkdtemp(tmpl);
  const fs::path tree = work / "tree", mirrorRoot = work / "mirror";
  std::vector<std::string> paths;
  for (int i = 0; i < s.count; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "res/set%02d/file%05d.png", i % 40, i);
    paths.push_back(name);
    writeRandomFile(tree / name, s.size, static_cast<unsigned>(i + 1));
  }
  Nginx nginx(work, mirrorRoot, s.limitRate);
  mirror::PublishOptions o;
  o.source = tree.string();
  o.out = mirrorRoot.string();
  o.resversion = "1.0.0.1";
  o.appversion = "1.0.5";
  o.bundle = "bench";
  o.mirrorUrls = {nginx.url()};
  std::ostringstream log;
  if (!mirror::publish(o, log).ok) {
    std::cerr << "publish failed\n";
    return 1;
  }

  // The launcher.
  fs::create_directories(work / "dl");
  fs::create_directories(work / "scratch");
  pid_t child = spawn({self, "fetch", nginx.url(), "1.0.0.1", (work / "dl").string() + "/", (work / "scratch").string()},
                      (work / "fetch.out").string());
  const int rc = waitFor(child);
  const Figures launcher = parseFigures(readAll(work / "fetch.out"));

  // curl on the same URLs, five at a time.
  {
    std::ofstream cfg(work / "curl.cfg");
    for (const auto& p : paths)
      cfg << "url = \"" << nginx.url() << "/1.0.0.1/" << p << "\"\noutput = \"" << (work / "curl" / p).string() << "\"\n";
  }
  const auto curlStart = Clock::now();
  pid_t curl = spawn({"curl", "--parallel", "--parallel-max", "5", "--create-dirs", "-s", "-K", (work / "curl.cfg").string()},
                     "/dev/null", true);
  const int curlRc = waitFor(curl);
  const double curlSeconds = secondsSince(curlStart);

  const double bound = 1.0 / 30 + 2 + (s.count / 5.0) / 60 + 1.0 / 15;
  std::printf("%-6s %5d x %10llu B  launcher %.3f s (rc %d, %ld files, peak RSS %.1f MiB)  curl %.3f s (rc %d)\n",
              s.name.c_str(), s.count, static_cast<unsigned long long>(s.size), launcher.seconds, rc, launcher.files,
              launcher.maxrssKb / 1024.0, curlSeconds, curlRc);
  if (s.name == "small") {
    std::printf("       schedule bound %.3f s; launcher / bound = %.3f (target <= 1.15)\n", bound, launcher.seconds / bound);
  } else {
    const double transfer = launcher.seconds - 2.1;
    std::printf("       transfer %.3f s (run less 2.1 s); transfer / curl = %.3f (target <= 1.10)\n", transfer,
                transfer / curlSeconds);
  }
  std::error_code ec;
  fs::remove_all(work, ec);
  return rc == 0 && launcher.files == s.count ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::string(argv[1]) == "fetch") return fetch(argv[2], argv[3], argv[4], argv[5]);
  std::vector<std::string> wanted;
  for (int i = 1; i < argc; ++i) wanted.push_back(argv[i]);
  if (wanted.empty()) wanted = {"small", "large"};
  const std::vector<Scenario> all = {
      {"small", 2000, 4096, ""},
      {"large", 20, 25ull << 20, "20000000"},
      {"huge", 1, 1ull << 30, ""},
  };
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  int failures = 0;
  for (const auto& name : wanted) {
    bool found = false;
    for (const auto& s : all) {
      if (s.name != name) continue;
      found = true;
      failures += runScenario(s, self);
    }
    if (!found) {
      std::cerr << "unknown scenario " << name << "\n";
      return 2;
    }
  }
  return failures ? 1 : 0;
}
