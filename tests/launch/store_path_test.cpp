// The road of a fetched file's bytes to the disk, against the fault Files: a full disk mid-append,
// a refused append (a planted link), a short write, an empty or short body for a file with a
// size, and a power cut that drops what was not synced, followed by the next launch.
#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>

#include "launcher/formats/delta_index.h"
#include "launcher/formats/signed_envelope.h"
#include "launcher/launch/run/manifest.h"
#include "launcher/launch/run/updater.h"
#include "launcher/platform/digest.h"
#include "launcher/platform/fake/fake_patcher.h"
#include "launcher/platform/fake/memory_files.h"
#include "launcher/platform/temp_name.h"
#include "updater_harness.h"

namespace launcher::launch {
namespace {

using platform::FakeHttpReply;
using platform::FakeHttpRule;
using Op = platform::FaultyFiles::Op;
using testing::deflated;
using testing::pattern;
using testing_support::readText;
namespace fs = std::filesystem;

const std::string kManifest = "1.0.0.1/md5zh_TW.zip";

std::string entry(const std::string& path, const std::string& content) {
  return path + "@" + platform::md5Hex(content) + "_" + std::to_string(content.size());
}

// One launch over a World (real files behind the fault wrapper, or memory files below).
template <class World>
struct Launch {
  explicit Launch(World& w) : world(w), hooks(w.loop, w.native), up(w.services, w.store, hooks) {}
  void start(const std::string& manifest) {
    up.update([this](const std::string& state, const platform::Value& value) {
      states.push_back(state);
      up.recordState(state, value);
    });
    ASSERT_TRUE(world.http.deliverCompleted(*world.http.findLast(kManifest), 200, deflated(manifest)));
  }
  void runFor(double seconds) { world.runUntil(world.loop.now() + seconds); }
  bool succeeded() const { return !states.empty() && states.back() == "success"; }
  size_t traced(const std::string& event) const {
    size_t n = 0;
    for (const auto& r : world.trace.records) n += r.first == event;
    return n;
  }
  World& world;
  testing::RecordingHooks hooks;
  Updater up;
  std::vector<std::string> states;
};

std::vector<size_t> requestsFor(const platform::FakeHttpClient& http, const std::string& part) {
  std::vector<size_t> out;
  for (size_t i = 0; i < http.records().size(); ++i)
    if (http.records()[i].url.find(part) != std::string::npos) out.push_back(i);
  return out;
}

std::string rangeOf(const platform::FakeHttpClient& http, size_t index) {
  for (const auto& line : http.records()[index].headers)
    if (line.rfind("Range: ", 0) == 0) return line.substr(7);
  return "";
}

// A fault of the store path on a large file (appended to its partial as it arrives) and on a
// small one (to a temp file beside it): the old file stays whole, nothing torn or stray is left,
// a full disk is the disk-full alert and never the network's, and the file is stored whole after.
TEST(StorePathTest, FileFaultsOnTheWayToTheDiskLeaveNothingTornAndTheRunConverges) {
  const std::string big = pattern(2 << 20), small = pattern(3000, 'k');
  struct Case {
    std::string name, path;
    const std::string& content;
    std::function<void(platform::FaultyFiles&)> fault;
    bool diskFull;
    bool resumes;  // the request after the fault asks only for the rest
  };
  const Case cases[] = {
      {"no space mid-append, large", "a/big.bin", big, [](auto& f) { f.setFreeBytes(1 << 20); }, true, true},
      {"no space mid-append, small", "a/s.bin", small, [](auto& f) { f.setFreeBytes(1000); }, true, false},
      {"append refused (a planted link), large", "a/big.bin", big, [](auto& f) { f.failNth(Op::Append, 1); },
       false, false},
      {"append refused (a planted link), small", "a/s.bin", small, [](auto& f) { f.failNth(Op::Append, 1); },
       false, false},
      {"short write, large", "a/big.bin", big, [](auto& f) { f.failNth(Op::AppendWrite, 3); }, false, true},
      {"short write, small", "a/s.bin", small, [](auto& f) { f.failNth(Op::AppendWrite, 1); }, false, false},
      {"failing rename, large", "a/big.bin", big, [](auto& f) { f.failNth(Op::Commit, 1); }, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::World w;
    w.globals.set(Updater::kVerifyMd5Setting, "1");
    w.setResource("1.0.0.1", "http://m1");
    fs::create_directories(w.dl.file("a"));
    testing_support::writeText(w.dl.file(c.path), "old");
    w.http.addRule(FakeHttpRule{c.path, FakeHttpReply::resource(c.content, "\"e\""), 0.05, -1});
    Launch<testing::World> run(w);
    c.fault(w.files);
    run.start(entry(c.path, c.content));
    run.runFor(2.2);
    if (c.diskFull) {
      EXPECT_EQ(readText(w.dl.file(c.path)), "old") << "the old file stays whole";
    }
    ASSERT_EQ(w.native.alerts.size(), c.diskFull ? 1u : 0u);
    EXPECT_EQ(run.traced("disk_full"), c.diskFull ? 1u : 0u);
    w.files.heal();
    if (c.diskFull) {
      EXPECT_EQ(w.native.alerts[0].message, "裝置儲存空間不足,請清理空間後重試。");
      w.native.press(1);
    }
    run.runFor(10);
    ASSERT_TRUE(run.succeeded());
    const auto asked = requestsFor(w.http, c.path);
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(!rangeOf(w.http, asked[1]).empty(), c.resumes) << rangeOf(w.http, asked[1]);
    EXPECT_TRUE(readText(w.dl.file(c.path)) == c.content) << "stored whole";
    std::vector<std::string> left;
    for (auto& e : fs::recursive_directory_iterator(w.dl.path()))
      if (e.is_regular_file()) left.push_back(fs::relative(e.path(), w.dl.path()).string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{c.path})) << "no temp file nor partial left";
  }
}

// The length check judges the bytes stored: an empty and a short body for a file whose entry
// names a size are not stored (and not counted), the right one is.
TEST(StorePathTest, AnEmptyOrShortBodyForAFileWithASizeIsNotStored) {
  const std::string content = pattern(50000);
  for (const std::string& wrong : {std::string(), std::string("<html>portal</html>")}) {
    SCOPED_TRACE(wrong.size());
    testing::World w;
    w.setResource("1.0.0.1", "http://m1");
    w.http.addRule(FakeHttpRule{"img/b.png", FakeHttpReply::completed(200, wrong), 0.05, 1});
    w.http.addRule(FakeHttpRule{"img/b.png", FakeHttpReply::completed(200, content), 0.05, -1});
    w.http.addRule(FakeHttpRule{"empty.png", FakeHttpReply::completed(200, ""), 0.05, -1});
    Launch<testing::World> run(w);
    run.start("img/b.png@m_50000\rempty.png@m_0");
    run.runFor(8);
    EXPECT_EQ(run.traced("bad_size"), 1u);
    EXPECT_EQ(requestsFor(w.http, "img/b.png").size(), 2u) << "the wrong body was not stored, so fetched again";
    ASSERT_TRUE(run.succeeded());
    EXPECT_EQ(readText(w.dl.file("img/b.png")), content);
    EXPECT_EQ(readText(w.dl.file("empty.png")), "") << "an entry of size 0 stores an empty file";
    EXPECT_EQ(run.up.progress().storedBytes, 50000);
  }
}

// A kept partial whose folder is replaced by a link before the next launch: that launch writes
// nothing where the link points, and stores nothing through it.
TEST(StorePathTest, AFolderReplacedByALinkIsNeverWrittenThrough) {
  const std::string big = pattern(2 << 20);
  testing::World w;
  w.setResource("1.0.0.1", "http://m1");
  w.http.addRule(FakeHttpRule{"a/big.bin", FakeHttpReply::resource(big, "\"e\"", 1 << 20), 0.05, 1});
  {
    Launch<testing::World> first(w);
    first.start("a/big.bin@m_" + std::to_string(big.size()));
    first.runFor(2.2);
  }
  ASSERT_TRUE(fs::exists(platform::resumePathBeside(w.dl.file("a/big.bin")))) << "the cut left a partial";
  testing_support::TempDir elsewhere;
  fs::rename(w.dl.file("a"), elsewhere.file("a"));
  ASSERT_EQ(::symlink(elsewhere.file("a").c_str(), w.dl.file("a").c_str()), 0);
  const auto before = fs::file_size(elsewhere.file("a/.big.bin.resume"));
  w.http.addRule(FakeHttpRule{"a/big.bin", FakeHttpReply::resource(big, "\"e\""), 0.05, 3});
  Launch<testing::World> next(w);
  next.start("a/big.bin@m_" + std::to_string(big.size()));
  next.runFor(8);
  EXPECT_FALSE(fs::exists(elsewhere.file("a/big.bin")));
  EXPECT_EQ(fs::file_size(elsewhere.file("a/.big.bin.resume")), before) << "the partial behind the link untouched";
  EXPECT_FALSE(next.succeeded());
}

// Memory files that model a disk keeping only what was synced.
struct MemoryWorld {
  MemoryWorld()
      : files(memory),
        http(loop),
        services{loop, director, globals, log, files, prefs, native, network, http, sdk, script, video, trace, patcher},
        store(files, "/writable/") {
    globals.set("DOWNLOAD_PATH", "/writable/");
    globals.set("AppVersion", "1.0.5");
    globals.set("APPResVersion", "0.0.0.0");
    globals.set("LOCALETYPE", "zh_TW");
    globals.set(Updater::kVerifyMd5Setting, "1");
    auto table = std::make_shared<platform::Table>();
    auto xarg = std::make_shared<platform::Table>();
    xarg->fields["resversion"] = "1.0.0.1";
    xarg->fields["appversion"] = "1.0.5";
    table->fields["xarg"] = platform::Value(xarg);
    table->array.emplace_back("http://m1");
    globals.set("RESOURCE", platform::Value(table));
    files.addSearchPath("/writable/");
  }
  void runUntil(double t) {
    if (t > loop.now()) loop.advanceBy(t - loop.now());
  }
  engine::ManualClock clock;
  engine::EventLoop loop{clock};
  engine::Director director{loop};
  platform::Globals globals;
  platform::Log log;
  platform::MemoryFiles memory{"/app/", "/writable/"};
  platform::FaultyFiles files;
  platform::MemoryPreferences prefs;
  platform::FakeNative native;
  platform::FakeNetwork network;
  platform::FakeHttpClient http;
  platform::FakeSdkBridge sdk;
  testing::NullScriptRuntime script;
  platform::FakeVideoService video;
  testing::RecordingTrace trace;
  platform::FakePatcher patcher;
  Services services;
  FileStore store;
};

// A power cut after some files were stored: the index names only files whose bytes were synced
// before it was written, the torn ones are fetched again by the next launch, which converges.
TEST(StorePathTest, APowerCutLosesOnlyWhatNoIndexNamesAndTheNextLaunchConverges) {
  const std::string a = pattern(500, 'a'), b = pattern(600, 'b'), c = pattern(700, 'c'), d = pattern(800, 'd');
  const std::string manifest =
      entry("a.bin", a) + "\r" + entry("b.bin", b) + "\r" + entry("c.bin", c) + "\r" + entry("d.bin", d);
  MemoryWorld w;
  w.http.addRule(FakeHttpRule{"a.bin", FakeHttpReply::completed(200, a), 0.05, 1});
  w.http.addRule(FakeHttpRule{"b.bin", FakeHttpReply::completed(200, b), 0.05, 1});
  // c fails once, which writes the index of what was stored; d is stored after that index.
  w.http.addRule(FakeHttpRule{"c.bin", FakeHttpReply::failed(platform::kFakeCutTransfer), 0.3, 1});
  w.http.addRule(FakeHttpRule{"d.bin", FakeHttpReply::completed(200, d), 1.0, 1});
  w.http.addRule(FakeHttpRule{"", FakeHttpReply::never(), 0.05, -1});
  {
    Launch<MemoryWorld> first(w);
    first.start(manifest);
    first.runFor(3.5);
    ASSERT_EQ(w.memory.content("/writable/d.bin"), d) << "stored, not yet named by an index";
    w.memory.powerCut();
  }
  const Md5Map index = readLocalMd5File(w.store);
  EXPECT_EQ(index.size(), 2u);
  for (const auto& [path, value] : index) {
    SCOPED_TRACE(path);
    const auto content = w.memory.content("/writable/" + path);
    ASSERT_TRUE(content.has_value());
    EXPECT_EQ(platform::md5Hex(*content) + value.substr(value.find('_')), value) << "named, so whole";
  }
  EXPECT_EQ(index.count("d.bin"), 0u);
  EXPECT_NE(w.memory.content("/writable/d.bin"), d) << "the cut tore what was never synced";

  w.http.clearRules();
  for (const auto& [name, content] : {std::pair{"a.bin", a}, {"b.bin", b}, {"c.bin", c}, {"d.bin", d}})
    w.http.addRule(FakeHttpRule{name, FakeHttpReply::completed(200, content), 0.05, -1});
  Launch<MemoryWorld> next(w);
  next.start(manifest);
  next.runFor(5);
  ASSERT_TRUE(next.succeeded());
  next.up.updateFinalResInfo();
  EXPECT_EQ(requestsFor(w.http, "a.bin").size(), 1u) << "named by the index: not fetched again";
  EXPECT_EQ(w.memory.content("/writable/c.bin"), c);
  EXPECT_EQ(w.memory.content("/writable/d.bin"), d);
  EXPECT_EQ(readLocalMd5File(w.store).size(), 4u);
  w.memory.powerCut();
  EXPECT_EQ(w.memory.content("/writable/d.bin"), d) << "the final index came after the syncs";
}

// The syncs fail (an I/O error on the way to the disk) at a given index write and every one
// after it: no index written from then on names a file, the files stored since are torn by a
// power cut, and the next launch, on a disk that syncs again, fetches exactly those and converges.
TEST(StorePathTest, AFailedSyncKeepsItsFilesOutOfTheIndexAndTheNextLaunchConverges) {
  const int kFiles = 230;  // index writes after 101 and 202 stored files, and at the end
  std::string manifest;
  std::vector<std::pair<std::string, std::string>> files;
  for (int i = 0; i < kFiles; ++i) {
    files.emplace_back("set" + std::to_string(i % 7) + "/f" + std::to_string(i) + ".bin",
                       pattern(300 + static_cast<size_t>(i), static_cast<char>('a' + i % 26)));
    manifest += (i ? "\r" : "") + entry(files.back().first, files.back().second);
  }
  struct Case {
    int failingFlush;    // the first flushStored that fails, counted from the run's start
    size_t namedBefore;  // entries the index holds after the power cut
  };
  for (const Case c : {Case{1, 0}, Case{2, 101}, Case{3, 202}}) {
    SCOPED_TRACE("the syncs fail from flush " + std::to_string(c.failingFlush));
    MemoryWorld w;
    for (const auto& [name, content] : files)
      w.http.addRule(FakeHttpRule{name, FakeHttpReply::completed(200, content), 0.01, -1});
    {
      Launch<MemoryWorld> first(w);
      w.files.failFrom(platform::FaultyFiles::Op::Flush, c.failingFlush);
      first.start(manifest);
      first.runFor(30);
      first.up.updateFinalResInfo();
      w.memory.powerCut();
    }
    w.files.heal();
    const Md5Map index = readLocalMd5File(w.store);
    EXPECT_EQ(index.size(), c.namedBefore);
    for (const auto& [path, value] : index) {
      const auto content = w.memory.content("/writable/" + path);
      ASSERT_TRUE(content.has_value()) << path;
      EXPECT_EQ(platform::md5Hex(*content) + value.substr(value.find('_')), value) << path << ": named, so whole";
    }
    const size_t before = w.http.records().size();
    Launch<MemoryWorld> next(w);
    next.start(manifest);
    next.runFor(30);
    ASSERT_TRUE(next.succeeded());
    next.up.updateFinalResInfo();
    size_t fetchedAgain = 0;
    for (size_t i = before; i < w.http.records().size(); ++i)
      fetchedAgain += w.http.records()[i].url.find(".bin") != std::string::npos ? 1 : 0;
    EXPECT_EQ(fetchedAgain, kFiles - c.namedBefore) << "what no index named, and only that";
    for (const auto& [name, content] : files) EXPECT_EQ(w.memory.content("/writable/" + name), content) << name;
    EXPECT_EQ(readLocalMd5File(w.store).size(), static_cast<size_t>(kFiles));
  }
}

// After a failed sync every later flush fails, so no index names a stored file again in that
// process; a run that replaces a file must still make the index forget it first, or a power cut
// would leave the old entry vouching for a torn new file.
TEST(StorePathTest, ARunAfterAFailedSyncStillForgetsWhatItReplaces) {
  const std::string v1 = pattern(900, 'p'), v2 = pattern(950, 'q'), other = pattern(400, 'r');
  MemoryWorld w;
  w.http.addRule(FakeHttpRule{"a.bin", FakeHttpReply::completed(200, v1), 0.01, 1});
  w.http.addRule(FakeHttpRule{"b.bin", FakeHttpReply::completed(200, other), 0.01, -1});
  {
    Launch<MemoryWorld> first(w);
    first.start(entry("a.bin", v1) + "\r" + entry("b.bin", other));
    first.runFor(5);
    ASSERT_TRUE(first.succeeded());
    first.up.updateFinalResInfo();
  }
  ASSERT_EQ(readLocalMd5File(w.store).count("a.bin"), 1u);
  w.http.addRule(FakeHttpRule{"a.bin", FakeHttpReply::completed(200, v2), 0.01, -1});
  w.http.addRule(FakeHttpRule{".deltas/", FakeHttpReply::completed(404, ""), 0.01, -1});  // no deltas offered
  w.files.failFrom(platform::FaultyFiles::Op::Flush, 1);
  {
    Launch<MemoryWorld> second(w);
    second.start(entry("a.bin", v2) + "\r" + entry("b.bin", other));
    second.runFor(5);
    second.up.updateFinalResInfo();
    ASSERT_EQ(w.memory.content("/writable/a.bin"), v2) << "stored, never named";
    w.memory.powerCut();
  }
  w.files.heal();
  const Md5Map index = readLocalMd5File(w.store);
  EXPECT_EQ(index.count("a.bin"), 0u) << "forgotten before the new file was stored";
  EXPECT_EQ(index.count("b.bin"), 1u) << "unchanged, still named";
  Launch<MemoryWorld> next(w);
  next.start(entry("a.bin", v2) + "\r" + entry("b.bin", other));
  next.runFor(5);
  ASSERT_TRUE(next.succeeded());
  next.up.updateFinalResInfo();
  EXPECT_EQ(w.memory.content("/writable/a.bin"), v2);
  EXPECT_EQ(readLocalMd5File(w.store).size(), 2u);
}

// A full disk can refuse the index that forgets the files a run replaces; the old index must then
// not stay, or after a power cut its entry would vouch for the torn new file.
TEST(StorePathTest, AnIndexThatCannotForgetIsRemovedBeforeAnythingIsReplaced) {
  const std::string v1 = pattern(900, 'p'), v2 = pattern(950, 'q'), other = pattern(400, 'r');
  MemoryWorld w;
  w.http.addRule(FakeHttpRule{"a.bin", FakeHttpReply::completed(200, v1), 0.01, 1});
  w.http.addRule(FakeHttpRule{"b.bin", FakeHttpReply::completed(200, other), 0.01, -1});
  {
    Launch<MemoryWorld> first(w);
    first.start(entry("a.bin", v1) + "\r" + entry("b.bin", other));
    first.runFor(5);
    ASSERT_TRUE(first.succeeded());
    first.up.updateFinalResInfo();
  }
  w.http.addRule(FakeHttpRule{"a.bin", FakeHttpReply::completed(200, v2), 0.01, -1});
  w.http.addRule(FakeHttpRule{".deltas/", FakeHttpReply::completed(404, ""), 0.01, -1});
  w.files.failNth(platform::FaultyFiles::Op::Replace, 1);  // the forgetting index
  w.files.failFrom(platform::FaultyFiles::Op::Flush, 1);   // and no later index names a.bin
  {
    Launch<MemoryWorld> second(w);
    second.start(entry("a.bin", v2) + "\r" + entry("b.bin", other));
    second.runFor(5);
    w.memory.powerCut();
  }
  w.files.heal();
  EXPECT_EQ(readLocalMd5File(w.store).count("a.bin"), 0u) << "no old entry vouches for the torn file";
  Launch<MemoryWorld> next(w);
  next.start(entry("a.bin", v2) + "\r" + entry("b.bin", other));
  next.runFor(5);
  ASSERT_TRUE(next.succeeded());
  next.up.updateFinalResInfo();
  EXPECT_EQ(w.memory.content("/writable/a.bin"), v2);
  EXPECT_EQ(w.memory.content("/writable/b.bin"), other);
  EXPECT_EQ(readLocalMd5File(w.store).size(), 2u);
}

// A file rebuilt from a delta takes a whole body's road to its name: appended once beside it and
// renamed, its sync left to the writer before the next index, never a replace synced on the loop.
TEST(StorePathTest, AFileRebuiltFromADeltaIsCommittedLikeAWholeBody) {
  const std::string v1 = pattern(3000, 'p'), v2 = v1 + "edit";
  const std::string delta = platform::FakePatcher::fakeDelta(v1, v2);
  MemoryWorld w;
  w.http.addRule(FakeHttpRule{"1/a.bin", FakeHttpReply::completed(200, v1), 0.01, 1});
  {
    Launch<MemoryWorld> first(w);
    first.start(entry("a.bin", v1));
    first.runFor(5);
    ASSERT_TRUE(first.succeeded());
    first.up.updateFinalResInfo();
  }
  const formats::DeltaOffer offer{"a.bin", platform::md5Hex(v1), platform::md5Hex(v2), delta.size(), v2.size(),
                                  formats::sha256Hex(delta)};
  w.http.addRule(FakeHttpRule{".index", FakeHttpReply::completed(200, formats::deltaIndexText({offer})), 0.01, -1});
  w.http.addRule(FakeHttpRule{".deltas/", FakeHttpReply::completed(200, delta), 0.01, -1});
  w.globals.get("RESOURCE").asTable()->field("xarg").asTable()->fields["deltas"] = "1.0.0.1";
  const size_t changesBefore = w.files.changes().size();
  Launch<MemoryWorld> second(w);
  second.start(entry("a.bin", v2));
  second.runFor(5);
  ASSERT_TRUE(second.succeeded());
  ASSERT_EQ(second.traced("delta_stored"), 1u);
  EXPECT_EQ(w.memory.content("/writable/a.bin"), v2);
  std::vector<std::string> changes(w.files.changes().begin() + static_cast<long>(changesBefore), w.files.changes().end());
  std::string all;
  for (const auto& c : changes) all += c + "\n";
  EXPECT_NE(std::find(changes.begin(), changes.end(), "commit /writable/a.bin"), changes.end()) << all;
  EXPECT_EQ(std::find(changes.begin(), changes.end(), "replace /writable/a.bin"), changes.end()) << all;
}

}  // namespace
}  // namespace launcher::launch
