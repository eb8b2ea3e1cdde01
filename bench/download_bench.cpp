// Download runs against nginx on loopback, beside `curl --parallel --parallel-max N` on the same
// URLs. Each launcher run is a child process (this program with "fetch"), so its peak resident
// set is its own.
//
//   bench_download [SCENARIO ...]     (default: small large)
//     small:        2,000 files of 4 KiB; "downloadStart" to "success" against the schedule bound
//                   1/30 + 2 + (N/5)/60 + 1/15 s
//     large:        20 files of 25 MiB, nginx limiting each connection to 20 MB/s; transfer time
//                   (the run less the fixed 2.1 s) against curl
//     huge:         one 1 GiB file; peak resident set of the launcher
//     rtt-default-h1, rtt-default-h2:
//                   2,000 x 4 KiB through a proxy delaying each direction by 25 ms (a 50 ms round
//                   trip), over HTTP/1.1 or HTTPS with HTTP/2; the default schedule against its
//                   bound plus one round trip per file and worker: 1/30 + 2 + (N/5)(1/60 + 0.05) + 1/15 s
//     small-fast:   2,000 x 4 KiB with the fast lane (16 workers, no wait) against curl at 16
//     rtt-fast-h1, rtt-fast-h2:
//                   the same with the fast lane (16 workers, no wait) against curl at 16 in parallel
//     large-fast:   20 x 25 MiB at 20 MB/s per connection with 16 workers and no wait; peak RSS
//     large-unthrottled:
//                   20 x 25 MiB, no rate limit, 16 workers and no wait, against curl at 16
//     small-10k:    10,000 x 4 KiB with the fast lane; the bytes written against curl's
//     entries-100k: a first install of 100,000 files of 64 B with the fast lane (16 workers, no
//                   wait): the launcher's peak resident set against 48 MiB, beside curl's for the
//                   same URLs and the same run at 2,000 entries (entries-2k), so the cost per entry shows
//     update-100k:  the same tree over a device whose index already holds 99,000 of its entries
//                   as published (1,000 differ): the comparison and the index at 100,000
//   Every run also prints the launcher process's bytes written to storage (/proc/self/io
//   write_bytes less cancelled_write_bytes, and wchar) against the tree's size and curl's.
//   Beside curl each run has "curl + fsync", the durability-fair reference: curl's time, then
//   every file curl wrote and every folder it made fsynced from 8 threads (a child process of
//   this program, "fsync-tree"), the two times and CPU times added.
//   BENCH_ORDER=curl-first runs curl (and its fsync) before the launcher instead of after it.
//   BENCH_STRACE=PREFIX runs the launcher, curl and the fsync child under `strace -ff -o`, one
//   file of system calls per thread (PREFIX.launcher.TID, PREFIX.curl.TID, PREFIX.fsync.TID).
//     cut-resume:   10 x 32 MiB from `mirror serve` at 20 MB/s per connection, every file's
//                   connection cut at half its body once: bytes served and time with resume,
//                   beside the same tree uncut and cut with resume off (these runs answer the
//                   download-error alert, which ten failures in a row bring up, with "重試")
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <mutex>
#include <thread>
#include <vector>

#include "delay_proxy.h"
#include "launcher/engine/director.h"
#include "launcher/formats/manifest_format.h"
#include "launcher/launch/run/file_store.h"
#include "launcher/launch/run/updater.h"
#include "launcher/platform/desktop/curl_http.h"
#include "launcher/platform/desktop/desktop_files.h"
#include "launcher/platform/desktop/zstd_patcher.h"
#include "launcher/platform/fake/fake_native.h"
#include "launcher/platform/fake/fake_sdk.h"
#include "launcher/platform/fake/fake_video.h"
#include "launcher/platform/fake/memory_preferences.h"
#include "launcher/platform/fake/null_script_runtime.h"
#include "publish.h"
#include "serve.h"

