// The C interface: one launch assembled as the desktop host assembles it (files, preferences,
// libcurl, LuaJIT, the client modules), with the host's callbacks in place of the desktop's
// alerts, network, device facts and trace. Every entry catches whatever the launch throws.

#include "launcher/launcher_c.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/json_trace.h"
#include "launcher/clientutil/client_modules.h"
#include "launcher/engine/director.h"
#include "launcher/engine/viewport.h"
#include "launcher/launch/launcher.h"
#include "launcher/platform/desktop/curl_http.h"
#include "launcher/platform/desktop/desktop_files.h"
#include "launcher/platform/desktop/desktop_native.h"
#include "launcher/platform/desktop/file_preferences.h"
#include "launcher/platform/desktop/lua_runtime.h"
#include "launcher/platform/desktop/no_video.h"
#include "launcher/platform/desktop/zstd_patcher.h"

namespace engine = launcher::engine;
namespace launch = launcher::launch;
namespace platform = launcher::platform;

namespace {

thread_local std::string lastError;

int fail(int status, std::string why) {
  lastError = std::move(why);
  return status;
}

// A struct the host hands in: refused when it is newer than this library or older than the
// first published layout; else copied over the defaults, so the fields an older host lacks keep them.
template <class T>
bool readVersioned(const T* given, uint32_t currentVersion, size_t firstSize, const char* what, T* out) {
  if (given->version == 0 || given->version > currentVersion || given->struct_size < firstSize ||
      given->struct_size > sizeof(T)) {
    lastError = std::string(what) + ": version " + std::to_string(given->version) + " of " +
                std::to_string(given->struct_size) + " bytes is not one this library (version " +
                std::to_string(currentVersion) + ", " + std::to_string(sizeof(T)) + " bytes) reads";
    return false;
  }
  std::memcpy(static_cast<void*>(out), given, given->struct_size);
  return true;
}

// Copies `text` into `out` of `size` bytes, cut at a UTF-8 character boundary.
void copyText(const std::string& text, char* out, size_t size) {
  size_t n = std::min(text.size(), size - 1);
  if (n < text.size())
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  std::memcpy(out, text.data(), n);
  out[n] = '\0';
}

std::string withSlash(std::string p) {
  if (!p.empty() && p.back() != '/') p += '/';
  return p;
}

bool hasHosts(const launch::SuppliedSettings& supplied) {
  auto it = supplied.find("HOSTS");
  if (it == supplied.end()) return false;
  return it->second.find_first_not_of(", \t") != std::string::npos;
}

}  // namespace

// The launch behind the handle. Members are declared in the order the desktop host makes them,
// so they go in the reverse order.
struct launcher_launch {
  launcher_options options;
  launcher_host host;
  int frameWidth = 0, frameHeight = 0;

  // What the host may read from any thread.
  std::mutex mu;
  launch::LoadingProgress progress;
  bool started = false, handedOver = false;
  std::atomic<bool> ended = false;
  struct PendingAlert {
    size_t buttons = 0;
    std::function<void(int)> onPressed;
    std::string title, message;
    std::vector<std::string> labels;
  };
  std::map<uint64_t, PendingAlert> alerts;
  uint64_t nextAlert = 0;

  enum class Mode { Idle, Stepped, Threaded } mode = Mode::Idle;
  std::thread thread;
  std::string endReason;

  engine::RealClock clock;
  engine::EventLoop loop{clock};
  engine::Director director{loop};
  double startTime = clock.now();
  std::unique_ptr<platform::Trace> trace;
  std::unique_ptr<platform::DesktopFiles> files;
  std::unique_ptr<platform::FilePreferences> prefs;
  platform::Globals globals;
  std::unique_ptr<platform::Log> log;
  std::unique_ptr<platform::Native> native;
  std::unique_ptr<platform::Network> network;
  std::unique_ptr<platform::CurlHttpClient> curl;
  std::unique_ptr<launcher::app::TracingHttpClient> http;
  platform::NoSdkBridge sdk;
  platform::NoVideo video;
  std::unique_ptr<platform::LuaRuntime> lua;
  platform::ZstdPatcher patcher;
  std::unique_ptr<launch::Services> services;
  std::unique_ptr<launch::Launcher> launcher;

  void record(const std::string& event, const platform::Trace::Fields& fields) { trace->record(event, fields); }

  // Launch thread. Ends the launch once, with its reason in the trace.
  void end(const std::string& reason) {
    if (!endReason.empty()) return;
    endReason = reason;
    record("end", {{"reason", reason}});
    ended = true;
    loop.stop();
  }

