// The desktop host of the launcher: runs one launch on this machine with the real HTTP client,
// LuaJIT and the local file system, and writes what happened as an event trace.

#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <random>
#include <sstream>

#include "app/end_notes.h"
#include "app/json_trace.h"
#include "app/terminal_status.h"
#include "launcher/clientutil/client_modules.h"
#include "launcher/engine/director.h"
#include "launcher/engine/scene_dump.h"
#include "launcher/launch/launcher.h"
#include "launcher/platform/desktop/curl_http.h"
#include "launcher/platform/desktop/desktop_files.h"
#include "launcher/platform/desktop/desktop_native.h"
#include "launcher/platform/desktop/file_preferences.h"
#include "launcher/platform/desktop/lua_runtime.h"
#include "launcher/platform/desktop/zstd_patcher.h"
#include "launcher/platform/desktop/no_video.h"
#include "launcher/platform/media/alert_dialog.h"
#include "launcher/platform/media/ffmpeg_video.h"
#include "launcher/platform/media/fonts.h"
#include "launcher/platform/media/screenshots.h"
#include "launcher/platform/media/window.h"

namespace launch = launcher::launch;
namespace platform = launcher::platform;
namespace engine = launcher::engine;
namespace media = launcher::media;
namespace clientutil = launcher::clientutil;
namespace app = launcher::app;