namespace launch = launcher::launch;
namespace platform = launcher::platform;
namespace engine = launcher::engine;
namespace mirror = launcher::mirror;
namespace bench = launcher::bench;

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// ---- the launcher side (child process) ----

// The pace of a run: the fast-lane settings, unset when empty.
struct Pace {
  std::string workers, step;
  std::string resume = "-";  // the resume setting
  // Answer the download-error alert with "重試" at once, as a player would, instead of ending.
  bool retryAlerts = false;
};

// fetch MIRROR_URL RESVERSION DOWNLOAD_DIR SCRATCH_DIR WORKERS STEP CA_FILE: one main run; prints
// its figures. WORKERS, STEP and CA_FILE are "-" when not set.
int fetch(const std::string& mirrorUrl, const std::string& resversion, const std::string& dl, const std::string& scratch,
          const Pace& pace, const std::string& caFile) {
  engine::RealClock clock;
  engine::EventLoop loop(clock);
  engine::Director director(loop);
  platform::Globals globals;
  platform::Log log;
  platform::DesktopFiles files(scratch, dl);
  platform::MemoryPreferences prefs;
  platform::FakeNative native;
  platform::FakeNetwork network;
  platform::CurlHttpOptions httpOptions;
  if (caFile != "-") {
    std::ifstream in(caFile);
    std::stringstream pem;
    pem << in.rdbuf();
    httpOptions.extraCaPem = pem.str();
  }
  platform::CurlHttpClient http(loop, scratch + "/spill", httpOptions);
  platform::FakeSdkBridge sdk;
  platform::NullScriptRuntime script;
  platform::FakeVideoService video;
  platform::NullTrace trace;
  platform::ZstdPatcher patcher;
  launch::Services services{loop, director, globals, log, files, prefs, native, network, http, sdk, script, video, trace,
                            patcher};
  launch::FileStore store(files, dl);
  globals.set("DOWNLOAD_PATH", dl);
  globals.set("AppVersion", "1.0.5");
  globals.set("LOCALETYPE", "zh_TW");
  if (pace.workers != "-") globals.set(launch::Updater::kWorkersSetting, pace.workers);
  if (pace.step != "-") globals.set(launch::Updater::kStepSetting, pace.step);
  if (pace.resume != "-") globals.set(launch::Updater::kResumeSetting, pace.resume);
  auto resource = std::make_shared<platform::Table>();
  auto xarg = std::make_shared<platform::Table>();
  xarg->fields["resversion"] = resversion;
  xarg->fields["appversion"] = "1.0.5";
  resource->fields["label"] = "resources";
  resource->fields["xarg"] = platform::Value(xarg);
  resource->array.emplace_back(mirrorUrl);
  globals.set("RESOURCE", platform::Value(resource));

  // Delays on the loop; any alert ends the measurement unless the pace says to retry.
  struct Hooks final : launch::UpdaterHooks {
    Hooks(launch::Services& s, engine::EventLoop& l, bool r) : onLoop(s), loop(l), retry(r) {}
    void performWithDelay(std::function<void()> fn, double seconds) override {
      onLoop.performWithDelay(std::move(fn), seconds);
    }
    void stopPerformWithDelay() override { onLoop.stopPerformWithDelay(); }
    void showAlert(const std::string&, const std::string&, const std::vector<std::string>&,
                   std::function<void(int)> answer) override {
      ++alerts;
      if (retry) {
        answer(1);
      } else {
        loop.stop();
      }
    }
    void sendReport(const std::string&, int, const launch::ReportFields&) override {}
    launch::LoopUpdaterHooks onLoop;
    engine::EventLoop& loop;
    bool retry;
    int alerts = 0;
  };
  Hooks hooks(services, loop, pace.retryAlerts);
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
  // Bytes this process (every thread) sent toward storage: dirtied page-cache pages count when
  // dirtied, so the figure does not wait for writeback; tmpfs counts none, wchar counts write() calls.
  long long writeBytes = 0, cancelledBytes = 0, wchar = 0;
  {
    std::ifstream io("/proc/self/io");
    std::string key;
    long long value = 0;
    while (io >> key >> value) {
      if (key == "write_bytes:") writeBytes = value;
      if (key == "cancelled_write_bytes:") cancelledBytes = value;
      if (key == "wchar:") wchar = value;
    }
  }
  std::cout << "seconds=" << std::chrono::duration<double>(ended - started).count() << " files=" << stored
            << " maxrss_kb=" << peakKb << " alerts=" << alerts << " write_bytes=" << writeBytes - cancelledBytes
            << " wchar=" << wchar << "\n";
  return 0;
}