  // Launch thread: the launch threw. It cannot go on from an unknown state.
  int internalFailure(const char* what) {
    const std::string why = std::string("the launch failed: ") + what;
    try {
      end(why);
    } catch (...) {
      ended = true;
      loop.stop();
    }
    return fail(LAUNCHER_ERR_INTERNAL, why);
  }

  // Launch thread: the start of the launch, on the thread that runs it.
  void begin() { launcher->main(); }
};

namespace {

class HostTrace final : public platform::Trace {
 public:
  explicit HostTrace(launcher_launch& l) : l_(l) {}
  void record(const std::string& event, const Fields& fields) override {
    if (event == "gamestart") {
      std::lock_guard<std::mutex> lock(l_.mu);
      l_.handedOver = true;
    }
    if (!l_.host.trace_line) return;
    const std::string line = launcher::app::traceLineJson(l_.clock.now() - l_.startTime, event, fields);
    l_.host.trace_line(l_.host.user, line.c_str());
  }

 private:
  launcher_launch& l_;
};

class HostNetwork final : public platform::Network {
 public:
  explicit HostNetwork(const launcher_host& host) : host_(host) {}
  bool internetReachable() const override {
    return host_.internet_reachable ? host_.internet_reachable(host_.user) != 0 : true;
  }
  bool isWifi() const override { return host_.is_wifi ? host_.is_wifi(host_.user) != 0 : true; }

 private:
  const launcher_host& host_;
};

class HostNative final : public platform::Native {
 public:
  explicit HostNative(launcher_launch& l) : l_(l) {}

  platform::TargetPlatform targetPlatform() const override {
    return static_cast<platform::TargetPlatform>(l_.options.platform);
  }
  int nativeLongBytes() const override {
    return l_.options.native_long_bytes > 0 ? l_.options.native_long_bytes : static_cast<int>(sizeof(long));
  }

  void showAlert(const std::string& title, const std::string& message, const std::vector<std::string>& buttons,
                 std::function<void(int)> onPressed) override {
    if (!l_.host.show_alert || buttons.empty()) {
      l_.record("alert", {{"title", title}, {"message", message}, {"buttons", platform::Value::list(buttons)},
                          {"answer", platform::Value()}});
      l_.end("alert unanswered");
      return;
    }
    uint64_t id = 0;
    {
      std::lock_guard<std::mutex> lock(l_.mu);
      id = ++l_.nextAlert;
      l_.alerts[id] = {buttons.size(), std::move(onPressed), title, message, buttons};
    }
    std::vector<const char*> labels;
    for (const auto& b : buttons) labels.push_back(b.c_str());
    l_.host.show_alert(l_.host.user, id, title.c_str(), message.c_str(), labels.data(), labels.size());
  }

  void showAndroidAlert(const std::string& title, const std::string& message, const std::vector<std::string>& labels,
                        std::function<void(const std::string&)> onResult) override {
    showAlert(title, message, labels, [onResult = std::move(onResult)](int pressed) {
      if (onResult) onResult("{\"buttonIndex\":\"" + std::to_string(pressed) + "\"}");
    });
  }

  bool openUrl(const std::string& url) override {
    l_.record("openurl", {{"url", url}});
    return l_.host.open_url && l_.host.open_url(l_.host.user, url.c_str()) != 0;
  }
  void setKeepScreenOn(bool on) override {
    if (l_.host.keep_screen_on) l_.host.keep_screen_on(l_.host.user, on ? 1 : 0);
  }
  void endProcess() override {
    if (l_.host.end_process) l_.host.end_process(l_.host.user);
    l_.end("process ended");
  }

  std::string advertisingId() override { return fact(LAUNCHER_FACT_ADVERTISING_ID); }
  std::string osVersion() override { return fact(LAUNCHER_FACT_OS_VERSION); }
  std::string deviceModel() override { return fact(LAUNCHER_FACT_DEVICE_MODEL); }
  std::string openUdid() override { return fact(LAUNCHER_FACT_OPEN_UDID); }

 private:
  std::string fact(launcher_fact which) {
    if (!l_.host.device_fact) return "";
    std::string buffer(128, '\0');
    size_t n = l_.host.device_fact(l_.host.user, which, buffer.data(), buffer.size());
    if (n >= buffer.size()) {
      // Asked once more with room for all of it; a fact that keeps growing is cut.
      buffer.assign(n + 1, '\0');
      n = std::min(l_.host.device_fact(l_.host.user, which, buffer.data(), buffer.size()), buffer.size() - 1);
    }
    buffer.resize(std::strlen(buffer.c_str()));
    return buffer.substr(0, n);
  }

