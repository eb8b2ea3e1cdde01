#pragma once
// The resource updater: one update run at a time brings the download folder up to the resource
// version of the server configuration. A ManifestSource fetches the remote manifest from the
// mirrors in turn; the comparison with the local index fills a DownloadQueue, whose workers fetch
// and store the differing files. Everything runs on the main thread, driven by HTTP notifications
// and the delayed calls of the hooks; nothing waits for a frame.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "launcher/launch/delayed_calls.h"
#include "launcher/launch/file_store.h"
#include "launcher/launch/life_token.h"
#include "launcher/launch/manifest.h"
#include "launcher/launch/partial_download.h"
#include "launcher/launch/request_group.h"
#include "launcher/launch/services.h"
#include "launcher/platform/value.h"

namespace launch {

// What an update run needs from its surroundings, given to the updater when it is made. Every
// method is called on the main thread and returns at once.
// The delayed calls are the scene's (see DelayedCalls).
class UpdaterHooks : public DelayedCalls {
 public:
  // Shows the native alert; `callback` later gets the 1-based index of the pressed button.
  virtual void showAlert(const std::string& title, const std::string& message,
                         const std::vector<std::string>& buttons, std::function<void(int buttonIndex)> callback) = 0;
  // Sends one event report; fire and forget.
  virtual void sendReport(const std::string& event, int level) = 0;
};

// Hooks without a scene: delays on the event loop, alerts straight to the native dialog, reports
// dropped. For tools and tests that run the updater alone.
class LoopUpdaterHooks final : public UpdaterHooks {
 public:
  explicit LoopUpdaterHooks(Services& services) : services_(services) {}
  ~LoopUpdaterHooks() override;
  void performWithDelay(std::function<void()> fn, double seconds) override;
  void stopPerformWithDelay() override;
  void showAlert(const std::string& title, const std::string& message, const std::vector<std::string>& buttons,
                 std::function<void(int buttonIndex)> callback) override;
  void sendReport(const std::string&, int) override {}

 private:
  Services& services_;
  std::unordered_set<engine::TimerId> timers_;
};

// Whether a run checks what it fetches (see Updater::kPublicKeySetting).
enum class Verification { Off, On, BadKey };

// Fetches one run's remote manifest: mirrors in list order, 30 s per attempt, 1 s between
// attempts, the mirrors-exhausted alert after a pass, and with a public key the detached signature.
class ManifestSource {
 public:
  using Delay = std::function<void(double seconds, std::function<void()>)>;
  struct Events {
    // A manifest request has been started.
    std::function<void()> attemptStarted;
    // The inflated manifest, with the speed its fetch measured (bytes per second, at least 1).
    std::function<void(const std::string& text, double speed)> fetched;
  };

  ManifestSource(Services& services, UpdaterHooks& hooks, RequestGroup& requests, Delay later, Events events);

  // A new run: the mirror list and the check its manifests must pass; the next attempt takes
  // the first mirror.
  void begin(std::vector<std::string> mirrors, Verification verification, std::string publicKeyHex);
  // One attempt at the next mirror, or the mirrors-exhausted alert after the last one.
  void attempt(const std::string& manifestName);

  // The base URL of the latest attempt ("mirror/resversion/"); the files of the run come from it.
  const std::string& baseUrl() const { return baseUrl_; }
  // 1-based mirror of the latest attempt; 0 before the first attempt of a pass.
  int mirrorIndex() const { return mirrorIndex_; }
  Verification verification() const { return verification_; }

 private:
  void onManifestEvent(const platform::HttpEvent& event, platform::HttpRequest& request, const std::string& name,
                       int64_t startedAt);
  void retry(const std::string& name, platform::HttpRequest& request);
  void fetchSignature(const std::string& name, std::string manifest, int64_t elapsed);
  void onSignatureEvent(const platform::HttpEvent& event, platform::HttpRequest& request, const std::string& name,
                        const std::string& manifest, int64_t elapsed);
  void accept(std::string_view manifest, int64_t length, int64_t elapsed, const std::string& name,
              platform::HttpRequest& request);
  std::string resourceVersion() const;

