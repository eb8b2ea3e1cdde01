// Manifest parse + difference and the "md5.txt" rewrite, at 10,000 and 100,000 entries, each beside
// a baseline: for the parse, the remote manifest in the standard unordered_map<string_view, size_t>
// instead of the launcher's own table; for the rewrite, an ordered map and text grown without
// reserving, written in place.

#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "launcher/launch/core/text.h"
#include "launcher/launch/run/download_plan.h"
#include "launcher/launch/run/file_store.h"
#include "launcher/launch/run/manifest.h"
#include "launcher/platform/desktop/desktop_files.h"

namespace launch = launcher::launch;
namespace platform = launcher::platform;

namespace {

std::string md5Of(int i, int salt) {
  char buf[33];
  std::snprintf(buf, sizeof buf, "%08x%08x%08x%08x", i * 2654435761u, salt, i ^ 0x5a5a5a5a, i + salt);
  return buf;
}

// A remote manifest of `n` entries, and the local one of the previous version: one entry in ten
// changed, one in twenty missing.
struct Manifests {
  std::string remote, local;
};

Manifests makeManifests(int n) {
  Manifests m;
  for (int i = 0; i < n; ++i) {
    char path[96];
    std::snprintf(path, sizeof path, "res/ui/set%03d/picture_%06d.png", i % 500, i);
    std::string size = std::to_string(1000 + (i * 37) % 200000);
    if (i) m.remote += '\r';
    m.remote += std::string(path) + "@" + md5Of(i, 1) + "_" + size;
    if (i % 20 == 0) continue;
    if (!m.local.empty()) m.local += '\r';
    m.local += std::string(path) + "@" + md5Of(i, i % 10 == 0 ? 2 : 1) + "_" + size;
  }
  return m;
}

// The straightforward form: split into copied pieces, an ordered map, a copied size piece.
using NaiveMap = std::map<std::string, std::string>;

NaiveMap naiveParse(const std::string& text) {
  NaiveMap map;
  const std::vector<std::string> pieces = *launch::split(text, "\r");
  for (const std::string& piece : pieces) {
    if (piece.empty()) continue;
    const std::vector<std::string> parts = *launch::split(piece, "@");
    if (parts.size() < 2) continue;
    map[parts[0]] = parts[1];
  }
  return map;
}

// What a reviewer would write in place of the launcher's own table: the entries in order, found
// through the standard hash map from path to their index.
struct StdView {
  std::vector<std::pair<std::string_view, std::string_view>> entries;
  std::unordered_map<std::string_view, size_t> index;
};

StdView stdParse(std::string_view text) {
  StdView view;
  const size_t expected = text.size() / 40 + 1;
  view.entries.reserve(expected);
  view.index.reserve(expected);
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t end = text.find('\r', pos);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view piece = text.substr(pos, end - pos);
    pos = end + 1;
    if (piece.empty() || piece.find('@') == std::string_view::npos) continue;
    const launch::EntryParts parts = launch::cutEntry(piece);
    auto [it, inserted] = view.index.try_emplace(parts.path, view.entries.size());
    if (inserted) {
      view.entries.emplace_back(parts.path, parts.value);
    } else {
      view.entries[it->second].second = parts.value;
    }
  }
  return view;
}

launch::Difference stdDifference(const StdView& remote, const launch::Md5Map& local) {
  launch::Difference diff;
  diff.entries.reserve(remote.entries.size());
  for (const auto& [path, value] : remote.entries) {
    auto it = local.find(path);
    if (it != local.end() && !it->second.empty() && it->second == value) continue;
    diff.entries.push_back(launch::ManifestEntry::of(path, value));
    diff.totalSize += diff.entries.back().size;
  }
  return diff;
}

void BM_ParseAndDiff(benchmark::State& state) {
  Manifests m = makeManifests(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    launch::Md5View remote = launch::parseManifestView(m.remote);
    launch::Md5Map local = launch::parseManifest(m.local);
    launch::Difference diff = launch::differingEntries(remote, local);
    benchmark::DoNotOptimize(diff.totalSize);
  }
  state.SetComplexityN(state.range(0));
}

void BM_ParseAndDiffBaseline(benchmark::State& state) {
  Manifests m = makeManifests(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    StdView remote = stdParse(m.remote);
    launch::Md5Map local = launch::parseManifest(m.local);
    launch::Difference diff = stdDifference(remote, local);
    benchmark::DoNotOptimize(diff.totalSize);
  }
  state.SetComplexityN(state.range(0));
}