  launcher_launch& l_;
};

// Builds the launch; an error status with lastError set when an option cannot be used.
int assemble(launcher_launch& l) {
  const launcher_options& o = l.options;
  if (!o.app_root || !*o.app_root || !o.writable || !*o.writable)
    return fail(LAUNCHER_ERR_ARGUMENT, "app_root and writable are required");
  namespace fs = std::filesystem;
  if (!fs::path(o.app_root).is_absolute() || !fs::path(o.writable).is_absolute())
    return fail(LAUNCHER_ERR_ARGUMENT, "app_root and writable must be absolute paths");
  std::error_code ec;
  if (!fs::is_directory(fs::path(o.app_root) / "res", ec))
    return fail(LAUNCHER_ERR_ARGUMENT, std::string("app_root ") + o.app_root + " holds no res/ folder");
  if (o.settings_count > 0 && !o.settings) return fail(LAUNCHER_ERR_ARGUMENT, "settings is NULL");
  launch::SuppliedSettings supplied;
  for (size_t i = 0; i < o.settings_count; ++i) {
    const launcher_setting& s = o.settings[i];
    if (!s.name || !*s.name || !s.value)
      return fail(LAUNCHER_ERR_ARGUMENT, "setting " + std::to_string(i) + " has no name or no value");
    supplied[s.name] = s.value;
  }
  if (!hasHosts(supplied))
    return fail(LAUNCHER_ERR_ARGUMENT, "no HOSTS setting: give the server-list base URLs as HOSTS=URL[,URL...]");
  if (o.frame_width <= 0 || o.frame_height <= 0)
    return fail(LAUNCHER_ERR_ARGUMENT, "frame_width and frame_height must be positive");
  if (o.platform < LAUNCHER_PLATFORM_WINDOWS || o.platform > LAUNCHER_PLATFORM_IPAD)
    return fail(LAUNCHER_ERR_ARGUMENT, "platform " + std::to_string(o.platform) + " is not a launcher_platform");
  if (o.native_long_bytes < 0 || o.native_long_bytes > 16)
    return fail(LAUNCHER_ERR_ARGUMENT, "native_long_bytes must be 0 to 16");

  // Relative names mean "look up in the search list" to the file layer: both roots are absolute.
  const std::string appRoot = withSlash(fs::path(o.app_root).lexically_normal().string());
  const std::string writable = withSlash(fs::path(o.writable).lexically_normal().string());
  fs::create_directories(writable, ec);
  if (!fs::is_directory(writable, ec)) return fail(LAUNCHER_ERR_SETUP, "cannot make the writable folder " + writable);
  l.frameWidth = o.frame_width;
  l.frameHeight = o.frame_height;

  l.director.setFrameSize({static_cast<float>(o.frame_width), static_cast<float>(o.frame_height)});
  l.trace = std::make_unique<HostTrace>(l);
  l.files = std::make_unique<platform::DesktopFiles>(appRoot, writable);
  l.director.setResourceReader([files = l.files.get()](const std::string& name) { return files->readFile(name); });
  l.prefs = std::make_unique<platform::FilePreferences>(writable + "preferences.txt");
  l.log = std::make_unique<platform::Log>([&l](const std::string& line) {
    if (l.host.log_line) l.host.log_line(l.host.user, line.c_str());
  });
  l.native = std::make_unique<HostNative>(l);
  l.network = std::make_unique<HostNetwork>(l.host);
  platform::CurlHttpOptions httpOptions;
  if (o.extra_ca_pem) httpOptions.extraCaPem = o.extra_ca_pem;
  l.curl = std::make_unique<platform::CurlHttpClient>(l.loop, writable, httpOptions);
  if (!l.curl->setupError().empty()) return fail(LAUNCHER_ERR_SETUP, "extra_ca_pem: " + l.curl->setupError());
  l.http = std::make_unique<launcher::app::TracingHttpClient>(*l.curl, *l.trace);
  l.lua = std::make_unique<platform::LuaRuntime>(l.globals, *l.log);
  l.services.reset(new launch::Services{l.loop, l.director, l.globals, *l.log, *l.files, *l.prefs, *l.native, *l.network,
                                        *l.http, l.sdk, *l.lua, l.video, *l.trace, l.patcher});
  l.launcher = std::make_unique<launch::Launcher>(*l.services, supplied);
  // FileUtil keeps files on "windows"; it reads the platform name of the updater's device facts.
  launcher::clientutil::registerClientModules(*l.lua, *l.files, *l.log, [launcher = l.launcher.get()]() {
    return launcher->updaterModule().device.platform().value_or("");
  });
  l.director.setSceneObserver([&l](engine::Scene& scene) {
    auto* us = dynamic_cast<launch::UpdateScene*>(&scene);
    if (!us) return;
    auto keep = [&l](const launch::LoadingProgress& p) {
      std::lock_guard<std::mutex> lock(l.mu);
      l.progress = p;
      l.started = true;
    };
    us->setProgressObserver(keep);
    keep(us->progress());  // what the screen showed before the observer was there
  });
  return LAUNCHER_OK;
}

// Runs `fn` on the launch's loop thread at its next step; false when the launch has ended.
bool post(launcher_launch* l, std::function<void()> fn) {
  if (l->ended) return false;
  l->loop.post([l, fn = std::move(fn)] {
    try {
      fn();
    } catch (const std::exception& e) {
      l->internalFailure(e.what());
    } catch (...) {
      l->internalFailure("unknown exception");
    }
  });
  return true;
}

}  // namespace

