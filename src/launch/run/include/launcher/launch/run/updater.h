#pragma once
// The resource updater: one update run at a time brings the download folder up to the resource
// version of the server configuration. A run reads its inputs once (run_inputs.h); a
// ManifestSource fetches the remote manifest from the mirrors in turn; the comparison with the
// local index makes a DownloadPlan, which a DownloadRunner carries out: its workers fetch and
// store the differing files. Everything runs on the main thread, driven by HTTP notifications
// and the delayed calls of the hooks; nothing waits for a frame.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "launcher/launch/core/life_token.h"
#include "launcher/launch/core/request_group.h"
#include "launcher/launch/core/services.h"
#include "launcher/launch/core/settings.h"
#include "launcher/launch/run/deltas.h"
#include "launcher/launch/run/download_plan.h"
#include "launcher/launch/run/download_runner.h"
#include "launcher/launch/run/file_store.h"
#include "launcher/launch/run/manifest.h"
#include "launcher/launch/run/manifest_source.h"
#include "launcher/launch/run/removals.h"
#include "launcher/launch/run/run_inputs.h"
#include "launcher/launch/run/updater_hooks.h"
#include "launcher/platform/value.h"

namespace launcher::launch {

class ReleaseTrial;

class Updater {
 public:
  using AlertHook = std::function<void(const std::string& title, const std::string& message,
                                       const std::vector<std::string>& buttons, std::function<void(int buttonIndex)>)>;
  using DelayHook = std::function<void(std::function<void()>, double seconds)>;
  // State name and value: a text, or for "progress" a table whose array holds downloadSize, totalSize.
  using UpdateHandler = std::function<void(const std::string& state, const platform::Value& value)>;

  // Where a run stands. update() or updateSecond() while a run is under way replaces it: the old
  // run's index is written when it stored files, its requests are cancelled and none of its
  // delayed calls or alert answers runs any more (trace "run_replaced"); the new run starts at
  // the first mirror. So there is never more than one run's requests in flight.
  enum class Phase {
    Idle,              // no run yet
    Fetching,          // manifest attempts, the mirrors-exhausted alert between passes
    Downloading,       // compared; workers start, fetch and store (the error alert included)
    Ending,            // every entry finished; "success" follows
    Finished,          // "success" sent
  };

  // Largest inflated size of a remote manifest or of one stored text file; beyond it the
  // manifest attempt or the store fails rather than exhausting memory or disk.
  static constexpr int64_t kMaxInflatedBytes = RunLimits::kMaxInflatedBytes;
  static constexpr int64_t kMaxManifestBytes = RunLimits::kMaxManifestBytes;
  static constexpr int kStoreFailuresBeforeCounting = DownloadPlan::kStoreFailuresBeforeCounting;
  static constexpr int kErrorLimit = DownloadPlan::kErrorLimit;
  static constexpr int kMaxWorkers = RunLimits::kMaxWorkers;

  // The opt-in fast lane. Mixed case like the key below, so only the app's own settings can set
  // them. Unset, a run has kMaxWorkers workers, a worker waits 1/60 s between taking an entry and
  // starting it (and after a failure), and worker i of n starts after 1 + i/n s. A studio may ask
  // for more workers (at most kWorkersCeiling) and a shorter wait w, which also shortens the
  // start offsets to 60·w·(1 + i/n) s; w = 0 starts every worker at once. A value that is not a
  // number in range is ignored (trace "bad_setting") and the default holds.
  static constexpr const char* kWorkersSetting = kDownloadWorkersSetting;
  static constexpr const char* kStepSetting = kDownloadStepSetting;
  static constexpr int kWorkersCeiling = 64;

