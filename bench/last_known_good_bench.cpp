// What keeping the last-known-good set costs beside the update it protects: on the real file
// system, an old release of N files is replaced by a new one through the launcher's store
// (temp file, fsync, rename) while the set keeps the old files, then the set is dropped (the
// release was ready) or rolled back. Bytes are the process's own write() bytes (/proc/self/io
// "wchar") during each step; with links the set writes only its journal and markers. The same
// run with links made impossible shows the copy fallback beside it.
//
//   ./build/bench/bench_last_known_good [FILES [MIB_PER_FILE]]     default: 50 files of 1 MiB

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "launcher/launch/release/last_known_good.h"
#include "launcher/platform/desktop/desktop_files.h"
#include "launcher/platform/fake/memory_preferences.h"

namespace launch = launcher::launch;
namespace platform = launcher::platform;

namespace {

uint64_t writtenBytes() {
  std::ifstream io("/proc/self/io");
  std::string key;
  uint64_t value = 0;
  while (io >> key >> value)
    if (key == "wchar:") return value;
  return 0;
}

double seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// A file system without hard links (a FAT memory card), for the copy fallback.
class NoLinkFiles final : public platform::DesktopFiles {
 public:
  using DesktopFiles::DesktopFiles;
  LinkResult linkFile(const std::string&, const std::string&) override { return LinkResult::Unsupported; }
};

struct Step {
  double seconds = 0;
  uint64_t bytes = 0;
};

template <class Fn>
Step measure(Fn fn) {
  const uint64_t bytes = writtenBytes();
  const double start = seconds();
  fn();
  return {seconds() - start, writtenBytes() - bytes};
}

struct Round {
  Step keep, update, drop, rollBack;
};

Round run(platform::DesktopFiles& files, const std::string& download, int count, size_t size, bool rollBack) {
  std::mt19937 rng(7);
  const auto content = [&](char tag) {
    std::string s(size, tag);
    for (size_t i = 0; i < s.size(); i += 64) s[i] = static_cast<char>(rng());
    return s;
  };
  std::vector<std::string> paths;
  for (int i = 0; i < count; ++i) {
    paths.push_back("data/f" + std::to_string(i) + ".bin");
    files.replaceFileAtomically(download + paths.back(), content('o'));
  }
  files.replaceFileAtomically(download + "md5.txt", std::string(count * 60, 'm'));
  std::vector<std::string> next;
  for (int i = 0; i < count; ++i) next.push_back(content('n'));

  platform::MemoryPreferences prefs(std::map<std::string, std::string>{{"resversion", "1.0.5_1.0.0.1"}});
  platform::NullTrace trace;
  launch::LastKnownGood set(files, prefs, trace, download);
  Round r;
  r.keep = measure([&] {
    set.open("1.0.5_1.0.0.1", "1.0.5_1.0.0.2");
    for (const auto& p : paths) set.keep(p);
  });
  r.update = measure([&] {
    for (int i = 0; i < count; ++i) files.replaceFileAtomically(download + paths[i], next[i]);
  });
  set.beginTrial();
  if (rollBack) {
    r.rollBack = measure([&] { set.rollBack(); });
  } else {
    r.drop = measure([&] { set.drop(); });
  }
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 50;
  const size_t size = (argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1) << 20;
  const char* tmp = getenv("TMPDIR");
  std::string root = std::string(tmp && *tmp ? tmp : "/tmp") + "/lkg-bench-XXXXXX";
  if (!mkdtemp(root.data())) return 1;
  root += "/";
  const double replaced = static_cast<double>(count) * static_cast<double>(size);
  std::printf("%d files of %.1f MiB replaced (%.1f MB), folder %s\n", count, size / 1048576.0, replaced / 1e6,
              root.c_str());
  std::printf("%-26s %10s %12s %10s %12s %10s %10s\n", "", "keep s", "keep bytes", "% replaced", "update s",
              "drop s", "rollback s");
  int case_ = 0;
  for (bool links : {true, false}) {
    for (bool rollBack : {false, true}) {
      const std::string writable = root + "w" + std::to_string(case_++) + "/";
      ::mkdir(writable.c_str(), 0755);
      const std::string download = writable + "dl/";
      ::mkdir(download.c_str(), 0755);
      ::mkdir((download + "data").c_str(), 0755);
      std::unique_ptr<platform::DesktopFiles> files = links
                                                          ? std::make_unique<platform::DesktopFiles>(root, writable)
                                                          : std::make_unique<NoLinkFiles>(root, writable);
      const Round r = run(*files, download, count, size, rollBack);
      const std::string name = std::string(links ? "links" : "copies (no links)") + (rollBack ? ", rollback" : ", ready");
      std::printf("%-26s %10.4f %12llu %9.4f%% %12.4f %10.4f %10.4f\n", name.c_str(), r.keep.seconds,
                  static_cast<unsigned long long>(r.keep.bytes), 100.0 * static_cast<double>(r.keep.bytes) / replaced,
                  r.update.seconds, r.drop.seconds, r.rollBack.seconds);
    }
  }
  std::string cleanup = "rm -rf '" + root + "'";
  return std::system(cleanup.c_str()) == 0 ? 0 : 1;
}
