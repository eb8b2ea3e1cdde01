// The local index over a whole run: its rewrites cost in proportion to the run, and what a run
// stored is in "md5.txt" before any alert lets the player end the process.

#include <gtest/gtest.h>

#include <string>

#include "launcher/launch/run/manifest.h"
#include "launcher/launch/run/updater.h"
#include "launcher/platform/fake/faulty_files.h"
#include "support/compression.h"
#include "support/test_services.h"

namespace launcher::launch {
namespace {

using platform::FakeHttpReply;
using platform::FakeHttpRule;

const std::string kDownload = "/writable/dl/";
const std::string kIndex = kDownload + "md5.txt";

// An updater over in-memory files, the writes of the index counted by a wrapper.
struct IndexRun {
  IndexRun() : counted(test.files) {
    test.useFiles(counted);
    test.files.createDirectory(kDownload);
    test.globals.set("DOWNLOAD_PATH", kDownload);
    test.globals.set("AppVersion", "1.0.5");
    test.globals.set("LOCALETYPE", "zh_TW");
    auto resource = std::make_shared<platform::Table>();
    auto xarg = std::make_shared<platform::Table>();
    xarg->fields["resversion"] = "1.0.0.1";
    resource->fields["xarg"] = platform::Value(xarg);
    resource->array.emplace_back("http://m1");
    test.globals.set("RESOURCE", platform::Value(resource));
  }

  void start(const std::string& manifest) {
    up.update([this](const std::string& state, const platform::Value&) { last = state; });
    ASSERT_TRUE(test.http.deliverCompleted(0, 200, testing_support::compressedStream(manifest, 15)));
  }
  int indexChanges(const std::string& op) const {
    int n = 0;
    for (const auto& change : counted.changes()) n += change == op + " " + kIndex;
    return n;
  }
  int indexRewrites() const { return indexChanges("replace"); }
  int indexWrites() const { return indexChanges("replace") + indexChanges("append"); }
  size_t indexEntries() const {
    auto text = test.files.readFile(kIndex);
    return text ? parseManifest(*text).size() : 0;
  }
  // Entries of "md5.txt" on disk whose path starts with `prefix`.
  size_t indexed(const std::string& prefix) const {
    auto text = test.files.readFile(kIndex);
    size_t n = 0;
    if (text)
      for (const auto& [path, value] : parseManifest(*text)) n += path.rfind(prefix, 0) == 0;
    return n;
  }

  testing_support::TestServices test;
  platform::FaultyFiles counted;
  Services services = test.services();
  FileStore store{counted, kDownload};
  LoopUpdaterHooks hooks{services};
  Updater up{services, store, hooks};
  std::string last;
};

TEST(LocalIndexTest, TheIndexRewritesOfARunCostInProportionToTheRunNotToTheIndexTimesTheFiles) {
  struct Case {
    int local;   // entries the device holds and the mirror still lists
    int stored;  // entries that differ, each stored once
  };
  const Case cases[] = {{0, 1600}, {20000, 1600}, {60000, 1600}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.local) + " held, " + std::to_string(c.stored) + " stored");
    IndexRun run;
    std::string local, remote;
    for (int i = 0; i < c.local; ++i) local += (i ? "\r" : "") + ("old/" + std::to_string(i) + ".png@o_1");
    remote = local;
    for (int i = 0; i < c.stored; ++i) remote += (remote.empty() ? "" : "\r") + ("new/" + std::to_string(i) + ".png@m_1");
    ASSERT_TRUE(run.test.files.writeFile(kIndex, local, "wb"));
    run.start(remote);
    run.test.http.addRule(FakeHttpRule{"", FakeHttpReply::completed(200, "x"), 0.05, -1});
    run.test.loop.advanceBy(600);
    ASSERT_EQ(run.last, "success");
    run.up.updateFinalResInfo();
    const size_t entries = static_cast<size_t>(c.local + c.stored);
    ASSERT_EQ(run.indexEntries(), entries);
    // The index is written at every 101st stored file and at the end, whatever its size; only
    // the first write of the run and the compaction at its end write it whole, the others add
    // the entries stored since, so a run's index bytes are linear in what it stores.
    EXPECT_EQ(run.indexWrites(), c.stored / (DownloadPlan::kSaveEvery + 1) + 1);
    EXPECT_EQ(run.indexRewrites(), 2) << run.indexWrites() << " writes";
  }
}