extern "C" {

int launcher_version(void) { return LAUNCHER_C_VERSION; }

const char* launcher_last_error(void) { return lastError.c_str(); }

int launcher_create(const launcher_options* options, const launcher_host* host, launcher_launch** out) {
  lastError.clear();
  if (!out) return fail(LAUNCHER_ERR_ARGUMENT, "out is NULL");
  *out = nullptr;
  if (!options) return fail(LAUNCHER_ERR_ARGUMENT, "options is NULL");
  try {
    auto l = std::make_unique<launcher_launch>();
    l->options = LAUNCHER_OPTIONS_INIT;
    l->host = LAUNCHER_HOST_INIT;
    if (!readVersioned(options, LAUNCHER_OPTIONS_VERSION, sizeof(launcher_options), "launcher_options", &l->options))
      return LAUNCHER_ERR_VERSION;
    if (host && !readVersioned(host, LAUNCHER_HOST_VERSION, sizeof(launcher_host), "launcher_host", &l->host))
      return LAUNCHER_ERR_VERSION;
    const int status = assemble(*l);
    // The strings are the host's: the launch keeps none of its pointers past this call.
    l->options.app_root = l->options.writable = l->options.extra_ca_pem = nullptr;
    l->options.settings = nullptr;
    l->options.settings_count = 0;
    if (status != LAUNCHER_OK) return status;
    *out = l.release();
    return LAUNCHER_OK;
  } catch (const std::exception& e) {
    return fail(LAUNCHER_ERR_INTERNAL, std::string("cannot make the launch: ") + e.what());
  } catch (...) {
    return fail(LAUNCHER_ERR_INTERNAL, "cannot make the launch");
  }
}

int launcher_step(launcher_launch* l, double* next_due) {
  lastError.clear();
  if (!l) return fail(LAUNCHER_ERR_ARGUMENT, "launch is NULL");
  if (l->mode == launcher_launch::Mode::Threaded)
    return fail(LAUNCHER_ERR_STATE, "the launch runs on its own thread");
  try {
    if (l->mode == launcher_launch::Mode::Idle) {
      l->mode = launcher_launch::Mode::Stepped;
      l->begin();
    }
    if (!l->loop.stopped()) l->loop.runDue();
    if (next_due) *next_due = std::max(0.0, l->loop.nextDeadline() - l->loop.now());
    if (l->loop.stopped()) l->ended = true;
    return l->ended ? LAUNCHER_STEP_ENDED : LAUNCHER_STEP_RUNNING;
  } catch (const std::exception& e) {
    return l->internalFailure(e.what());
  } catch (...) {
    return l->internalFailure("unknown exception");
  }
}

int launcher_start_thread(launcher_launch* l) {
  lastError.clear();
  if (!l) return fail(LAUNCHER_ERR_ARGUMENT, "launch is NULL");
  if (l->mode != launcher_launch::Mode::Idle) return fail(LAUNCHER_ERR_STATE, "the launch was already started");
  try {
    l->mode = launcher_launch::Mode::Threaded;
    l->thread = std::thread([l] {
      try {
        l->begin();
        if (!l->loop.stopped()) l->loop.run();
      } catch (const std::exception& e) {
        l->internalFailure(e.what());
      } catch (...) {
        l->internalFailure("unknown exception");
      }
      l->ended = true;
    });
    return LAUNCHER_OK;
  } catch (const std::exception& e) {
    l->mode = launcher_launch::Mode::Idle;
    return fail(LAUNCHER_ERR_INTERNAL, std::string("cannot start the launch's thread: ") + e.what());
  }
}

int launcher_answer_alert(launcher_launch* l, uint64_t alert_id, int button) {
  lastError.clear();
  if (!l) return fail(LAUNCHER_ERR_ARGUMENT, "launch is NULL");
  try {
    launcher_launch::PendingAlert alert;
    {
      std::lock_guard<std::mutex> lock(l->mu);
      auto it = l->alerts.find(alert_id);
      if (it == l->alerts.end()) return fail(LAUNCHER_ERR_ARGUMENT, "alert " + std::to_string(alert_id) + " is not up");
      if (button < 1 || static_cast<size_t>(button) > it->second.buttons)
        return fail(LAUNCHER_ERR_ARGUMENT, "alert " + std::to_string(alert_id) + " has no button " + std::to_string(button));
      alert = std::move(it->second);
      l->alerts.erase(it);
    }
    auto shared = std::make_shared<launcher_launch::PendingAlert>(std::move(alert));
    if (!post(l, [l, shared, button] {
          l->record("alert", {{"title", shared->title}, {"message", shared->message},
                              {"buttons", platform::Value::list(shared->labels)}, {"answer", button}});
          if (shared->onPressed) shared->onPressed(button);
        }))
      return fail(LAUNCHER_ERR_STATE, "the launch has ended");
    return LAUNCHER_OK;
  } catch (const std::exception& e) {
    return fail(LAUNCHER_ERR_INTERNAL, e.what());
  }
}

int launcher_touch(launcher_launch* l, int phase, int id, float x, float y) {
  lastError.clear();
  if (!l) return fail(LAUNCHER_ERR_ARGUMENT, "launch is NULL");
  if (phase < LAUNCHER_TOUCH_BEGAN || phase > LAUNCHER_TOUCH_CANCELLED)
    return fail(LAUNCHER_ERR_ARGUMENT, "phase " + std::to_string(phase) + " is not a launcher_touch_phase");
  try {
    if (!post(l, [l, phase, id, x, y] {
          const engine::Vec2 at = engine::designPointAt(l->director, l->frameWidth, l->frameHeight, x, y);
          l->director.dispatcher().dispatch(static_cast<engine::EventDispatcher::Phase>(phase), {engine::Touch{id, at}});
        }))
      return fail(LAUNCHER_ERR_STATE, "the launch has ended");
    return LAUNCHER_OK;
  } catch (const std::exception& e) {
    return fail(LAUNCHER_ERR_INTERNAL, e.what());
  }
}

int launcher_mark_ready(launcher_launch* l) {
  lastError.clear();
  if (!l) return fail(LAUNCHER_ERR_ARGUMENT, "launch is NULL");
  try {
    if (!post(l, [l] { l->launcher->releaseTrial().markReady(); })) return fail(LAUNCHER_ERR_STATE, "the launch has ended");
    return LAUNCHER_OK;
  } catch (const std::exception& e) {
    return fail(LAUNCHER_ERR_INTERNAL, e.what());
  }
}

int launcher_get_progress(launcher_launch* l, launcher_progress* progress) {
  lastError.clear();
  if (!l || !progress) return fail(LAUNCHER_ERR_ARGUMENT, "launch or progress is NULL");
  launcher_progress out = LAUNCHER_PROGRESS_INIT;
  if (!readVersioned(progress, LAUNCHER_PROGRESS_VERSION, sizeof(launcher_progress), "launcher_progress", &out))
    return LAUNCHER_ERR_VERSION;
  {
    std::lock_guard<std::mutex> lock(l->mu);
    out.started = l->started;
    out.handed_over = l->handedOver;
    out.has_bar = l->progress.hasBar;
    out.percent = l->progress.percent;
    copyText(l->progress.status, out.status, sizeof out.status);
    copyText(l->progress.percentText, out.percent_text, sizeof out.percent_text);
    copyText(l->progress.speedText, out.speed_text, sizeof out.speed_text);
    copyText(l->progress.tip, out.tip, sizeof out.tip);
  }
  out.ended = l->ended;
  std::memcpy(static_cast<void*>(progress), &out, progress->struct_size);
  return LAUNCHER_OK;
}

int launcher_stop(launcher_launch* l) {
  lastError.clear();
  if (!l) return fail(LAUNCHER_ERR_ARGUMENT, "launch is NULL");
  l->ended = true;
  l->loop.stop();
  return LAUNCHER_OK;
}

void launcher_destroy(launcher_launch* l) {
  if (!l) return;
  try {
    l->ended = true;
    l->loop.stop();
    if (l->thread.joinable()) l->thread.join();
    // No timed action of the scene survives the launch.
    l->director.purge();
    delete l;
  } catch (...) {
    // Leaking is all that is left when tearing down throws.
  }
}

}  // extern "C"
