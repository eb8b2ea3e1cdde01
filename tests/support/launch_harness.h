#pragma once
// A whole launcher on fakes and the manual clock: real files in temp folders, the real script
// runtime, a scripted HTTP client, recording native services and trace.

#include <memory>
#include <string>
#include <vector>

#include "launcher/launch/launcher.h"
#include "launcher/platform/desktop/desktop_files.h"
#include "launcher/platform/desktop/lua_runtime.h"
#include "support/temp_dir.h"
#include "support/test_services.h"

namespace launcher::testing_support {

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
  TestServices kit{1766458800};
  engine::ManualClock& clock = kit.manualClock;
  engine::EventLoop& loop = kit.loop;
  engine::Director& director = kit.director;
  platform::Globals& globals = kit.globals;
  std::vector<std::string>& logLines = kit.logLines;
  platform::Log& log = kit.log;
  platform::DesktopFiles files{appRoot.path(), writable.path()};
  platform::MemoryPreferences& prefs = kit.prefs;
  platform::FakeNative& native = kit.native;
  platform::FakeNetwork& network = kit.network;
  platform::FakeHttpClient http{loop};
  platform::FakeSdkBridge& sdk = kit.sdk;
  platform::LuaRuntime lua{globals, log};
  platform::FakeVideoService& video = kit.video;
  platform::RecordingTrace& trace = kit.trace;
  launch::Services services = kit.useFiles(files).useHttp(http).useScript(lua).services();
  std::unique_ptr<launch::Launcher> launcher;
};

}  // namespace launcher::testing_support
