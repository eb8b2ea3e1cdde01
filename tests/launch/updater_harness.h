#pragma once
// A whole set of launch services on the manual clock for tests of the updater and the version
// gate: scripted HTTP, real files in temp folders behind a fault-injecting wrapper, in-memory
// preferences, recorded native calls.


#include <string>
#include <vector>

#include "launcher/engine/director.h"
#include "launcher/engine/event_loop.h"
#include "launcher/launch/core/services.h"
#include "launcher/launch/run/file_store.h"
#include "launcher/launch/run/updater.h"
#include "launcher/platform/desktop/desktop_files.h"
#include "launcher/platform/fake/fake_http.h"
#include "launcher/platform/fake/fake_native.h"
#include "launcher/platform/fake/fake_patcher.h"
#include "launcher/platform/fake/fake_sdk.h"
#include "launcher/platform/fake/fake_video.h"
#include "launcher/platform/fake/faulty_files.h"
#include "launcher/platform/fake/memory_preferences.h"
#include "launcher/platform/fake/null_script_runtime.h"
#include "support/compression.h"
#include "support/temp_dir.h"

namespace launcher::launch::testing {

using platform::NullScriptRuntime;

class RecordingTrace final : public platform::Trace {
 public:
  void record(const std::string& event, const Fields& fields) override { records.push_back({event, fields}); }
  std::vector<std::pair<std::string, Fields>> records;
};

// `size` bytes of a repeating pattern that starts at `seed`: file contents whose bytes differ
// from one offset to the next, so a misplaced or mixed piece changes their md5.
inline std::string pattern(size_t size, char seed = 'a') {
  std::string out(size, ' ');
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>(seed + i % 23);
  return out;
}

// One zlib stream (or gzip with `gzip`) of `data`.
inline std::string deflated(const std::string& data, bool gzip = false) {
  return testing_support::compressedStream(data, gzip ? 15 + 16 : 15);
}

struct World {
  World()
      : disk(root.path(), dl.path()),
        files(disk),
        http(loop),
        services{loop, director, globals, log, files, prefs, native, network, http, sdk, script, video, trace, patcher},
        store(files, dl.path()) {
    globals.set("DOWNLOAD_PATH", dl.path());
    globals.set("AppVersion", "1.0.5");
    globals.set("APPResVersion", "0.0.0.0");
    globals.set("LOCALETYPE", "zh_TW");
    files.addSearchPath(dl.path());
    files.addSearchPath("res/");
  }

  // The resources element as the server configuration reader leaves it.
  void setResource(const std::string& resversion, const std::string& appversion, const std::string* mirrors) {
    auto table = std::make_shared<platform::Table>();
    table->fields["label"] = "resources";
    auto xarg = std::make_shared<platform::Table>();
    if (!resversion.empty()) xarg->fields["resversion"] = resversion;
    if (!appversion.empty()) xarg->fields["appversion"] = appversion;
    table->fields["xarg"] = platform::Value(xarg);
    if (mirrors) table->array.emplace_back(*mirrors);
    globals.set("RESOURCE", platform::Value(table));
  }
  void setResource(const std::string& resversion, const std::string& mirrors) {
    setResource(resversion, "1.0.5", &mirrors);
  }
  // The resources element's announcement of the versions whose mirrors hold a delta index.
  void announceDeltas(const std::string& versions) {
    globals.get("RESOURCE").asTable()->field("xarg").asTable()->fields["deltas"] = versions;
  }

  void runUntil(double t) {
    if (t > loop.now()) loop.advanceBy(t - loop.now());
  }

  engine::ManualClock clock;
  engine::EventLoop loop{clock};
  engine::Director director{loop};
  platform::Globals globals;
  platform::Log log;
  testing_support::TempDir root;  // packaged resources
  testing_support::TempDir dl;    // download folder
  platform::DesktopFiles disk;
  platform::FaultyFiles files;  // over `disk`; passes everything through until a test injects a fault
  platform::MemoryPreferences prefs;
  platform::FakeNative native;
  platform::FakeNetwork network;
  platform::FakeHttpClient http;
  platform::FakeSdkBridge sdk;
  NullScriptRuntime script;
  platform::FakeVideoService video;
  RecordingTrace trace;
  platform::FakePatcher patcher;
  Services services;
  FileStore store;
};

// The update run's hooks as the controller wires them, recorded: delays run on the loop and one
// stop cancels all pending ones, alerts go to the fake native side, reports are listed.
class RecordingHooks final : public UpdaterHooks {
 public:
  RecordingHooks(engine::EventLoop& loop, platform::Native& native) : loop_(loop), native_(native) {}
  void performWithDelay(std::function<void()> fn, double seconds) override {
    delays.push_back(seconds);
    timers_.push_back(loop_.scheduleAfter(seconds, std::move(fn)));
  }
  void stopPerformWithDelay() override {
    ++stops;
    for (auto id : timers_) loop_.cancel(id);
    timers_.clear();
  }
  void showAlert(const std::string& title, const std::string& message, const std::vector<std::string>& buttons,
                 std::function<void(int)> callback) override {
    native_.showAlert(title, message, buttons, std::move(callback));
  }
  // "event/level", then " name=value" for each extra field.
  void sendReport(const std::string& event, int level, const ReportFields& extra) override {
    std::string line = event + "/" + std::to_string(level);
    for (const auto& [name, value] : extra) line += " " + name + "=" + value.toText();
    reports.push_back(line);
  }

  std::vector<double> delays;
  int stops = 0;
  std::vector<std::string> reports;

 private:
  engine::EventLoop& loop_;
  platform::Native& native_;
  std::vector<engine::TimerId> timers_;
};

}  // namespace launcher::launch::testing
