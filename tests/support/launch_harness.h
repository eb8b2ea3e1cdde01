#pragma once
// A whole launcher on fakes and the manual clock: real files in temp folders, the real script
// runtime, a scripted HTTP client, recording native services and trace.

#include <memory>
#include <string>
#include <vector>

#include "engine/director.h"
#include "launch/launcher.h"
#include "platform/desktop/desktop_files.h"
#include "platform/desktop/lua_runtime.h"
#include "platform/fake/fake_http.h"
#include "platform/fake/fake_native.h"
#include "platform/fake/fake_sdk.h"
#include "platform/fake/fake_video.h"
#include "platform/fake/memory_preferences.h"
#include "platform/fake/recording_trace.h"
#include "support/temp_dir.h"

namespace testing_support {

// Writes a zip archive of (entry name, content) pairs.
void writeZip(const std::string& path, const std::vector<std::pair<std::string, std::string>>& entries);

struct LaunchHarness {
  using Supplied = launch::SuppliedSettings;
  LaunchHarness();
  ~LaunchHarness();

  // Packaged resources under <app root>/res/.
  void addPackaged(const std::string& relative, const std::string& content);
  // A game archive whose client records its start in the global GAME_STARTED.
  void addDemoArchives(const std::string& frameworkName = "framework.zip", const std::string& gameName = "game.zip");

  // Creates the launcher (entry included) with the supplied settings.
  launch::Launcher& start(launch::SuppliedSettings supplied = {});
  launch::UpdateApp& controller() { return *launcher->controller(); }
  std::shared_ptr<launch::UpdateScene> scene() { return controller().us(); }

  void advance(double seconds) { loop.advanceBy(seconds); }

  TempDir appRoot, writable;
  engine::ManualClock clock{1766458800};
  engine::EventLoop loop{clock};
  engine::Director director{loop};
  platform::Globals globals;
  std::vector<std::string> logLines;
  platform::Log log{[this](const std::string& l) { logLines.push_back(l); }};
  platform::DesktopFiles files{appRoot.path(), writable.path()};
  platform::MemoryPreferences prefs;
  platform::FakeNative native;
  platform::FakeNetwork network;
  platform::FakeHttpClient http{loop, &files};
  platform::FakeSdkBridge sdk;
  platform::LuaRuntime lua{globals, log};
  platform::FakeVideoService video;
  platform::RecordingTrace trace;
  launch::Services services{loop, director, globals, log, files, prefs, native, network, http, sdk, lua, video, trace};
  std::unique_ptr<launch::Launcher> launcher;
};

}  // namespace testing_support