  Services& services_;
  UpdaterHooks& hooks_;
  RequestGroup& requests_;
  Delay later_;
  Events events_;
  std::vector<std::string> mirrors_;
  int mirrorIndex_ = 0;
  std::string baseUrl_;
  Verification verification_ = Verification::Off;
  std::string publicKeyHex_;
  LifeToken life_;
};

// The download workers of one run: the queue of differing entries, up to five workers taking
// from it, failed entries queued again at the end, the error limit with its alert, the local index
// and its periodic writes, and the speed estimate.
class DownloadQueue {
 public:
  using Delay = ManifestSource::Delay;
  struct Events {
    // A file was stored: bytes stored so far and bytes to store.
    std::function<void(double stored, double total)> stored;
    // The first step that finds every entry finished.
    std::function<void()> finished;
  };
  // How the files of this run are fetched and checked, and at what pace.
  struct Source {
    std::string baseUrl;
    bool script64 = false;
    bool inflateSave = false;
    Verification verification = Verification::Off;
    // Every stored file must have its entry's MD5, without signatures (Updater::kVerifyMd5Setting).
    bool verifyMd5 = false;
    int workers = 5;
    double step = 1.0 / 60;  // between taking an entry and starting it, and after a failure
    // A cut transfer of a file stored as served keeps its bytes and asks for the rest.
    bool resume = true;
    // Called with the stored path just before a fetched file replaces or adds it.
    std::function<void(const std::string& storedPath)> beforeStore;
  };
  struct Progress {
    int count = 0;      // differing entries of the run
    int finished = 0;   // stored, or answered with status 400 or above
    double storedBytes = 0;
    double totalBytes = 0;
  };

  DownloadQueue(Services& services, UpdaterHooks& hooks, FileStore& store, RequestGroup& requests, Delay later,
                double& speed, Events events);

  // The comparison's result replaces whatever an earlier run left.
  void fill(Difference difference, Md5Map localIndex, Source source);
  // Schedules the smaller of the worker count and the entry count of worker starts (1 + i/n s at
  // the default step, scaled with it), or returns false when no entry differs.
  bool startWorkers();
  // Writes the local index when files were stored since its last write. False when a write failed.
  bool saveIfUnsaved();

  Progress progress() const { return progress_; }
  const Md5Map& localIndex() const { return index_; }
  // Whether `relative` (below the download folder) is a kept partial download, or its tag, of a
  // queued entry with the same manifest value, which the leftover cleanup must spare.
  bool isResumablePartial(const std::string& relative) const;

 private:
  struct PendingStart {
    uint64_t token;
    ManifestEntry entry;
  };
  enum class StoreOutcome { Stored, NotStored, ContentMismatch, SizeMismatch, NoSpace };
  // One request of an entry: when it started, and where a resumed one asked the body to begin.
  struct Attempt {
    int64_t startedAt = 0;
    uint64_t resumeFrom = 0;  // 0: the whole file
    std::string validator;    // sent as If-Range when resuming
    bool appends = false;     // the client appends the body to the partial as it arrives
  };