namespace {

// The exit code of an unanswered alert has no constant here: it comes from
// DesktopNative::kUnansweredAlertExit and passes through `end` in main unchanged.
constexpr int kExitUsage = 2;
constexpr int kExitTimeLimit = 4;
constexpr int kExitScriptError = 5;

// Where an installed launcher finds its app when no --app-root is given, relative to the folder
// of the executable (bin/launcher beside share/launcher/app).
constexpr const char* kInstalledAppRoot = "../share/launcher/app";

// The exit codes are written out as plain text, so a change to the kExit constants must be
// repeated here by hand.
constexpr const char* kHelpFooter =
    "Without --app-root the app is <folder of this executable>/../share/launcher/app.\n"
    "HOSTS (the server-list base URLs) must be given: in the app's launcher.settings, a --settings\n"
    "file or --set HOSTS=URL[,URL...].\n"
    "\n"
    "Exit codes:\n"
    "  0  every orderly end (the game client ended, --exit-after-start, the window closed)\n"
    "  2  usage error: a bad argument, a missing app root, settings file or HOSTS (nothing is created)\n"
    "  3  an alert nobody could answer\n"
    "  4  --time-limit passed\n"
    "  5  a game client's script error, with --exit-after-start or without --window (printed with its\n"
    "     traceback on the error stream)\n";

// The command line as parsed, with the defaults that hold when an option is absent. An empty
// appRoot, writable, events or dumpScene means "not given", and so does 0 for timeLimit and
// windowScale; --window-scale accepts only positive numbers, so a user cannot pass that 0.
struct Options {
  std::string appRoot;
  std::string writable;
  std::vector<std::string> settingsFiles;
  std::vector<std::string> sets;
  std::string platform = "linux";
  // This is the width on the host, 8 on 64-bit Linux. It does not follow --platform, so a run for
  // another target has to give --native-long-bytes itself if the width differs.
  int nativeLongBytes = static_cast<int>(sizeof(long));
  std::string network = "wifi";
  std::string frame = "1920x1080";
  std::vector<int> answers;
  std::string events;
  std::string dumpScene;
  bool exitAfterStart = false;
  double timeLimit = 0;
  std::vector<std::string> screenshots;
  bool window = false;
  double windowScale = 0;
};

// Lays the file's KEY=VALUE lines over what `out` already holds: a repeated key takes the new
// value and other keys stay. On failure `out` may already contain the lines before the bad one, so
// the caller must not go on with it.
bool readSettingsFile(const std::string& path, launch::SuppliedSettings* out, std::string* error) {
  std::error_code ec;
  // On Linux a folder can be opened for reading and only the reads fail, which would look like an
  // empty settings file.
  if (std::filesystem::is_directory(path, ec)) {
    *error = "settings file " + path + " is a folder";
    return false;
  }
  std::ifstream in(path);
  if (!in) {
    *error = "cannot read settings file " + path;
    return false;
  }
  std::string line;
  while (std::getline(in, line)) {
    // Files with Windows line ends would otherwise keep a carriage return at the end of every
    // value.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    // Only the first '=' splits the line: "A=b=c" sets A to "b=c". An empty value is allowed, an
    // empty key is not, and blanks around either are kept.
    size_t eq = line.find('=');
    if (eq == std::string::npos || eq == 0) {
      *error = "bad line in " + path + ": " + line;
      return false;
    }
    (*out)[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return true;
}

// The setting naming a PEM file of extra certificate authorities for HTTPS hosts and mirrors
// (private mirrors); a relative name is below the app root.
constexpr const char* kCaBundleSetting = "MirrorCaBundle";

// Leaves `pem` untouched and succeeds when the setting is absent or empty, since the bundle is
// optional. Once a file is named it must be readable and hold something, or the launch is refused.
bool readCaBundle(const launch::SuppliedSettings& supplied, const std::string& appRoot, std::string* pem,
                  std::string* error) {
  auto it = supplied.find(kCaBundleSetting);
  if (it == supplied.end() || it->second.empty()) return true;
  std::filesystem::path file(it->second);
  if (file.is_relative()) file = std::filesystem::path(appRoot) / file;
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  // A file that cannot be opened shows in the state of `in`, while an empty one leaves that state
  // good, so both conditions are tested.
  if (!in || text.str().empty()) {
    *error = std::string("cannot read ") + kCaBundleSetting + " " + file.string();
    return false;
  }
  *pem = text.str();
  return true;
}

// The name must be one of the map's keys, because at() throws for others. The check on --platform
// in main accepts the same six names, so a new platform has to be added in both places.
platform::TargetPlatform platformCode(const std::string& name) {
  static const std::map<std::string, platform::TargetPlatform> kCodes = {
      {"windows", platform::TargetPlatform::Windows}, {"linux", platform::TargetPlatform::Linux},
      {"mac", platform::TargetPlatform::Mac},         {"android", platform::TargetPlatform::Android},
      {"iphone", platform::TargetPlatform::IPhone},   {"ipad", platform::TargetPlatform::IPad}};
  return kCodes.at(name);
}

// Keeps one id per writable folder across runs. A stored value that normalInstallId accepts is
// used in its normal form, and otherwise a new id is made from the system's random source.
// Preferences are written only when the result differs from what was stored.
std::string installId(platform::Preferences& prefs) {
  const std::string stored = prefs.getString("launcher.installId", "");
  std::string id;
  if (const auto normal = platform::normalInstallId(stored)) {
    id = *normal;
  } else {
    std::random_device rd;
    id = platform::freshInstallId([&rd] { return static_cast<uint32_t>(rd()); });
  }
  if (id == stored) return id;
  // An id written short before is padded once, so every report of the device says it alike.
  prefs.setString("launcher.installId", id);
  prefs.flush();
  return id;
}

// Folder paths are joined to file names by plain concatenation, as in o.writable +
// "preferences.txt", so they must end in a slash. An empty path stays empty, because adding the
// slash would turn it into the file system's root.
std::string withSlash(std::string p) {
  if (!p.empty() && p.back() != '/') p += '/';
  return p;
}

// The error_code overload makes a missing or unreadable path answer false where the other overload
// would throw.
bool holdsApp(const std::filesystem::path& root) {
  std::error_code ec;
  return std::filesystem::is_directory(root / "res", ec);
}

// The app root: the one given, which must hold res/, or the installed one beside the executable.
std::optional<std::string> findAppRoot(const std::string& given, const char* argv0, std::string* error) {
  // A given root is never replaced by the installed one: if it is unusable the launch fails with
  // the reason. It is returned as typed, and main makes it absolute later.
  if (!given.empty()) {
    std::error_code ec;
    if (!std::filesystem::is_directory(given, ec)) {
      *error = "--app-root " + given + ": no such folder";
      return std::nullopt;
    }
    if (!holdsApp(given)) {
      *error = "--app-root " + given + " holds no res/ folder";
      return std::nullopt;
    }
    return given;
  }
  std::error_code ec;
  // The link gives the real location of the executable even when it was found through PATH or a
  // symlink. Only if it cannot be read is argv[0] used, resolved against the current folder.
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) exe = std::filesystem::absolute(argv0, ec);
  // For an executable in /usr/bin this joins to /usr/bin/../share/launcher/app and normalises to
  // /usr/share/launcher/app.
  const std::filesystem::path installed = (exe.parent_path() / kInstalledAppRoot).lexically_normal();
  if (!holdsApp(installed)) {
    *error = "no app root: give --app-root DIR (there is no app at " + installed.string() + ")";
    return std::nullopt;
  }
  return installed.string();
}

// The per-user folder desktop programs keep their data in: $XDG_DATA_HOME/launcher, else
// ~/.local/share/launcher; "" when neither is known. Never the app's own folder, which an
// installed launcher has below /usr.
std::string userDataFolder() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg && xdg[0] == '/') return std::string(xdg) + "/launcher";  // a relative one is to be ignored
  const char* home = std::getenv("HOME");
  if (home && home[0] == '/') return std::string(home) + "/.local/share/launcher";
  return "";
}

