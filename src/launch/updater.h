#pragma once
// The resource updater: one update run at a time brings the download folder up to the resource
// version of the server configuration. It fetches the remote manifest from the mirrors in turn,
// compares it with the local index, and lets up to five download workers fetch and store the
// differing files. Everything runs on the main thread, driven by HTTP notifications and the
// delayed calls of `performWithDelayGlobal`; nothing waits for a frame.
//
// State is public on purpose: the update scene reads `downloadSpeed`, `state` and `stateValue`,
// and the counters are the run's observable contract.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "engine/event_loop.h"
#include "launch/file_store.h"
#include "launch/manifest.h"
#include "launch/services.h"
#include "platform/value.h"

namespace launch {

class Updater {
 public:
  using ReportHook = std::function<void(const std::string& event, int level)>;
  using AlertHook = std::function<void(const std::string& title, const std::string& message,
                                       const std::vector<std::string>& buttons, std::function<void(int buttonIndex)>)>;
  using DelayHook = std::function<void(std::function<void()>, double seconds)>;
  // State name and value: a text, or for "progress" a table whose array holds downloadSize, totalSize.
  using UpdateHandler = std::function<void(const std::string& state, const platform::Value& value)>;

  // Largest inflated size of a remote manifest or of one stored text file; beyond it the
  // manifest attempt or the store fails rather than exhausting memory or disk.
  static constexpr int64_t kMaxInflatedBytes = int64_t{256} << 20;
  // Consecutive failed stores of one entry after which each further one counts as a failure
  // toward the error limit, so a file that can never be written ends in the download-error alert.
  static constexpr int kStoreFailuresBeforeCounting = 3;
  static constexpr int kErrorLimit = 10;
  static constexpr int kMaxWorkers = 5;

  // The opt-in fast lane. Mixed case like the key below, so only the app's own settings can set
  // them. Unset, a run has kMaxWorkers workers, a worker waits 1/60 s between taking an entry and
  // starting it (and after a failure), and worker i of n starts after 1 + i/n s. A studio may ask
  // for more workers (at most kWorkersCeiling) and a shorter wait w, which also shortens the
  // start offsets to 60·w·(1 + i/n) s; w = 0 starts every worker at once. A value that is not a
  // number in range is ignored (trace "bad_setting") and the default holds.
  static constexpr const char* kWorkersSetting = "DownloadWorkers";
  static constexpr const char* kStepSetting = "DownloadStepSeconds";
  static constexpr int kWorkersCeiling = 64;

  // The setting naming the publisher's Ed25519 public key (64 hex characters). Mixed case, so the
  // server configuration, which sets only upper-case names, can neither replace nor remove it.
  // Set and not empty, a run accepts a manifest only with a valid detached signature (the
  // manifest URL + ".sig": 64 raw bytes over the manifest as served) and stores a file only when
  // its content has the MD5 of its manifest entry. Unset or empty, nothing is checked.
  static constexpr const char* kPublicKeySetting = "ResourcePublicKey";
  static constexpr const char* kSignatureSuffix = ".sig";

  // Until the controller installs its hooks, delays run on services.loop and alerts go to
  // services.native.
  Updater(Services& services, FileStore& store, ReportHook sendReport);
  ~Updater();
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  // Hooks the controller installs.
  AlertHook showAlert;
  DelayHook performWithDelayGlobal;
  std::function<void()> stopPerformWithDelayGlobal;
  ReportHook sendReport;

  // Starts a main run (manifest "md5" LOCALETYPE ".zip"): keep-screen-on, report "checkupdate".
  void update(UpdateHandler handler);
  // Starts a second-pack run (manifest "md51.zip").
  void updateSecond(UpdateHandler handler);
  // One manifest attempt on the next mirror, or the mirrors-exhausted alert after the last.
  void checkUpdate(const std::string& manifestName);
  // Compares the inflated remote manifest with the local index and fills the queue.
  void readMd5File(const std::string& manifestText);
  // Starts the workers, or reports "success" when nothing differs.
  void loadMd5File();
  // Records the finished run: md5.txt when files are unsaved, then the version preferences.
  void updateFinalResInfo();
  // Nothing to release; the run state stays.
  void clean() {}

