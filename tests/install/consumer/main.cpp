// An engine's view of the installed package: one real launch driven from the engine's own frame
// loop, with launcher::desktop's implementations. Usage: consumer APP_ROOT/ WRITABLE/ HOSTS
#include <chrono>
#include <cstdio>
#include <thread>

#include "launcher/launch/launcher.h"
#include "launcher/platform/desktop/curl_http.h"
#include "launcher/platform/desktop/desktop_files.h"
#include "launcher/platform/desktop/desktop_native.h"
#include "launcher/platform/desktop/file_preferences.h"
#include "launcher/platform/desktop/lua_runtime.h"
#include "launcher/platform/desktop/no_video.h"
#include "launcher/platform/desktop/zstd_patcher.h"

// The engine's analytics: here only whether the game client started and whether a script failed.
struct GameStartTrace final : launcher::platform::Trace {
  bool gameStarted = false, scriptFailed = false;
  void record(const std::string& event, const Fields&) override {
    gameStarted |= event == "gamestart";
    scriptFailed |= event == "lua_error";
  }
};

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  const std::string appRoot = argv[1], writable = argv[2];
  launcher::engine::RealClock clock;
  launcher::engine::EventLoop loop(clock);
  launcher::engine::Director director(loop);
  director.setFrameSize({1280, 720});
  launcher::platform::DesktopFiles files(appRoot, writable);
  director.setResourceReader([&files](const std::string& name) { return files.readFile(name); });
  launcher::platform::FilePreferences prefs(writable + "preferences.txt");
  launcher::platform::Globals globals;
  launcher::platform::Log log([](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); });
  GameStartTrace trace;
  int exitCode = -1;  // the demo game client ends the process once it has started
  launcher::platform::DesktopNative native(loop, trace, {}, [&](int code) { exitCode = code, loop.stop(); });
  launcher::platform::DesktopNetwork network(/*reachable=*/true, /*wifi=*/true);
  launcher::platform::CurlHttpClient http(loop, writable);
  launcher::platform::NoSdkBridge sdk;  // the engine's own SDK bridge and video player would go here
  launcher::platform::NoVideo video;
  launcher::platform::LuaRuntime lua(globals, log);
  launcher::platform::ZstdPatcher patcher;
  launcher::launch::Services services{loop, director, globals, log, files, prefs, native, network, http, sdk, lua, video, trace,
                            patcher};
  launcher::launch::Launcher launcher(services, {{"HOSTS", argv[3]}});
  launcher.main();

  // The engine's main loop: each frame runs what is due, then draws director.runningScene().
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!loop.stopped() && std::chrono::steady_clock::now() < giveUp) {
    loop.runDue();
    std::this_thread::sleep_for(std::chrono::milliseconds(16));
  }
  const bool stored = files.isFileExist(writable + "1.0.5cached_res/md5.txt");
  const bool ok = trace.gameStarted && !trace.scriptFailed && exitCode == 0 && stored;
  std::printf("%s: game %s, scripts %s, exit %d, md5.txt %s\n", ok ? "consumer ok" : "consumer FAILED",
              trace.gameStarted ? "started" : "not started", trace.scriptFailed ? "failed" : "ran", exitCode,
              stored ? "stored" : "missing");
  director.purge();
  return ok ? 0 : 1;
}