  // The setting naming the publisher's Ed25519 public key (64 hex characters). Mixed case, so the
  // server configuration, which sets only upper-case names, can neither replace nor remove it.
  // Set and not empty, a run accepts a manifest only with a valid signed envelope (the manifest
  // URL + ".sig", formats/signed_envelope.h) that names its bytes, name, version and locale, has
  // not expired and is not below the highest version accepted under the key (signed_documents.h),
  // and stores a file only when its content has the MD5 of its manifest entry. Unset or empty,
  // nothing is checked.
  static constexpr const char* kPublicKeySetting = kResourcePublicKeySetting;
  // The preference naming the resource version of a main run that began replacing files and has
  // not ended (absent: none), and the mirrors it fetched from. Set at the comparison, removed by
  // updateFinalResInfo (or by the rollback that undoes the run).
  static constexpr const char* kUnfinishedRunSetting = kUnfinishedRunPreference;
  struct UnfinishedRun {
    std::string version;  // the resources element's resversion the run fetched
    std::string mirrors;  // its mirror list, comma-separated ("" when not recorded)
  };
  // The cut run the preferences record; nullopt when the last main run ended.
  static std::optional<UnfinishedRun> unfinishedRun(const platform::Preferences& prefs);
  static constexpr const char* kSignatureSuffix = RunLimits::kSignatureSuffix;
  // Switch (off by default; mixed case, so out of the server configuration's reach): store a file
  // only when its content has its entry's MD5, without signatures. For publishers whose md5 is
  // the content's, as `mirror publish` writes it.
  static constexpr const char* kVerifyMd5Setting = launch::kVerifyMd5Setting;
  // Resume of cut transfers, on unless this setting is "0", "false" or "off" (mixed case: out of
  // the server configuration's reach). A file stored as served keeps the bytes of a cut transfer
  // beside it and asks for the rest with Range and If-Range; a text file's bytes are kept as served
  // too and inflated once whole.
  static constexpr const char* kResumeSetting = launch::kResumeSetting;
  // Deltas switch on only when the server configuration announces them: the resources element's
  // attribute kDeltasAttribute lists the versions whose mirrors hold a delta index. Then a run
  // whose device holds files asks for its version's index beside each manifest attempt (a short
  // time-out, any failure is no deltas) and, for an entry whose old content the device holds,
  // fetches the delta instead of the file (launch/deltas.h); any delta failure fetches the file.
  // This setting, "0", "false" or "off" (mixed case: out of the server configuration's reach),
  // keeps them off whatever is announced. Without deltas a run is what it was without them.
  static constexpr const char* kDeltasSetting = launch::kDeltasSetting;
  static constexpr const char* kDeltasAttribute = "deltas";
  // The resources element's attribute listing the versions whose folders hold a removal list
  // (run/removals.h); a second run never reads one.
  static constexpr const char* kRemovalsAttribute = "removals";
  // Whether the resources element's `attribute` lists `version` among its comma-separated
  // versions: how the server announces what a version's mirrors hold beyond the plain layout. A
  // mirror that announces nothing is asked for nothing more. Judged for the version a run
  // fetches, which a finished cut run or a rollback names rather than the configuration.
  static bool announced(const platform::Globals& globals, const char* attribute, const std::string& version);
  // A signed run takes its version's SHA-256 list compressed, envelope and signed size first
  // (run/sha_list_source.h), only when the resources element's attribute
  // formats::kCompressedShaListAttribute lists the version; otherwise the plain list.
  // A file whose entry names a whole-number size is read at most that far: exactly the size for
  // a file stored as served, the size plus this slack for a text file (whose inflated size
  // kMaxInflatedBytes caps); a file stored as served whose body has another length is not stored.
  // Entries without a numeric size, and 64-bit script URLs that fetch another file than the
  // entry's, are read up to kMaxInflatedBytes.
  static constexpr int64_t kTextBodySlack = RunLimits::kTextBodySlack;

  // The state names of the update-handler protocol; of them the run sends only kDownStart.
  static const std::map<std::string, std::string> STATES;
  // The protocol's error names; the run sends none of them.
  static const std::map<std::string, std::string> ERRORS;