// The remote side alone, where the two tables differ.
void BM_ParseRemote(benchmark::State& state) {
  Manifests m = makeManifests(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(launch::parseManifestView(m.remote).size());
  state.SetComplexityN(state.range(0));
}

void BM_ParseRemoteBaseline(benchmark::State& state) {
  Manifests m = makeManifests(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(stdParse(m.remote).entries.size());
  state.SetComplexityN(state.range(0));
}

struct Folder {
  Folder() {
    char tmpl[] = "/tmp/bench-md5-XXXXXX";
    path = std::string(::mkdtemp(tmpl)) + "/";
  }
  ~Folder() {
    std::remove((path + "md5.txt").c_str());
    ::rmdir(path.c_str());
  }
  std::string path;
};

void BM_RewriteMd5Txt(benchmark::State& state) {
  Folder folder;
  platform::DesktopFiles files(folder.path, folder.path);
  platform::Globals globals;
  globals.set("DOWNLOAD_PATH", folder.path);
  launch::FileStore store(files, folder.path);
  launch::Md5Map index = launch::parseManifest(makeManifests(static_cast<int>(state.range(0))).remote);
  for (auto _ : state) {
    if (!launch::writeLocalMd5File(store, index)) state.SkipWithError("write failed");
  }
  state.SetComplexityN(state.range(0));
}

// Text grown piece by piece, written in place: no sync, not atomic.
void BM_RewriteMd5TxtBaseline(benchmark::State& state) {
  Folder folder;
  NaiveMap index = naiveParse(makeManifests(static_cast<int>(state.range(0))).remote);
  for (auto _ : state) {
    std::string text;
    for (const auto& [path, value] : index) {
      if (!text.empty()) text += "\r";
      text += path + "@" + value;
    }
    std::ofstream(folder.path + "md5.txt", std::ios::binary) << text;
  }
  state.SetComplexityN(state.range(0));
}

// Parse + diff without the file system: just the rewrite's text, to separate it from the sync.
void BM_JoinManifest(benchmark::State& state) {
  launch::Md5Map index = launch::parseManifest(makeManifests(static_cast<int>(state.range(0))).remote);
  for (auto _ : state) benchmark::DoNotOptimize(launch::joinManifest(index));
  state.SetComplexityN(state.range(0));
}

// The index cost of a whole run, per stored file: a run that stores one entry in ten of an index
// of N entries, with "md5.txt" written at every 101st stored file as the plan says, through the
// run's writer (the first write whole, later ones appended, compacted at the end; every write
// after the stored files' flush). Baseline: the same schedule with each write a whole crash-safe
// rewrite.
void runIndexWrites(benchmark::State& state, bool wholeEveryTime) {
  Folder folder;
  platform::DesktopFiles files(folder.path, folder.path);
  launch::FileStore store(files, folder.path);
  const int n = static_cast<int>(state.range(0));
  const launch::Md5Map local = launch::parseManifest(makeManifests(n).local);
  std::vector<launch::ManifestEntry> stored;
  for (int i = 0; i < n / 10; ++i)
    stored.push_back(launch::ManifestEntry::of("new/" + std::to_string(i) + ".png", md5Of(i, 9) + "_100"));
  int64_t writes = 0;
  int64_t wholeWrites = 0;
  double indexBytes = 0;
  const std::string path = folder.path + "md5.txt";
  const auto sizeNow = [&] {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<double>(st.st_size) : 0.0;
  };
  for (auto _ : state) {
    state.PauseTiming();
    launch::Difference diff;
    for (const auto& entry : stored) diff.entries.push_back(entry);
    launch::DownloadPlan plan(std::move(diff), local, 1000);
    launch::LocalIndexWriter writer(store);
    bool first = true;
    state.ResumeTiming();
    for (const auto& entry : stored) {
      if (!plan.stored(entry, 1)) continue;
      const bool whole = wholeEveryTime || first;
      first = false;
      const double before = whole ? 0 : sizeNow();
      const bool ok = wholeEveryTime ? launch::writeLocalMd5File(store, plan.index())
                                     : writer.write(plan.index(), plan.unsavedPaths());
      if (!ok) state.SkipWithError("write failed");
      indexBytes += sizeNow() - before;
      plan.indexWritten();
      ++writes;
      wholeWrites += whole;
    }
    const bool ok = wholeEveryTime ? launch::writeLocalMd5File(store, plan.index()) : writer.compact(plan.index());
    if (!ok) state.SkipWithError("write failed");
    indexBytes += sizeNow();
    ++writes;
    ++wholeWrites;
  }
  const double storedFiles = static_cast<double>(state.iterations()) * static_cast<double>(stored.size());
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(stored.size()));
  state.counters["writes"] = benchmark::Counter(static_cast<double>(writes), benchmark::Counter::kAvgIterations);
  state.counters["whole"] = benchmark::Counter(static_cast<double>(wholeWrites), benchmark::Counter::kAvgIterations);
  state.counters["index_bytes_per_file"] = indexBytes / storedFiles;
  state.SetComplexityN(state.range(0));
}
void BM_RunIndexWrites(benchmark::State& state) { runIndexWrites(state, false); }
void BM_RunIndexWritesBaseline(benchmark::State& state) { runIndexWrites(state, true); }

}  // namespace

BENCHMARK(BM_RunIndexWrites)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);
BENCHMARK(BM_RunIndexWritesBaseline)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);
BENCHMARK(BM_ParseAndDiff)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);
BENCHMARK(BM_ParseAndDiffBaseline)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);
BENCHMARK(BM_ParseRemote)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);
BENCHMARK(BM_ParseRemoteBaseline)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);
BENCHMARK(BM_RewriteMd5Txt)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);
BENCHMARK(BM_RewriteMd5TxtBaseline)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);
BENCHMARK(BM_JoinManifest)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);

BENCHMARK_MAIN();