std::string heldEntries(int n) {
  std::string text;
  for (int i = 0; i < n; ++i) text += (i ? "\r" : "") + ("old/" + std::to_string(i) + ".png@o_1");
  return text;
}

// What a kill leaves in "md5.txt" is what the schedule wrote: at the 101st stored file and after a
// failure notification that follows a store, whatever the size of the index.
TEST(LocalIndexTest, TheIndexIsWrittenOnTheSameScheduleForEveryIndexSize) {
  for (const int held : {0, 2000, 60000}) {
    {
      SCOPED_TRACE(std::to_string(held) + " held, killed after 116 of 240 stored");
      IndexRun run;
      ASSERT_TRUE(run.test.files.writeFile(kIndex, heldEntries(held), "wb"));
      std::string remote = heldEntries(held);
      for (int i = 0; i < 240; ++i) remote += (remote.empty() ? "" : "\r") + ("new/" + std::to_string(i) + ".png@m_1");
      run.start(remote);
      run.test.http.addRule(FakeHttpRule{"new/", FakeHttpReply::completed(200, "x"), 0.05, -1});
      for (int step = 0; step < 20000 && run.up.progress().finished < 116; ++step) run.test.loop.advanceBy(0.005);
      ASSERT_GE(run.up.progress().finished, 116);
      ASSERT_LT(run.up.progress().finished, 202);
      EXPECT_EQ(run.indexed("new/"), 101u);
      EXPECT_EQ(run.indexed("old/"), static_cast<size_t>(held));
    }
    {
      SCOPED_TRACE(std::to_string(held) + " held, a failure notification after two stores");
      IndexRun run;
      ASSERT_TRUE(run.test.files.writeFile(kIndex, heldEntries(held), "wb"));
      run.start(heldEntries(held) + (held ? "\r" : "") + "new/0.png@m_1\rnew/1.png@m_1\rnew/2.png@m_1\rcut.png@m_1");
      run.test.loop.advanceBy(3);
      ASSERT_TRUE(run.test.http.deliverCompleted(*run.test.http.findLast("new/0.png"), 200, "x"));
      ASSERT_TRUE(run.test.http.deliverCompleted(*run.test.http.findLast("new/1.png"), 200, "x"));
      ASSERT_TRUE(run.test.http.deliverFailed(*run.test.http.findLast("cut.png"), 7));
      EXPECT_EQ(run.indexed("new/"), 0u) << "the failure's write comes with the worker's next step";
      run.test.loop.advanceBy(1.0 / 60 + 1e-6);
      EXPECT_EQ(run.indexed("new/"), 2u);
      EXPECT_EQ(run.indexed("old/"), static_cast<size_t>(held));
    }
  }
}

TEST(LocalIndexTest, WhatARunStoredIsInTheIndexBeforeTheDownloadErrorAlertShows) {
  IndexRun run;
  std::string manifest;
  for (int i = 0; i < 50; ++i) manifest += "good/" + std::to_string(i) + ".png@m_1\r";
  for (int i = 0; i < 5; ++i) manifest += "bad/" + std::to_string(i) + ".png@m_1\r";
  run.start(manifest);
  run.test.http.addRule(FakeHttpRule{"good/", FakeHttpReply::completed(200, "x"), 0.05, -1});
  run.test.http.addRule(FakeHttpRule{"bad/", FakeHttpReply::completed(304, ""), 0.05, -1});
  int storedAtAlert = -1;
  for (int step = 0; step < 6000 && run.test.native.alerts.empty(); ++step) {
    run.test.loop.advanceBy(0.005);
    if (!run.test.native.alerts.empty()) storedAtAlert = run.up.progress().finished;
  }
  ASSERT_EQ(run.test.native.alerts.size(), 1u);
  EXPECT_EQ(run.test.native.alerts[0].message, "資源下載錯誤,請檢查您的網路。");
  ASSERT_GT(storedAtAlert, 0);
  EXPECT_EQ(run.indexEntries(), static_cast<size_t>(storedAtAlert)) << "before 退出 can be pressed";
  ASSERT_TRUE(run.test.native.press(2));
  EXPECT_EQ(run.test.native.endProcessCalls, 1);
}

}  // namespace
}  // namespace launcher::launch