// ---- the durability-fair reference (child process) ----

// fsync-tree DIR THREADS: every regular file below DIR and every folder (DIR included) opened
// and fsynced, spread over THREADS threads taking the next path from one shared list, as a
// careful downloader would after curl. Prints the wall time of the syncs.
int fsyncTree(const std::string& dir, int threads) {
  std::vector<std::string> files, folders{dir};
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_directory()) folders.push_back(e.path().string());
    else if (e.is_regular_file()) files.push_back(e.path().string());
  }
  const auto start = Clock::now();
  std::mutex mu;
  size_t next = 0;
  int failures = 0;
  // Files first, then the folders that name them.
  const auto syncAll = [&](const std::vector<std::string>& paths, int flags) {
    next = 0;
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
      pool.emplace_back([&] {
        for (;;) {
          size_t i;
          {
            std::lock_guard<std::mutex> lock(mu);
            if (next == paths.size()) return;
            i = next++;
          }
          const int fd = ::open(paths[i].c_str(), flags | O_CLOEXEC);
          const bool ok = fd >= 0 && ::fsync(fd) == 0;
          if (fd >= 0) ::close(fd);
          if (!ok) {
            std::lock_guard<std::mutex> lock(mu);
            ++failures;
          }
        }
      });
    for (auto& t : pool) t.join();
  };
  syncAll(files, O_RDONLY);
  syncAll(folders, O_RDONLY | O_DIRECTORY);
  std::cout << "seconds=" << secondsSince(start) << " files=" << files.size() << "\n";
  return failures == 0 ? 0 : 1;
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