  void step();
  // The worker's next step sees the failure count without this failure, which counts after it.
  void stepThenCountFailure(bool failed);
  void start(const ManifestEntry& entry);
  void onEvent(const platform::HttpEvent& event, const ManifestEntry& entry, const Attempt& attempt,
               platform::HttpRequest& request);
  void onCompleted(const ManifestEntry& entry, const Attempt& attempt, platform::HttpRequest& request);
  StoreOutcome storeResponse(platform::HttpRequest& request, const ManifestEntry& entry, const Attempt& attempt);
  // Whether the entry's cut transfers are kept for resuming: resume on, stored as served, with a
  // whole size, fetched from its own URL.
  bool resumable(const ManifestEntry& entry) const;
  // After a failed transfer: keeps what arrived of a 200 or of the asked-for 206, and drops the
  // partial when the answer makes it useless.
  void keepPartial(const ManifestEntry& entry, const Attempt& attempt, platform::HttpRequest& request);
  // Whether `attempt` may use and change the entry's partial: resumable, and no other attempt's
  // client is appending to it.
  bool ownsPartial(const ManifestEntry& entry, const Attempt& attempt) const;
  // The attempt's client writes no more: its partial is free for the next.
  void endAttempt(const ManifestEntry& entry, const Attempt& attempt);
  std::string targetOf(const ManifestEntry& entry) const { return store_.downloadPath() + entry.storedPath; }
  void onStored(const ManifestEntry& entry, int64_t startedAt);
  bool saveIndex();
  // The download-error or the disk-full alert: cancels every pending delayed call and queues again
  // the entries whose start that took; "重試" clears the failure count and starts new workers
  // 1/30 s later, "退出" ends the process. `showing` (a member) is true while it is on screen.
  void showRetryAlert(const char* message, bool& showing);
  std::string urlOf(const ManifestEntry& entry) const;
  // False when the 64-bit script rule makes the URL name another file than the entry's.
  bool fetchesOwnFile(const ManifestEntry& entry) const;

  Services& services_;
  UpdaterHooks& hooks_;
  FileStore& store_;
  RequestGroup& requests_;
  Delay later_;
  double& speed_;
  Events events_;
  PartialDownloads partials_;
  // Stored paths whose partial a client is appending to now. Another entry of the same stored
  // path (a locale variant) leaves that partial alone meanwhile, so two answers never mix in it.
  std::set<std::string> appending_;

  // The run's state, replaced as a whole by fill().
  Source source_;
  std::deque<ManifestEntry> queue_;
  // Entries taken off the queue whose request start is still a pending delayed call.
  std::vector<PendingStart> pendingStarts_;
  // Consecutive failed stores per manifest path.
  std::unordered_map<std::string, int> storeFailures_;
  Md5Map index_;
  Progress progress_;
  int errorCount_ = 0;
  int unsaved_ = 0;  // files stored since the last write of the local index
  bool ended_ = false;
  bool alertShowing_ = false;
  bool diskFullShowing_ = false;
  uint64_t nextToken_ = 0;
  LifeToken life_;
};

class ReleaseTrial;

class Updater {
 public:
  using AlertHook = std::function<void(const std::string& title, const std::string& message,
                                       const std::vector<std::string>& buttons, std::function<void(int buttonIndex)>)>;
  using DelayHook = std::function<void(std::function<void()>, double seconds)>;
  // State name and value: a text, or for "progress" a table whose array holds downloadSize, totalSize.
  using UpdateHandler = std::function<void(const std::string& state, const platform::Value& value)>;

  // Where a run stands.
  enum class Phase {
    Idle,              // no run yet
    Fetching,          // manifest attempts, the mirrors-exhausted alert between passes
    Downloading,       // compared; workers start, fetch and store (the error alert included)
    Ending,            // every entry finished; "success" follows
    Finished,          // "success" sent
  };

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
  // Set and not empty, a run accepts a manifest only with a valid signed envelope (the manifest
  // URL + ".sig", formats/signed_envelope.h) that names its bytes, name, version and locale, has
  // not expired and is not below the highest version accepted under the key (signed_documents.h),
  // and stores a file only when its content has the MD5 of its manifest entry. Unset or empty,
  // nothing is checked.
  static constexpr const char* kPublicKeySetting = "ResourcePublicKey";
  static constexpr const char* kSignatureSuffix = ".sig";
  // Switch (off by default; mixed case, so out of the server configuration's reach): store a file
  // only when its content has its entry's MD5, without signatures. For publishers whose md5 is
  // the content's, as `mirror publish` writes it.
  static constexpr const char* kVerifyMd5Setting = "VerifyResourceMd5";
  // Resume of cut transfers, on unless this setting is "0", "false" or "off" (mixed case: out of
  // the server configuration's reach). A file stored as served keeps the bytes of a cut transfer
  // beside it and asks for the rest with Range and If-Range; text files start over.
  static constexpr const char* kResumeSetting = "ResumeDownloads";
  // A file whose entry names a whole-number size is read at most that far: exactly the size for
  // a file stored as served, the size plus this slack for a text file (whose inflated size
  // kMaxInflatedBytes caps); a file stored as served whose body has another length is not stored.
  // Entries without a numeric size, and 64-bit script URLs that fetch another file than the
  // entry's, are read up to kMaxInflatedBytes.
  static constexpr int64_t kTextBodySlack = 64 << 10;

