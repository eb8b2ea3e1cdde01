// Ways of making many small stored files durable before an index names them, side by side in one
// run on one file system: N files of 4 KiB written to a temp name and renamed into 40 folders, an
// "index point" every 101 files after which every file so far must be on the disk.
//
//   bench_sync_strategies [FILES]     (default 2000; TMPDIR picks the file system)
//
//   none         no sync at all (what curl does; the floor)
//   serial       one fdatasync per file as it comes, from one thread (the writer before batching)
//   pool-K       one fdatasync per file as it comes, from K threads
//   batch-K      writeback started at the rename (sync_file_range), then at the index point the
//                held files and their folders synced all at once from K threads
//   writer       DurabilityWriter as the launcher uses it (batches of 64 from 8 threads)
//   syncfs       writeback started at the rename, one syncfs() per index point (whole file system)
// Wall time of the whole loop and the process's CPU (user + sys) for each.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "launcher/platform/desktop/append_file.h"

namespace platform = launcher::platform;

namespace {

namespace fs = std::filesystem;

double cpuSeconds() {
  rusage r{};
  ::getrusage(RUSAGE_SELF, &r);
  return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
         static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

// A fixed set of threads running sync calls; wait() returns when all handed over are done.
class Pool {
 public:
  explicit Pool(int n) {
    for (int i = 0; i < n; ++i) threads_.emplace_back([this] { run(); });
  }
  ~Pool() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    wake_.notify_all();
    for (auto& t : threads_) t.join();
  }
  void add(std::function<void()> job) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
  }
  void wait() {
    std::unique_lock<std::mutex> lock(mu_);
    idle_.wait(lock, [this] { return jobs_.empty() && busy_ == 0; });
  }

 private:
  void run() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      wake_.wait(lock, [this] { return stop_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      ++busy_;
      lock.unlock();
      job();
      lock.lock();
      --busy_;
      if (jobs_.empty() && busy_ == 0) idle_.notify_all();
    }
  }
  std::mutex mu_;
  std::condition_variable wake_, idle_;
  std::deque<std::function<void()>> jobs_;
  int busy_ = 0;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

struct Strategy {
  std::string name;
  // After a file was renamed into `folder` (the file's descriptor handed over, the folder's
  // lent), and at an index point.
  std::function<void(int file, int folder)> stored;
  std::function<void()> indexPoint;
};

void startWriteback(int fd) {
#ifdef __linux__
  ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
}

void runOne(const fs::path& base, int files, const Strategy& s) {
  const fs::path dir = base / s.name;
  std::vector<int> folders;
  for (int i = 0; i < 40; ++i) {
    fs::create_directories(dir / std::to_string(i));
    folders.push_back(::open((dir / std::to_string(i)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
  const std::string data(4096, 'x');
  const auto start = std::chrono::steady_clock::now();
  const double cpu0 = cpuSeconds();
  for (int i = 0; i < files; ++i) {
    const int folder = folders[static_cast<size_t>(i % 40)];
    const std::string temp = ".f" + std::to_string(i) + ".part", name = "f" + std::to_string(i);
    const int fd = ::openat(folder, temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ::write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size()) ||
        ::renameat(folder, temp.c_str(), folder, name.c_str()) != 0) {
      std::perror("store");
      std::exit(1);
    }
    s.stored(fd, folder);
    if ((i + 1) % 101 == 0 || i + 1 == files) s.indexPoint();
  }
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%-10s %5d files  %.3f s  CPU %.3f s\n", s.name.c_str(), files, wall, cpuSeconds() - cpu0);
  std::fflush(stdout);
  for (int fd : folders) ::close(fd);
  std::error_code ec;
  fs::remove_all(dir, ec);
}

// Held file descriptors and the folders they went to, synced from `pool` at the index point.
struct Held {
  std::mutex mu;
  std::vector<int> files;
  std::set<int> folders;  // lent, not closed
  void hold(int file, int folder) {
    std::lock_guard<std::mutex> lock(mu);
    if (file >= 0) files.push_back(file);
    folders.insert(folder);
  }
  void syncAll(Pool& pool) {
    std::vector<int> f;
    std::set<int> d;
    {
      std::lock_guard<std::mutex> lock(mu);
      f.swap(files);
      d.swap(folders);
    }
    for (int fd : f) pool.add([fd] { ::fdatasync(fd); ::close(fd); });
    for (int fd : d) pool.add([fd] { ::fsync(fd); });
    pool.wait();
  }
};

}  // namespace

int main(int argc, char** argv) {
  const int files = argc > 1 ? std::atoi(argv[1]) : 2000;
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/bench-sync-XXXXXX";
  const fs::path base = ::mkdtemp(tmpl.data());

  runOne(base, files, {"none", [](int f, int) { ::close(f); }, [] {}});
  for (int k : {1, 4, 16}) {
    Pool pool(k);
    Held held;
    runOne(base, files,
           {k == 1 ? std::string("serial") : "pool-" + std::to_string(k),
            [&](int f, int d) {
              pool.add([f] { ::fdatasync(f); ::close(f); });
              held.hold(-1, d);
            },
            [&] {
              pool.wait();
              held.syncAll(pool);
            }});
  }
  for (int k : {8, 16}) {
    Pool pool(k);
    Held held;
    runOne(base, files, {"batch-" + std::to_string(k),
                         [&](int f, int d) {
                           startWriteback(f);
                           held.hold(f, d);
                         },
                         [&] { held.syncAll(pool); }});
  }
  {
    platform::DurabilityWriter writer;
    runOne(base, files, {"writer", [&](int f, int d) { writer.syncLater(f, ::dup(d)); }, [&] { writer.flush(); }});
  }
  {
    Held held;
    runOne(base, files, {"syncfs",
                         [&](int f, int d) {
                           startWriteback(f);
                           held.hold(f, d);
                         },
                         [&] {
                           std::lock_guard<std::mutex> lock(held.mu);
                           if (!held.folders.empty() && ::syncfs(*held.folders.begin()) != 0) std::perror("syncfs");
                           for (int fd : held.files) ::close(fd);
                           held.files.clear();
                           held.folders.clear();
                         }});
  }
  std::error_code ec;
  fs::remove_all(base, ec);
  return 0;
}