// Waits for the child; `cpuSeconds`, when given, receives its user + system CPU time, and
// `writtenBytes` the bytes it sent toward storage (ru_oublock: the same page accounting as
// /proc/PID/io write_bytes, in 512-byte blocks, so curl's and the launcher's are alike).
int waitFor(pid_t pid, double* cpuSeconds = nullptr, long long* writtenBytes = nullptr) {
  int status = 0;
  struct rusage usage {};
  ::wait4(pid, &status, 0, &usage);
  if (cpuSeconds) {
    *cpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                  static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  }
  if (writtenBytes) *writtenBytes = static_cast<long long>(usage.ru_oublock) * 512;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// `args` run under `strace -ff -o PREFIX.WHO` when BENCH_STRACE=PREFIX is set.
std::vector<std::string> traced(std::vector<std::string> args, const char* who) {
  const char* prefix = std::getenv("BENCH_STRACE");
  if (!prefix || !*prefix) return args;
  args.insert(args.begin(), {"strace", "-ff", "-o", std::string(prefix) + "." + who});
  return args;
}

// A certificate authority and a server certificate for 127.0.0.1, made with the openssl tool.
struct Certificates {
  fs::path ca, cert, key;
};

bool makeCertificates(const fs::path& dir, Certificates* out) {
  fs::create_directories(dir);
  out->ca = dir / "ca.pem";
  out->cert = dir / "server.pem";
  out->key = dir / "server.key";
  std::ofstream(dir / "ext") << "subjectAltName=IP:127.0.0.1\n";
  const std::string ec = "ec_paramgen_curve:P-256";
  const std::vector<std::vector<std::string>> steps = {
      {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", ec, "-nodes", "-keyout", (dir / "ca.key").string(),
       "-out", out->ca.string(), "-subj", "/CN=bench CA", "-days", "2"},
      {"openssl", "req", "-newkey", "ec", "-pkeyopt", ec, "-nodes", "-keyout", out->key.string(), "-out",
       (dir / "server.csr").string(), "-subj", "/CN=127.0.0.1"},
      {"openssl", "x509", "-req", "-in", (dir / "server.csr").string(), "-CA", out->ca.string(), "-CAkey",
       (dir / "ca.key").string(), "-CAcreateserial", "-out", out->cert.string(), "-days", "2", "-extfile",
       (dir / "ext").string()},
  };
  for (const auto& step : steps)
    if (waitFor(spawn(step, "/dev/null", true)) != 0) return false;
  return true;
}

struct Nginx {
  Nginx(const fs::path& work, const fs::path& root, const std::string& limitRate, const Certificates* tls)
      : port(freePort()), tls(tls != nullptr) {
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
    conf << "  server {\n    listen 127.0.0.1:" << port << (tls ? " ssl http2" : "") << ";\n    root "
         << root.string() << ";\n";
    if (tls)
      conf << "    ssl_certificate " << tls->cert.string() << ";\n    ssl_certificate_key " << tls->key.string()
           << ";\n    ssl_protocols TLSv1.2 TLSv1.3;\n    ssl_session_cache shared:TLS:1m;\n";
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
  std::string url() const { return urlAt(port); }
  std::string urlAt(int p) const { return std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(p); }
  int port;
  bool tls;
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
  int rttMs = 0;          // 0: straight to nginx
  bool tls = false;       // HTTPS with HTTP/2
  int workers = 0;        // 0: the default schedule; else the fast lane with no wait
  enum class Against { ScheduleBound, Curl, CurlSynced, Transfer, Nothing, Memory } against = Against::Transfer;
  // Entries the device's index already holds as published before the run (the last `count -
  // held` differ); their files are not written, since the launcher trusts its index.
  int held = 0;

  int parallel() const { return workers > 0 ? workers : launch::Updater::kMaxWorkers; }
  // The default schedule's end with one round trip per file and worker.
  double bound() const {
    const double rtt = rttMs / 1000.0;
    return 1.0 / 30 + 2 + (count / 5.0) * (1.0 / 60 + rtt) + 1.0 / 15;
  }
};

struct Figures {
  double seconds = -1;
  long files = 0;
  long maxrssKb = 0;
  long alerts = 0;
  long long writeBytes = -1;
  long long wchar = -1;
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
    if (key == "alerts") f.alerts = std::stol(value);
    if (key == "write_bytes") f.writeBytes = std::stoll(value);
    if (key == "wchar") f.wchar = std::stoll(value);
  }
  return f;
}

std::string readAll(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Publishes `tree` as resource version 1.0.0.1 into `mirrorRoot`, served at `base`; the main
// manifest's files go to `published` when given.
bool publishTree(const fs::path& tree, const fs::path& mirrorRoot, const std::string& base,
                 std::vector<mirror::PublishedFile>* published = nullptr) {
  mirror::PublishOptions o;
  o.source = tree.string();
  o.out = mirrorRoot.string();
  o.resversion = "1.0.0.1";
  o.appversion = "1.0.5";
  o.bundle = "bench";
  o.mirrorUrls = {base};
  std::ostringstream log;
  mirror::PublishResult result = mirror::publish(o, log);
  if (!result.ok) {
    std::cerr << "publish failed\n" << log.str();
    return false;
  }
  if (published) *published = std::move(result.main);
  return true;
}

// Work folders of many small files are removed when every scenario has run: on an ext4 without a
// journal the inode allocator skips inodes freed in the last minute one by one, so a tree removed
// between runs would slow the next run's file creations (the launcher's and curl's alike,
// unevenly).
std::vector<fs::path>& leftWork() {
  static std::vector<fs::path> folders;
  return folders;
}

int runScenario(const Scenario& s, const std::string& self) {
  // TMPDIR picks the file system (e.g. /dev/shm to take fsync out of the figures).
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/bench-download-XXXXXX";
  const fs::path work = ::mkdtemp(tmpl.data());
  const fs::path tree = work / "tree", mirrorRoot = work / "mirror";
  std::vector<std::string> paths;
  for (int i = 0; i < s.count; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "res/set%02d/file%05d.png", i % 40, i);
    paths.push_back(name);
    writeRandomFile(tree / name, s.size, static_cast<unsigned>(i + 1));
  }
  Certificates certs;
  if (s.tls && !makeCertificates(work / "tls", &certs)) {
    std::cerr << "openssl could not make the certificates\n";
    return 1;
  }
  Nginx nginx(work, mirrorRoot, s.limitRate, s.tls ? &certs : nullptr);
  std::unique_ptr<bench::DelayProxy> proxy;
  if (s.rttMs > 0) proxy = std::make_unique<bench::DelayProxy>(nginx.port, std::chrono::microseconds(s.rttMs * 500));
  const std::string base = proxy ? nginx.urlAt(proxy->port()) : nginx.url();
  std::vector<mirror::PublishedFile> published;
  if (!publishTree(tree, mirrorRoot, base, &published)) return 1;

  // The launcher.
  fs::create_directories(work / "dl");
  if (s.held > 0) {
    // The device's index: the first `held` entries (in tree order) as published, the rest absent.
    std::vector<std::string> heldPaths(paths.begin(), paths.begin() + s.held);
    std::sort(heldPaths.begin(), heldPaths.end());
    std::string index;
    for (const auto& f : published) {
      if (!std::binary_search(heldPaths.begin(), heldPaths.end(), f.path)) continue;
      if (!index.empty()) index.push_back(launcher::formats::kEntrySeparator);
      index += launcher::formats::entryText(f.path, f.md5, static_cast<uint64_t>(f.size));
    }
    std::ofstream(work / "dl" / "md5.txt", std::ios::binary) << index;
    paths.erase(paths.begin(), paths.begin() + s.held);
  }
  fs::create_directories(work / "scratch");
  const std::string workers = s.workers > 0 ? std::to_string(s.workers) : "-";
  const std::string step = s.workers > 0 ? "0" : "-";
  std::vector<std::string> launcherArgs = traced({self, "fetch", base, "1.0.0.1", (work / "dl").string() + "/",
                                                  (work / "scratch").string(), workers, step, s.tls ? certs.ca.string() : "-"},
                                                 "launcher");
  // A profiler to run the launcher under ("heaptrack -o FILE"); its peak RSS then counts the profiler's too.
  if (const char* prefix = std::getenv("BENCH_LAUNCHER_PREFIX"); prefix && *prefix) {
    std::istringstream words(prefix);
    std::vector<std::string> before{std::istream_iterator<std::string>(words), std::istream_iterator<std::string>()};
    launcherArgs.insert(launcherArgs.begin(), before.begin(), before.end());
  }
  double launcherCpu = 0;
  long long launcherBlocks = 0;
  int rc = -1;
  Figures launcher;
  const int fetched = s.count - s.held;
  int launcherConnections = -1;
  const auto runLauncher = [&] {
    pid_t child = spawn(launcherArgs, (work / "fetch.out").string());
    rc = waitFor(child, &launcherCpu, &launcherBlocks);
    launcher = parseFigures(readAll(work / "fetch.out"));
    launcherConnections = proxy ? proxy->connectionsAccepted() : -1;
  };

  // curl on the same URLs, as many at a time as the launcher's workers.
  {
    std::ofstream cfg(work / "curl.cfg");
    for (const auto& p : paths)
      cfg << "url = \"" << base << "/1.0.0.1/" << p << "\"\noutput = \"" << (work / "curl" / p).string() << "\"\n";
  }
  std::vector<std::string> curlArgs = {"curl", "--parallel", "--parallel-max", std::to_string(s.parallel()),
                                       "--create-dirs", "-s", "-K", (work / "curl.cfg").string()};
  if (s.tls) curlArgs.insert(curlArgs.end(), {"--http2", "--cacert", certs.ca.string()});
  else curlArgs.push_back("--http1.1");
  // Its peak resident set through /usr/bin/time: a child spawned from this process would carry
  // this process's peak into its own ru_maxrss.
  const bool timeCurl = s.against == Scenario::Against::Memory && fs::exists("/usr/bin/time");
  if (timeCurl) curlArgs.insert(curlArgs.begin(), {"/usr/bin/time", "-f", "%M", "-o", (work / "curl.rss").string()});
  double curlCpu = 0, curlSeconds = 0, syncCpu = 0;
  long long curlBytes = 0;
  long curlPeakKb = 0;
  int curlRc = -1, syncRc = -1;
  Figures synced;
  const auto runCurl = [&] {
    const auto curlStart = Clock::now();
    pid_t curl = spawn(traced(curlArgs, "curl"), "/dev/null", true);
    curlRc = waitFor(curl, &curlCpu, &curlBytes);
    curlPeakKb = timeCurl ? std::atol(readAll(work / "curl.rss").c_str()) : 0;
    curlSeconds = secondsSince(curlStart);
    // The durability-fair reference: what curl wrote, and its folders, made durable afterwards.
    syncRc = waitFor(spawn(traced({self, "fsync-tree", (work / "curl").string(), "8"}, "fsync"),
                           (work / "fsync.out").string()),
                     &syncCpu);
    synced = parseFigures(readAll(work / "fsync.out"));
  };
  // BENCH_ORDER=curl-first runs the reference before the launcher.
  const char* order = std::getenv("BENCH_ORDER");
  const bool curlFirst = order && std::string(order) == "curl-first";
  if (curlFirst) runCurl();
  runLauncher();
  if (!curlFirst) runCurl();
  const double fairSeconds = curlSeconds + synced.seconds, fairCpu = curlCpu + syncCpu;

  std::printf("%-14s %5d x %10llu B  launcher %.3f s (rc %d, %ld files, peak RSS %.1f MiB", s.name.c_str(), s.count,
              static_cast<unsigned long long>(s.size), launcher.seconds, rc, launcher.files, launcher.maxrssKb / 1024.0);
  if (proxy) std::printf(", %d connections", launcherConnections);
  std::printf(")  curl -Z %d %.3f s (rc %d)  curl + fsync %.3f s (fsync of %ld files from 8 threads %.3f s, rc %d)\n",
              s.parallel(), curlSeconds, curlRc, fairSeconds, synced.files, synced.seconds, syncRc);
  switch (s.against) {
    case Scenario::Against::ScheduleBound:
      std::printf("               schedule bound %.3f s; launcher / bound = %.3f (target <= 1.15)\n", s.bound(),
                  launcher.seconds / s.bound());
      break;
    case Scenario::Against::Curl:
      std::printf("               launcher / curl = %.3f (target <= %.2f)\n", launcher.seconds / curlSeconds,
                  s.rttMs > 0 ? 1.15 : s.size < (1u << 20) ? 2.0 : 1.1);
      break;
    case Scenario::Against::CurlSynced:
      std::printf("               launcher / curl = %.3f; launcher / (curl + fsync) = %.3f (target <= 1.0)\n",
                  launcher.seconds / curlSeconds, launcher.seconds / fairSeconds);
      break;
    case Scenario::Against::Transfer: {
      const double transfer = launcher.seconds - 2.1;
      std::printf("               transfer %.3f s (run less 2.1 s); transfer / curl = %.3f (target <= 1.10)\n", transfer,
                  transfer / curlSeconds);
      break;
    }
    case Scenario::Against::Memory:
      std::printf("               peak RSS launcher %.1f MiB (target < 48 at 100,000 entries), curl %.1f MiB\n",
                  launcher.maxrssKb / 1024.0, curlPeakKb / 1024.0);  // 0: no /usr/bin/time
      break;
    case Scenario::Against::Nothing: {
      // No speed target (the stored file is synced, curl's is not); the default schedule's fixed
      // 2.1 s is taken out so the receive path shows beside curl's.
      const double transfer = launcher.seconds - 2.1;
      std::printf("               transfer %.3f s (run less 2.1 s); transfer / curl = %.3f (no target)\n", transfer,
                  transfer / curlSeconds);
      break;
    }
  }
  std::printf("               CPU (user + sys) launcher %.3f s, curl %.3f s, curl + fsync %.3f s; launcher / curl = "
              "%.2f, launcher / (curl + fsync) = %.2f\n",
              launcherCpu, curlCpu, fairCpu, curlCpu > 0 ? launcherCpu / curlCpu : 0.0,
              fairCpu > 0 ? launcherCpu / fairCpu : 0.0);
  std::printf("               peak RSS %.1f MiB (target < 64)\n", launcher.maxrssKb / 1024.0);
  const double treeBytes = static_cast<double>(s.size) * fetched;
  std::printf("               written to storage %lld B = %.3f x the tree (write() calls %lld B = %.3f x)%s\n",
              launcher.writeBytes, launcher.writeBytes / treeBytes, launcher.wchar, launcher.wchar / treeBytes,
              s.count == 1 && s.size >= (1ull << 30) ? " (target <= 1.05)" : "");
  std::printf("               blocks written (ru_oublock x 512) launcher %lld B, curl %lld B; launcher / curl = %.3f\n",
              launcherBlocks, curlBytes, curlBytes > 0 ? static_cast<double>(launcherBlocks) / curlBytes : 0.0);
  std::fflush(stdout);
  proxy.reset();
  if (treeBytes < 256.0 * (1 << 20)) {
    leftWork().push_back(work);
  } else {
    // Few inodes but much space (a shared disk may not hold several such runs at once).
    std::error_code ec;
    fs::remove_all(work, ec);
  }
  return rc == 0 && launcher.files == fetched ? 0 : 1;
}

// 10 x 32 MiB from `mirror serve` (20 MB/s per connection): uncut, every file cut once at half
// its body with resume on, and the same with resume off; bytes served and the run's time.
int runCutResume(const std::string& self) {
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/bench-download-XXXXXX";
  const fs::path work = ::mkdtemp(tmpl.data());
  const fs::path tree = work / "tree", mirrorRoot = work / "mirror";
  const int count = 10;
  const uint64_t size = 32ull << 20;
  for (int i = 0; i < count; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "res/big%02d.bin", i);
    writeRandomFile(tree / name, size, static_cast<unsigned>(i + 1));
  }
  mirror::ServeOptions serveOptions;
  serveOptions.root = mirrorRoot.string();
  serveOptions.rateLimit = 20000000;
  fs::create_directories(mirrorRoot);
  mirror::Server server(serveOptions);
  std::string error;
  if (!server.start(&error)) {
    std::cerr << "mirror serve: " << error << "\n";
    return 1;
  }
  if (!publishTree(tree, mirrorRoot, server.baseUrl())) return 1;
  const auto manifestBytes = static_cast<int64_t>(fs::file_size(mirrorRoot / "1.0.0.1" / "md5zh_TW.zip"));
  const double treeBytes = static_cast<double>(count) * static_cast<double>(size);
  struct Run {
    const char* name;
    const char* faults;
    const char* resume;
  };
  const char* cut = R"([{"prefix": "/1.0.0.1/res/", "cut_fraction": 0.5}])";
  int failures = 0;
  for (const Run& run : {Run{"uncut", "[]", "-"}, Run{"cut, resume", cut, "-"}, Run{"cut, no resume", cut, "0"}}) {
    server.setFaults(*mirror::FaultPlan::parse(run.faults, nullptr));
    std::error_code ec;
    fs::remove_all(work / "dl", ec);
    fs::remove_all(work / "scratch", ec);
    fs::create_directories(work / "dl");
    fs::create_directories(work / "scratch");
    const int64_t before = server.bodyBytesSent();
    pid_t child = spawn({self, "fetch", server.baseUrl(), "1.0.0.1", (work / "dl").string() + "/",
                         (work / "scratch").string(), "-", "-", "-", run.resume},
                        (work / "fetch.out").string());
    const int rc = waitFor(child);
    const Figures f = parseFigures(readAll(work / "fetch.out"));
    const double served = static_cast<double>(server.bodyBytesSent() - before - manifestBytes);
    std::printf("cut-resume     %-15s %d x %llu B  launcher %.3f s (rc %d, %ld files, peak RSS %.1f MiB, %ld alerts)  "
                "served %.0f B = %.3f x the tree\n",
                run.name, count, static_cast<unsigned long long>(size), f.seconds, rc, f.files, f.maxrssKb / 1024.0,
                f.alerts, served, served / treeBytes);
    std::fflush(stdout);
    failures += rc == 0 && f.files == count ? 0 : 1;
  }
  std::printf("               target: cut with resume <= 1.05 x the tree (about 1.5 x without)\n");
  server.stop();
  std::error_code ec;
  fs::remove_all(work, ec);
  return failures;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "fsync-tree") return fsyncTree(argv[2], std::atoi(argv[3]));
  if ((argc == 9 || argc == 10) && std::string(argv[1]) == "fetch")
    return fetch(argv[2], argv[3], argv[4], argv[5], Pace{argv[6], argv[7], argc == 10 ? argv[9] : "-", argc == 10}, argv[8]);
  std::vector<std::string> wanted;
  for (int i = 1; i < argc; ++i) wanted.push_back(argv[i]);
  if (wanted.empty()) wanted = {"small", "large"};
  using A = Scenario::Against;
  const std::vector<Scenario> all = {
      {"small", 2000, 4096, "", 0, false, 0, A::ScheduleBound},
      {"small-fast", 2000, 4096, "", 0, false, 16, A::CurlSynced},
      {"small-10k", 10000, 4096, "", 0, false, 16, A::CurlSynced},
      {"large", 20, 25ull << 20, "20000000", 0, false, 0, A::Transfer},
      {"huge", 1, 1ull << 30, "", 0, false, 0, A::Nothing},
      {"rtt-default-h1", 2000, 4096, "", 50, false, 0, A::ScheduleBound},
      {"rtt-default-h2", 2000, 4096, "", 50, true, 0, A::ScheduleBound},
      {"rtt-fast-h1", 2000, 4096, "", 50, false, 16, A::Curl},
      {"rtt-fast-h2", 2000, 4096, "", 50, true, 16, A::Curl},
      {"large-fast", 20, 25ull << 20, "20000000", 0, false, 16, A::Curl},
      {"large-unthrottled", 20, 25ull << 20, "", 0, false, 16, A::CurlSynced},
      {"entries-2k", 2000, 64, "", 0, false, 16, A::Memory},
      {"entries-100k", 100000, 64, "", 0, false, 16, A::Memory},
      {"update-100k", 100000, 64, "", 0, false, 16, A::Memory, 99000},
  };
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  int failures = 0;
  for (const auto& name : wanted) {
    if (name == "cut-resume") {
      failures += runCutResume(self);
      continue;
    }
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
  for (const auto& work : leftWork()) {
    std::error_code ec;
    fs::remove_all(work, ec);
  }
  return failures ? 1 : 0;
}