  // `hooks` must outlive the updater, and so must `trial` (optional), which keeps what a main run
  // replaces and puts the recorded release on trial.
  Updater(Services& services, FileStore& store, UpdaterHooks& hooks, ReleaseTrial* trial = nullptr);
  ~Updater();
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  // Starts a main run (manifest "md5" LOCALETYPE ".zip"): keep-screen-on, report "checkupdate".
  // A run under way is replaced (see Phase). `version` replaces the server configuration's
  // resource version when not empty (the version gate resumes an unfinished signed version so).
  // `mirrors` (comma-separated) replaces the resources element's list when given: a cut run is
  // finished from the mirrors it fetched from when the configuration names none.
  void update(UpdateHandler handler, std::string version = "", std::optional<std::string> mirrors = std::nullopt);
  // With the rollback setting on, the hand-over undoes the cut run (the last-known-good set keeps
  // the release it replaced), so it need not be finished first.
  bool handOverUndoesCutRun() const;
  // Starts a second-pack run (manifest "md51.zip"), replacing a run under way the same way.
  void updateSecond(UpdateHandler handler);
  // Records the finished run: md5.txt when files are unsaved, then the version preferences.
  void updateFinalResInfo();
  // The update scene calls this when it exits; the run holds no platform object to release and
  // its state stays.
  void clean() {}

  // What the scene and the handler read and record.
  double downloadSpeed() const;
  void recordState(const std::string& state, const platform::Value& value);
  const std::string& state() const { return state_; }
  const platform::Value& stateValue() const { return stateValue_; }

  // Read-only views of the run.
  Phase phase() const { return phase_; }
  DownloadPlan::Progress progress() const;
  bool is64BitDevice() const { return is64Bit_; }

 private:
  // Everything of one run. When the next run starts, the old one is retired: its life token
  // goes, dropping its pending delayed calls and alert answers, and its request group goes,
  // cancelling its requests. The object itself lives on until a later delayed call, since the
  // start may come from inside one of its own callbacks.
  struct Run {
    Run(Updater& updater, RunInputs runInputs);
    // A delayed call of this run: dropped once it is retired or the updater goes.
    void later(double seconds, std::function<void()> fn);
    void retire();

    Updater& updater;
    RunInputs inputs;
    LifeToken life;
    std::optional<RequestGroup> requests;
    ManifestSource source;
    std::unique_ptr<DeltaIndexSource> deltaIndex;  // the delta index asked beside the manifest
    std::optional<DeltaOffers> offers;             // its answer, once it came
    std::function<void()> afterIndex;              // the comparison, waiting for that answer
    std::optional<bool> holdsFiles;                // the local index had entries when the run began
    std::unique_ptr<RemovalListSource> removalList;  // while the removal list is fetched
    // The listed files the new manifest does not name, removed when the run starts changing files.
    std::vector<formats::RemovalEntry> removals;
    std::unique_ptr<DownloadRunner> runner;  // from the comparison on
  };

  void startRun(UpdateHandler handler, bool second, std::string version,
                std::optional<std::string> mirrors = std::nullopt);
  // The comparison found files to replace: their entries leave the index on disk, and a main run
  // is recorded as unfinished.
  void beginChanges(const RunInputs& in, const Difference& diff, Md5Map& local);
  RunInputs readInputs(bool second);
  void checkUpdate(Run& run);
  void fetchDeltaIndex(Run& run);
  void readMd5File(Run& run, const std::string& manifestText, double speed);
  void compareWithIndex(Run& run, const std::string& manifestText, double speed);
  // Removes what the run's removal list names from the disk and from `local`, before any store.
  void applyRemovalList(Run& run, Md5Map& local, bool indexWritten);
  void startDownloads(Run& run, Difference diff, Md5Map local, double speed, DeltaOffers offers);
  void loadMd5File(Run& run);
  void send(const std::string& stateName, const platform::Value& value);
  void report(const std::string& event, const ReportFields& extra = {});
  // The pace settings, read at the start of each run.
  void readPacing(RunInputs& inputs);
  bool resumeOn() const;
  // A switch setting: `unset` when absent, off for "0", "false" or "off", on otherwise.
  bool switchOn(const char* setting, bool unset) const;

  Services& services_;
  FileStore& store_;
  UpdaterHooks& hooks_;
  ReleaseTrial* trial_;

  // Kept across runs of one updater, as the module keeps them across runs.
  bool is64Bit_ = false;
  double lastSpeed_ = 1;  // the estimate the latest run left, until a new one measures
  std::string state_;
  platform::Value stateValue_;

  Phase phase_ = Phase::Idle;
  UpdateHandler handler_;
  std::unique_ptr<Run> run_;
  // Runs replaced by a later start, kept until no call of theirs can be on the stack.
  std::vector<std::unique_ptr<Run>> retired_;
};

}  // namespace launcher::launch
