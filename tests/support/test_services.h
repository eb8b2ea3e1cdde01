#pragma once
// Every launch service for a test in one place: by default a fake of each on one loop over a
// manual clock; a rig swaps in what its test needs (real files, the curl client, the Lua runtime)
// with the use* calls, then takes services(). The defaults stay public so a test can drive them
// (press an alert, deliver an answer, read the trace); a replaced default is simply unused.

#include <memory>
#include <string>
#include <vector>

#include "launcher/engine/director.h"
#include "launcher/engine/event_loop.h"
#include "launcher/launch/core/services.h"
#include "launcher/platform/fake/fake_http.h"
#include "launcher/platform/fake/fake_native.h"
#include "launcher/platform/fake/fake_patcher.h"
#include "launcher/platform/fake/fake_sdk.h"
#include "launcher/platform/fake/fake_video.h"
#include "launcher/platform/fake/memory_files.h"
#include "launcher/platform/fake/memory_preferences.h"
#include "launcher/platform/fake/null_script_runtime.h"
#include "launcher/platform/fake/recording_trace.h"

namespace launcher::testing_support {

class TestServices {
 public:
  // On a manual clock whose wall time starts at `wallStart`.
  explicit TestServices(int64_t wallStart = 1700000000);
  // On a clock of the caller's (a RealClock for loopback runs); it must outlive this.
  explicit TestServices(engine::Clock& clock);
  TestServices(const TestServices&) = delete;
  TestServices& operator=(const TestServices&) = delete;

  TestServices& useFiles(platform::Files& f) { return set(files_, f); }
  TestServices& usePreferences(platform::Preferences& p) { return set(prefs_, p); }
  TestServices& useNative(platform::Native& n) { return set(native_, n); }
  TestServices& useNetwork(platform::Network& n) { return set(network_, n); }
  TestServices& useHttp(platform::HttpClient& h) { return set(http_, h); }
  TestServices& useSdk(platform::SdkBridge& s) { return set(sdk_, s); }
  TestServices& useScript(platform::ScriptRuntime& s) { return set(script_, s); }
  TestServices& useVideo(platform::VideoService& v) { return set(video_, v); }
  TestServices& useTrace(platform::Trace& t) { return set(trace_, t); }
  TestServices& usePatcher(platform::DeltaPatcher& p) { return set(patcher_, p); }

  // What the launch logic gets: the chosen service for each role.
  launch::Services services();

  // The manual clock; it does not drive the loop when a clock was given at construction.
  engine::ManualClock manualClock;
  engine::EventLoop loop;
  engine::Director director{loop};
  platform::Globals globals;
  std::vector<std::string> logLines;
  platform::Log log{[this](const std::string& line) { logLines.push_back(line); }};

  // The defaults.
  platform::MemoryFiles files;
  platform::MemoryPreferences prefs;
  platform::FakeNative native;
  platform::FakeNetwork network;
  platform::FakeHttpClient http{loop};
  platform::FakeSdkBridge sdk;
  platform::NullScriptRuntime script;
  platform::FakeVideoService video;
  platform::RecordingTrace trace;
  platform::FakePatcher patcher;

 private:
  template <class T>
  TestServices& set(T*& slot, T& chosen) {
    slot = &chosen;
    return *this;
  }

  platform::Files* files_ = &files;
  platform::Preferences* prefs_ = &prefs;
  platform::Native* native_ = &native;
  platform::Network* network_ = &network;
  platform::HttpClient* http_ = &http;
  platform::SdkBridge* sdk_ = &sdk;
  platform::ScriptRuntime* script_ = &script;
  platform::VideoService* video_ = &video;
  platform::Trace* trace_ = &trace;
  platform::DeltaPatcher* patcher_ = &patcher;
};

}  // namespace launcher::testing_support