  // The state names of the update-handler protocol; of them the run sends only kDownStart.
  static const std::map<std::string, std::string> STATES;

  // `hooks` must outlive the updater, and so must `trial` (optional), which keeps what a main run
  // replaces and puts the recorded release on trial.
  Updater(Services& services, FileStore& store, UpdaterHooks& hooks, ReleaseTrial* trial = nullptr);
  ~Updater();
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  // Starts a main run (manifest "md5" LOCALETYPE ".zip"): keep-screen-on, report "checkupdate".
  void update(UpdateHandler handler);
  // Starts a second-pack run (manifest "md51.zip").
  void updateSecond(UpdateHandler handler);
  // Records the finished run: md5.txt when files are unsaved, then the version preferences.
  void updateFinalResInfo();
  // The update scene calls this when it exits; the run holds no platform object to release and
  // its state stays.
  void clean() {}

  // What the scene and the handler read and record.
  double downloadSpeed() const { return speed_; }
  void recordState(const std::string& state, const platform::Value& value);
  const std::string& state() const { return state_; }
  const platform::Value& stateValue() const { return stateValue_; }

  // Read-only views of the run.
  Phase phase() const { return phase_; }
  DownloadQueue::Progress progress() const { return queue_.progress(); }
  bool is64BitDevice() const { return is64Bit_; }

 private:
  void startRun(UpdateHandler handler, bool second, const std::string& manifestName);
  void checkUpdate(const std::string& manifestName);
  void readMd5File(const std::string& manifestText);
  void loadMd5File();
  void send(const std::string& stateName, const platform::Value& value);
  void report(const std::string& event);
  void later(double seconds, std::function<void()> fn);
  std::string resourceVersion() const;
  // The pace settings, read at the start of each run.
  void readPacing();
  bool resumeOn() const;

  Services& services_;
  FileStore& store_;
  UpdaterHooks& hooks_;
  ReleaseTrial* trial_;
  // Delayed calls check it, so nothing runs on a destroyed updater.
  LifeToken life_;
  RequestGroup requests_;

  // Kept across runs of one updater, as the module keeps them across runs.
  bool is64Bit_ = false;
  bool canInflateSave_ = false;
  double speed_ = 1;
  std::string state_;
  platform::Value stateValue_;

  // The current run; startRun resets it.
  Phase phase_ = Phase::Idle;
  UpdateHandler handler_;
  bool isSecondRes_ = false;
  int workers_ = kMaxWorkers;
  double step_ = 1.0 / 60;

  ManifestSource source_;
  DownloadQueue queue_;
};

// The download URL's path on a 64-bit device: every "script" replaced by "script64", left to
// right without overlap.
std::string script64Url(std::string_view url);
// The per-file time-out: 10 s plus the time `size` bytes need at `speed`, rounded up.
int fileTimeoutFor(double size, double speed);
// The body limit of a file request (see Updater::kTextBodySlack); `entrysOwnUrl` is false when
// the 64-bit script rule made the URL name another file.
int64_t fileBodyLimitFor(const ManifestEntry& entry, bool entrysOwnUrl);

}  // namespace launch