// HOSTS as the package settings will read it: comma-separated, empty pieces dropped.
bool hasHosts(const launch::SuppliedSettings& supplied) {
  auto it = supplied.find("HOSTS");
  if (it == supplied.end()) return false;
  // A value such as " , ," holds only separators and blanks and counts as no host. One other
  // character is enough, as the form of the URL is not checked here.
  for (char c : it->second)
    if (c != ',' && c != ' ' && c != '\t') return true;
  return false;
}

}  // namespace

// Runs in four stages: check the arguments and settings, build the services, run the loop, then
// write the closing output. The services are locals that refer to one another and are destroyed in
// reverse order, so what a callback captures by reference must stay alive for as long as the
// callback can run. Moving a declaration can break that.
int main(int argc, char** argv) {
  Options o;
  CLI::App cli{"Runs one launch of the game's launcher on this machine."};
  cli.footer(kHelpFooter);
  cli.set_version_flag("--version", std::string("launcher ") + LAUNCHER_VERSION);
  cli.add_option("--app-root", o.appRoot, "packaged resource root (holds res/; default: ../share/launcher/app)");
  cli.add_option("--writable", o.writable, "writable folder (default: $XDG_DATA_HOME/launcher, else ~/.local/share/launcher)");
  cli.add_option("--settings", o.settingsFiles, "KEY=VALUE settings file, laid over the shipped one");
  cli.add_option("--set", o.sets, "KEY=VALUE setting (repeatable)");
  cli.add_option("--platform", o.platform, "target platform")
      ->check(CLI::IsMember({"windows", "mac", "linux", "android", "iphone", "ipad"}));
  cli.add_option("--native-long-bytes", o.nativeLongBytes, "width of the native long")->check(CLI::Range(1, 16));
  cli.add_option("--network", o.network, "network status")->check(CLI::IsMember({"wifi", "mobile", "offline"}));
  cli.add_option("--frame", o.frame, "frame size WxH in pixels");
  cli.add_option("--answer", o.answers, "answer the next alert with button N (repeatable)");
  cli.add_option("--events", o.events, "write the event trace (JSON lines) to FILE");
  cli.add_option("--dump-scene", o.dumpScene, "write the running scene as JSON to FILE at the end");
  cli.add_flag("--exit-after-start", o.exitAfterStart, "end once the update scene is on screen");
  cli.add_option("--time-limit", o.timeLimit, "end with exit code 4 after SECONDS");
  cli.add_option("--screenshot", o.screenshots, "write the frame drawn at T seconds as a PNG: T:FILE (repeatable)");
  cli.add_flag("--window", o.window, "show the launch in a window (needs a display)");
  cli.add_option("--window-scale", o.windowScale, "window pixels per frame pixel (default: fit the desktop)")
      ->check(CLI::PositiveNumber);
  // The help and version requests derive from ParseError in CLI11, so they must be caught first to
  // exit with 0. Real parse errors would get CLI11's own codes from cli.exit, and are mapped to
  // kExitUsage instead.
  try {
    cli.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return cli.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return cli.exit(e);
  } catch (const CLI::ParseError& e) {
    std::cerr << "launcher: " << e.what() << "\n";
    return kExitUsage;
  }
  int frameW = 0, frameH = 0;
  if (std::sscanf(o.frame.c_str(), "%dx%d", &frameW, &frameH) != 2 || frameW <= 0 || frameH <= 0) {
    std::cerr << "launcher: --frame must be WxH, e.g. 1920x1080\n";
    return kExitUsage;
  }
  std::vector<media::ScreenshotRequest> shots;
  for (const auto& s : o.screenshots) {
    auto request = media::parseScreenshot(s);
    if (!request) {
      std::cerr << "launcher: --screenshot must be T:FILE (T in seconds), got " << s << "\n";
      return kExitUsage;
    }
    shots.push_back(*request);
  }
  // Only split and checked here; the values are applied after the settings files are read, so that
  // they win over them.
  std::vector<std::pair<std::string, std::string>> sets;
  for (const auto& s : o.sets) {
    size_t eq = s.find('=');
    if (eq == std::string::npos || eq == 0) {
      std::cerr << "launcher: --set needs KEY=VALUE, got " << s << "\n";
      return kExitUsage;
    }
    sets.emplace_back(s.substr(0, eq), s.substr(eq + 1));
  }
  std::string error;
  if (auto root = findAppRoot(o.appRoot, argv[0], &error)) {
    o.appRoot = *root;
  } else {
    std::cerr << "launcher: " << error << "\n";
    return kExitUsage;
  }
  launch::SuppliedSettings supplied;
  std::string shipped = withSlash(o.appRoot) + "launcher.settings";
  std::error_code ec;
  // The shipped file is optional, but one that exists and cannot be parsed stops the launch.
  if (std::filesystem::exists(shipped, ec) && !readSettingsFile(shipped, &supplied, &error)) {
    std::cerr << "launcher: " << error << "\n";
    return kExitUsage;
  }
  for (const auto& f : o.settingsFiles)
    if (!readSettingsFile(f, &supplied, &error)) {
      std::cerr << "launcher: " << error << "\n";
      return kExitUsage;
    }
  // The last layer wins: if the shipped file says K=1, a --settings file K=2 and --set K=3, the
  // launcher gets 3. Among several files or --set options, the later one on the command line wins.
  for (const auto& [name, value] : sets) supplied[name] = value;
  // Without hosts every request would fail and the player would see a network error.
  if (!hasHosts(supplied)) {
    std::cerr << "launcher: no HOSTS: give the server-list base URLs as HOSTS=URL[,URL...] in " << shipped
              << ", a --settings file or --set\n";
    return kExitUsage;
  }
  // Relative names mean "look up in the search list" to the file layer: both roots are absolute.
  o.appRoot = withSlash(std::filesystem::absolute(o.appRoot).lexically_normal().string());
  platform::CurlHttpOptions httpOptions;
  // Must come after the app root was made absolute and the settings were merged, because a
  // relative bundle name is joined to that root.
  if (!readCaBundle(supplied, o.appRoot, &httpOptions.extraCaPem, &error)) {
    std::cerr << "launcher: " << error << "\n";
    return kExitUsage;
  }

  // Every argument is checked: from here on the launch may create its folders and files.
  if (o.writable.empty()) o.writable = userDataFolder();
  if (o.writable.empty()) {
    std::cerr << "launcher: no HOME or XDG_DATA_HOME for the default writable folder: give --writable DIR\n";
    return kExitUsage;
  }
  o.writable = withSlash(std::filesystem::absolute(o.writable).lexically_normal().string());
  // The result in `ec` is not looked at here. The is_directory test below decides, and it covers a
  // folder that existed before as well as one just made.
  std::filesystem::create_directories(o.writable, ec);
  if (!std::filesystem::is_directory(o.writable, ec)) {
    std::cerr << "launcher: cannot make the writable folder " << o.writable << " (give --writable DIR)\n";
    return kExitUsage;
  }

  engine::RealClock clock;
  engine::EventLoop loop(clock);
  engine::Director director(loop);
  director.setFrameSize({static_cast<float>(frameW), static_cast<float>(frameH)});
  // The traces form a chain: events enter at `notes`, which hands them to `trace`, which is built
  // over this file trace. Without --events the path is empty, and ok() still holds because no file
  // was wanted.
  app::JsonLinesTrace fileTrace(o.events, clock);
  app::TerminalStatus trace(fileTrace, ::isatty(STDOUT_FILENO) != 0);
  if (!fileTrace.ok()) {
    std::cerr << "launcher: cannot write " << o.events << "\n";
    return kExitUsage;
  }

  platform::DesktopFiles files(o.appRoot, o.writable);
  director.setResourceReader([&files](const std::string& name) { return files.readFile(name); });
  platform::FilePreferences prefs(o.writable + "preferences.txt");
  platform::Globals globals;
  platform::Log log([](const std::string& line) { std::cerr << line << "\n"; });

  int exitCode = 0;
  std::string endReason;
  // The one way a run is ended on purpose. The first call wins, so a time limit that passes after
  // a script error does not change its exit code. An empty endReason means "still running", so a
  // caller must give a non-empty reason.
  auto end = [&](int code, std::string reason) {
    if (!endReason.empty()) return;
    exitCode = code;
    endReason = std::move(reason);
    loop.stop();
  };

  // What the screen shows is drawn only when someone looks: the window or a screenshot.
  platform::Log hostLog([](const std::string& line) { std::cerr << "launcher: " << line << "\n"; });
  auto logLine = [&hostLog](const std::string& l) { hostLog.write(l); };
  std::unique_ptr<media::Fonts> fonts;
  // Made only when something will be drawn. The pointer is also tested further down to choose the
  // real video service.
  if (o.window || !shots.empty()) fonts = std::make_unique<media::Fonts>(logLine);
  std::unique_ptr<media::Window> window;
  if (o.window) {
    window = std::make_unique<media::Window>(director, *fonts, media::Window::Options{frameW, frameH, o.windowScale, "launcher"},
                                             logLine);
    if (!window->ok()) {
      std::cerr << "launcher: --window: " << window->error() << "\n";
      return kExitUsage;
    }
  }
  // An alert answered without a window's dialog, drawn in screenshots while it is up.
  std::unique_ptr<media::AlertDialog> shownAlert;
  std::unique_ptr<media::Screenshots> screenshots;
  if (!shots.empty()) {
    // `shots` is moved away here, so later code has to test `screenshots` to learn whether any
    // were asked for.
    screenshots = std::make_unique<media::Screenshots>(director, *fonts, std::move(shots), logLine);
    // The pointers are captured by reference because shownAlert is still null at this point and is
    // set and cleared as alerts come and go.
    screenshots->setOverlay([&window, &shownAlert](media::SceneRenderer& r, int w, int h) {
      if (window) window->paintOverlay(r, w, h);
      if (shownAlert) shownAlert->paint(r, w, h);
    });
  }

  // A script error is printed whatever the run; it ends the process where no one watches a window.
  app::EndNotes notes(trace, stderr, [&] {
    // With a window and without --exit-after-start the error is only printed and the run goes on,
    // so the player can see what is on the screen.
    if (o.exitAfterStart || !window) end(kExitScriptError, "script error");
  });

  platform::DesktopNative::Options nativeOptions;
  nativeOptions.platform = platformCode(o.platform);
  nativeOptions.nativeLongBytes = o.nativeLongBytes;
  nativeOptions.answers.assign(o.answers.begin(), o.answers.end());
  // Both streams have to be terminals: with input from a pipe or the error stream sent to a file,
  // the run counts as not interactive.
  nativeOptions.interactive = ::isatty(STDIN_FILENO) && ::isatty(STDERR_FILENO);
  nativeOptions.installId = installId(prefs);
  nativeOptions.osVersion = "desktop";
  nativeOptions.model = "desktop-" + o.platform;
  if (window) {
    // Set only when there is a window, so without one the alerts are left to the --answer values
    // or the terminal.
    nativeOptions.dialog = [&window](const std::string& title, const std::string& message,
                                     const std::vector<std::string>& buttons, std::function<void(int)> answered) {
      window->showDialog(title, message, buttons, std::move(answered));
    };
  }
  if (screenshots) {
    nativeOptions.alertShown = [&shownAlert](bool up, const std::string& title, const std::string& message,
                                             const std::vector<std::string>& buttons) {
      // This copy of the alert is only painted by the screenshot overlay, so it gets no answer
      // callback. Assigning null when the alert goes down takes it out of later frames.
      shownAlert = up ? std::make_unique<media::AlertDialog>(title, message, buttons, nullptr) : nullptr;
    };
  }
  platform::DesktopNative native(loop, notes, nativeOptions, [&](int code) {
    // The text "alert unanswered" is compared again after the loop to decide whether the alert is
    // printed, so both places must use the same words.
    end(code, code == platform::DesktopNative::kUnansweredAlertExit ? "alert unanswered" : "process ended");
  });
  // The two flags give wifi as true and true, mobile as true and false, and offline as false and
  // false.
  platform::DesktopNetwork network(o.network != "offline", o.network == "wifi");
  platform::CurlHttpClient curl(loop, o.writable, httpOptions);
  // readCaBundle only made sure that the file has content; a bundle that curl's setup does not
  // accept is reported here, before the launch starts.
  if (!curl.setupError().empty()) {
    std::cerr << "launcher: " << kCaBundleSetting << ": " << curl.setupError() << "\n";
    return kExitUsage;
  }
  // The launcher's requests go through this wrapper, which records them and hands the status of
  // finished GETs to `notes`. Without it atEnd would have no answers to search for a missing
  // server configuration.
  app::TracingHttpClient http(curl, notes, [&notes](const std::string& url, int status) { notes.onAnswer(url, status); });
  platform::NoSdkBridge sdk;
  // The intro video plays where the launch is seen: in the window or in screenshots.
  platform::NoVideo noVideo;
  std::unique_ptr<media::FfmpegVideoService> ffmpegVideo;
  if (fonts) ffmpegVideo = std::make_unique<media::FfmpegVideoService>(files, notes, logLine);
  // The cast gives both branches of the conditional a common type. The reference then points to
  // one of two locals that live until main returns.
  platform::VideoService& video = ffmpegVideo ? static_cast<platform::VideoService&>(*ffmpegVideo) : noVideo;
  platform::LuaRuntime lua(globals, log);

  platform::ZstdPatcher patcher;
  // The services receive `notes` as their trace, not `trace`, so script errors and alerts recorded
  // through them pass EndNotes before they reach the file.
  launch::Services services{loop,    director, globals, log, files, prefs, native, network, http, sdk, lua, video, notes,
                            patcher};
  launch::Launcher launcher(services, supplied);
  // FileUtil keeps files on "windows"; it reads the platform name of the updater's device facts.
  clientutil::registerClientModules(lua, files, log, [&launcher]() {
    // Read at the time of the call, not at registration, when the device facts may not be set yet;
    // until then the platform name is empty.
    return launcher.updaterModule().device.platform().value_or("");
  });

  director.setSceneObserver([&](engine::Scene& scene) {
    if (auto* us = dynamic_cast<launch::UpdateScene*>(&scene)) {
      // Captures only `trace`, a local of main, and nothing that belongs to this callback, because
      // the observer is used after the callback has returned.
      auto draw = [&trace](const launch::LoadingProgress& p) {
        trace.onProgress(p.status, p.hasBar, p.percent, p.percentText, p.speedText, p.tip);
      };
      us->setProgressObserver(draw);
      draw(us->progress());  // what the screen showed before the observer was there
    }
    if (o.exitAfterStart) end(0, "started");
  });
  // The default 0 sets no timer, so the run has no limit.
  if (o.timeLimit > 0) loop.scheduleAfter(o.timeLimit, [&] { end(kExitTimeLimit, "time limit"); });

  // Scheduled before launcher.main(), so the start time handed over does not include the time that
  // call takes.
  if (screenshots) screenshots->schedule(loop.now());

  launcher.main();
  // launcher.main() may already have ended the run, for example through the scene observer with
  // --exit-after-start. The loop is then not entered, since the stop was requested before it
  // began.
  if (endReason.empty()) {
    if (window) window->run(loop, [&] { end(0, "window closed"); });
    else loop.run();
  }
  // Reached when the loop returned without a call to `end`; the exit code is then still 0.
  if (endReason.empty()) endReason = "main loop stopped";
  // Screenshots and the scene dump below use the director, so both must be done before it is
  // purged.
  if (screenshots) screenshots->finish(loop.now());
  trace.finish();
  // The globals are read only now, so the message shows the values they hold at the end of the
  // launch.
  notes.atEnd(endReason == "alert unanswered", globals.text("AREA_LIST_URL"), globals.text("BundleID"),
              globals.text("AppVersion"));
  if (!o.dumpScene.empty()) {
    std::ofstream out(o.dumpScene);
    // Without a running scene the file holds the JSON value null, so a reader can still parse it.
    out << (director.runningScene() ? engine::dumpSceneText(*director.runningScene()) : std::string("null")) << "\n";
  }
  notes.record("end", {{"reason", endReason}, {"code", exitCode}});
  // The director is declared before the files, window and launcher and so is destroyed after them.
  // Purging here releases its scenes while those objects still exist.
  director.purge();
  return exitCode;
}
