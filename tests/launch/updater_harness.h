#pragma once
// A whole set of launch services on the manual clock for tests of the updater and the version
// gate: scripted HTTP, real files in temp folders, in-memory preferences, recorded native calls.


#include <string>
#include <vector>

#include "engine/director.h"
#include "engine/event_loop.h"
#include "launch/file_store.h"
#include "launch/services.h"
#include "platform/desktop/desktop_files.h"
#include "platform/fake/fake_http.h"
#include "platform/fake/fake_native.h"
#include "platform/fake/fake_sdk.h"
#include "platform/fake/fake_video.h"
#include "platform/fake/memory_preferences.h"
#include "platform/fake/null_script_runtime.h"
#include "support/compression.h"
#include "support/temp_dir.h"

namespace launch::testing {

using platform::NullScriptRuntime;

class RecordingTrace final : public platform::Trace {
 public:
  void record(const std::string& event, const Fields& fields) override { records.push_back({event, fields}); }
  std::vector<std::pair<std::string, Fields>> records;
};

// One zlib stream (or gzip with `gzip`) of `data`.
inline std::string deflated(const std::string& data, bool gzip = false) {
  return testing_support::compressedStream(data, gzip ? 15 + 16 : 15);
}

struct World {
  World()
      : files(root.path(), dl.path()),
        http(loop),
        services{loop, director, globals, log, files, prefs, native, network, http, sdk, script, video, trace},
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
  platform::DesktopFiles files;
  platform::MemoryPreferences prefs;
  platform::FakeNative native;
  platform::FakeNetwork network;
  platform::FakeHttpClient http;
  platform::FakeSdkBridge sdk;
  NullScriptRuntime script;
  platform::FakeVideoService video;
  RecordingTrace trace;
  Services services;
  FileStore store;
};

}  // namespace launch::testing
