#pragma once
// The runner of one run's downloads: carries out what the plan (download_plan.h) decides with the
// delayed calls, the requests, the store and the alerts. Worker steps ask the plan for the next
// action; each attempt at an entry is an EntryFetch (entry_fetch.h), whole file or delta, whose
// one end goes back to the plan's table through onEnded(). Main thread only.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "launcher/formats/sha_list.h"
#include "launcher/launch/core/life_token.h"
#include "launcher/launch/core/request_group.h"
#include "launcher/launch/core/services.h"
#include "launcher/launch/run/deltas.h"
#include "launcher/launch/run/download_plan.h"
#include "launcher/launch/run/entry_fetch.h"
#include "launcher/launch/run/file_store.h"
#include "launcher/launch/run/manifest.h"
#include "launcher/launch/run/partial_download.h"
#include "launcher/launch/run/run_inputs.h"
#include "launcher/launch/run/updater_hooks.h"

namespace launcher::launch {

class DownloadRunner {
 public:
  using Delay = std::function<void(double seconds, std::function<void()>)>;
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
    Verification verification = Verification::Off;
    // Every stored file must have its entry's MD5, without signatures (Updater::kVerifyMd5Setting).
    bool verifyMd5 = false;
    int workers = RunLimits::kMaxWorkers;
    double step = RunLimits::kDefaultStep;  // between taking an entry and starting it, and after a failure
    // A cut transfer of a file stored as served keeps its bytes and asks for the rest.
    bool resume = true;
    // Called with the stored path just before a fetched file replaces or adds it.
    std::function<void(const std::string& storedPath)> beforeStore;
    // With a key, the signed SHA-256 list: every stored file must have the size and SHA-256 it
    // names for the entry's path, or it is not stored (trace "bad_sha256").
    std::shared_ptr<const formats::ShaList> shaList;
    // The last-known-good set is in use (its setting on): no entry may store into its folder.
    // Off, such a path is a file like any other, as it always was.
    bool keepsReleases = false;
  };

  // `life` is the run's token: alert answers are dropped once it ends.
  DownloadRunner(Services& services, UpdaterHooks& hooks, FileStore& store, RequestGroup& requests, Delay later,
                 Events events, Source source, DownloadPlan plan, const LifeToken& life);

  // Schedules the smaller of the worker count and the entry count of worker starts (1 + i/n s at
  // the default step, scaled with it), or returns false when no entry differs.
  bool startWorkers();
  // Before the workers start: the entries that are fetched as deltas of `offers`, those whose
  // local file has the base md5 that `held` (the local index's entries for the queued paths as
  // the run found them, before it forgot the entries it replaces) names (the file is read:
  // md5.txt is a hint).
  void planDeltas(DeltaOffers offers, const Md5Map& held);
  // Writes the local index when files were stored since its last write. False when a write failed.
  bool saveIfUnsaved();
  // The run's end, or its replacement: the local index written whole when this run appended to
  // it, otherwise as saveIfUnsaved. False when a write failed.
  bool recordIndex();

  const DownloadPlan& plan() const { return plan_; }
  // Whether `relative` (below the download folder) is a kept partial download, or its tag, of a
  // queued entry with the same manifest value, which the leftover cleanup must spare.
  bool isResumablePartial(const std::string& relative) const;

 private:
  // One worker step: what the plan decides, carried out; then, with `thenCountFailure`, the
  // failure of the attempt that asked for it counts toward the error limit (the step saw the
  // count without it).
  void step(bool thenCountFailure = false);
  // The attempt at one entry, whole or as its delta (EntryFetch), once its path is safe and the
  // store admits it (FileStore::admit). Its folders are made once per folder and run: a folder
  // made or found for an earlier entry is not looked at again until a store in it fails. What
  // keeps a link planted there from redirecting a write is the store's own walk
  // (Files::openAppend), which every file still takes.
  void start(const ManifestEntry& entry);
  // What the attempt asks for: the delta the plan has for the entry, or its whole file, with the
  // request's time-out and body limit.
  EntryRequest requestOf(const ManifestEntry& entry) const;
  // The one handler of an attempt's end: the plan's table says what it does (download_plan.h);
  // the trace, the index, the alert and the next step are carried out here.
  void onEnded(const ManifestEntry& entry, const EntryEnd& end);
  // How the entry's body is stored and judged (partial_download.h).
  FetchTarget fetchTargetOf(const ManifestEntry& entry) const;
  // A delta is fetched instead of the entry's file where the plan has one; any failure of it but
  // a dropped transfer or a full disk fetches the whole file at once, without counting toward
  // the error limit. A cut delta keeps its bytes and resumes like a file stored as served.
  FetchTarget deltaFetchTargetOf(const ManifestEntry& entry, const formats::DeltaOffer& offer) const;
  // Whether the entry's cut transfers are kept for resuming: resume on, with a whole size,
  // fetched from its own URL (a text file's body is kept as served, inflated once whole).
  bool resumable(const ManifestEntry& entry) const;
  // What the entry's stored content must be: its MD5 when `checkMd5`, and with the signed list
  // the size and SHA-256 it names for the entry's path.
  ContentRule contentRuleOf(const ManifestEntry& entry, bool checkMd5) const;
  std::string targetOf(const ManifestEntry& entry) const { return store_.downloadPath() + entry.storedPath; }
  bool saveIndex();
  // The download-error (diskFull false) or the disk-full alert, once the plan has asked for it:
  // cancels every pending delayed call; "重試" clears the failure count and starts new workers
  // 1/30 s later, "退出" ends the process.
  void showRetryAlert(bool diskFull);
  std::string urlOf(const ManifestEntry& entry) const;
  // False when the 64-bit script rule makes the URL name another file than the entry's.
  bool fetchesOwnFile(const ManifestEntry& entry) const;

  Services& services_;
  UpdaterHooks& hooks_;
  FileStore& store_;
  RequestGroup& requests_;
  Delay later_;
  Events events_;
  const Source source_;
  DownloadPlan plan_;
  DeltaOffers offers_;
  PartialDownloads partials_;
  LocalIndexWriter indexWriter_;
  std::set<std::string> readyFolders_;  // folder parts ("" or ending "/") made this run
  std::string lastFailure_ = "network";  // the last failure's traced name, for the failed-run report
  const LifeToken& life_;
};

// The download URL's path on a 64-bit device: every "script" replaced by "script64", left to
// right without overlap.
std::string script64Url(std::string_view url);
// The per-file time-out: 10 s plus the time `size` bytes need at `speed`, rounded up.
int fileTimeoutFor(double size, double speed);
// The least a file transfer must average to be worth waiting for, after a grace for the
// connection and a slow start: 4 KiB/s is what each of five workers gets on a 2G EDGE line
// (some 20 KiB/s), and far below any line a game update is played over.
inline constexpr double kMinUsefulBytesPerSecond = 4096;
inline constexpr int kDeadlineGraceSeconds = 20;
// The time-out a file request gets: fileTimeoutFor, but never past the whole-file deadline of
// the grace plus `size` at kMinUsefulBytesPerSecond, so a speed estimate that one slow manifest
// made tiny cannot let one slow server hold a launch for hours (a 1 MiB file: 276 s at most).
int fileRequestTimeoutFor(double size, double speed);
// The body limit of a file request (see Updater::kTextBodySlack); `entrysOwnUrl` is false when
// the 64-bit script rule made the URL name another file.
int64_t fileBodyLimitFor(const ManifestEntry& entry, bool entrysOwnUrl);

}  // namespace launcher::launch