  // One worker step: take the next entry, bring up the error alert, or end the run.
  void downloadNextFile();
  // Starts the request of one queue entry.
  void downloadFile(const std::string& entry);
  // Handles one notification of a file request.
  void downloadFileBack(const platform::HttpEvent& event, const std::string& entry, platform::HttpRequest& request);

  // Run state; names as the update-handler protocol and the scene know them.
  std::vector<std::string> DOWNLOAD_URLS;
  int DOWNLOAD_URL_INDEX = 0;
  std::string DOWNLOAD_URL;
  double downloadSpeed = 1;
  std::deque<std::string> md5Array;
  int md5Count = 0;
  double totalSize = 0;
  double downloadSize = 0;
  int downloadIndex = 0;
  int errorCount = 0;
  int maxsave = 0;
  std::unordered_map<std::string, int64_t> fileInfo;
  Md5Map localMd5Map;
  bool isEnd = false;
  bool alertShowing = false;
  bool isSecondRes = false;
  bool canInflateSave = false;
  UpdateHandler handler;
  // Written by the update handler.
  std::string state;
  platform::Value stateValue;

  static const std::map<std::string, std::string> STATES;
  static const std::map<std::string, std::string> ERRORS;

  // Derived values of an entry, exposed for tests and tools.
  // The path with every "/xx-XX/" locale folder replaced by "/", left to right without overlap.
  static std::string storedPathOf(std::string_view path);
  // Every "script" replaced by "script64", left to right without overlap.
  static std::string script64Url(std::string_view url);
  // 10 s plus the time the size needs at `speed`, rounded up.
  static int timeoutFor(double size, double speed);
  bool is64BitDevice() const { return is64Bit_; }

 private:
  struct PendingStart {
    uint64_t token;
    std::string entry;
  };
  enum class Verification { Off, On, BadKey };
  enum class StoreOutcome { Stored, NotStored, ContentMismatch };

  void send(const std::string& stateName, const platform::Value& value);
  void report(const std::string& event);
  void later(double seconds, std::function<void()> fn);
  void startRun(UpdateHandler handler, bool second);
  std::string resourceVersion() const;
  void readPacing();
  void onManifestEvent(const platform::HttpEvent& event, platform::HttpRequest& request, const std::string& name,
                       int64_t startedAt);
  void retryManifest(const std::string& name, platform::HttpRequest& request);
  void fetchSignature(const std::string& name, std::string manifest, int64_t elapsed);
  void onSignatureEvent(const platform::HttpEvent& event, platform::HttpRequest& request, const std::string& name,
                        const std::string& manifest, int64_t elapsed);
  // Takes the speed estimate from the manifest fetch, inflates and compares; `request` is the one
  // to cancel when the manifest does not inflate.
  void acceptManifest(std::string_view manifest, int64_t length, int64_t elapsed, const std::string& name,
                      platform::HttpRequest& request);
  StoreOutcome storeResponse(platform::HttpRequest& request, const std::string& storedPath, std::string_view value);
  void onStored(const std::string& entry, const std::string& storedPath);
  void requeueUnstored(const std::string& entry);
  bool saveIndex();
  void showDownloadErrorAlert();
  bool isUsablePath(const std::string& path, const std::string& storedPath) const;
  uint64_t track(std::shared_ptr<platform::HttpRequest> request);
  void release(uint64_t id);

  Services& services_;
  FileStore& store_;
  bool is64Bit_ = false;
  // Read from kPublicKeySetting at the start of each run.
  Verification verification_ = Verification::Off;
  std::string publicKeyHex_;
  // Read from kWorkersSetting and kStepSetting at the start of each run.
  int workers_ = kMaxWorkers;
  double step_ = 1.0 / 60;
  uint64_t nextToken_ = 0;
  // Entries taken off the queue whose request start is still a pending delayed call.
  std::vector<PendingStart> pendingStarts_;
  // Consecutive failed stores per entry.
  std::unordered_map<std::string, int> storeFailures_;
  // Requests started and not yet finished, cancelled if the updater goes away first.
  std::map<uint64_t, std::shared_ptr<platform::HttpRequest>> live_;
  // Timers of the built-in delay hook.
  std::unordered_set<engine::TimerId> timers_;
  // Delayed calls and request handlers check it, so nothing runs on a destroyed updater.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace launch
