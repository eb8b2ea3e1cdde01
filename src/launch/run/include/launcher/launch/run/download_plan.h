#pragma once
// The plan of one run's downloads, with no services: the queue of differing entries, the entries
// taken whose request start is still pending, the failures per path, the error count, the
// progress, the speed estimate and the local index. Each worker step asks it what to do (take an
// entry, bring up the alert, report the end, or nothing); the runner (download_runner.h) carries
// that out with timers, requests and alerts and tells the plan how each request ended. Main
// thread only, like everything of a run.

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "launcher/formats/delta_index.h"
#include "launcher/launch/run/entry_outcome.h"
#include "launcher/launch/run/entry_queue.h"
#include "launcher/launch/run/manifest.h"

namespace launcher::launch {

class DownloadPlan {
 public:
  static constexpr int kErrorLimit = 10;
  // Consecutive failed stores of one entry after which each further one counts as a failure
  // toward the error limit, so a file that can never be written ends in the download-error alert.
  static constexpr int kStoreFailuresBeforeCounting = 3;
  // The local index is written when more than this many files were stored since its last write,
  // and after a failure notification when any was. Each write after a run's first adds only the
  // entries stored since (LocalIndexWriter), so a run's index writes stay linear in its size.
  static constexpr int kSaveEvery = 100;

  struct Progress {
    int count = 0;      // differing entries of the run
    int finished = 0;   // stored, or answered with status 400 or above
    double storedBytes = 0;
    double totalBytes = 0;
    // What the run plans to fetch before the first file: deltas where the plan has one, whole
    // files elsewhere (a delta that fails adds its whole file later).
    double plannedBytes = 0;
    int deltas = 0;
  };
  struct Counters {
    int errorCount = 0;  // failures since the last stored file; the alert comes at kErrorLimit
    int unsaved = 0;     // files stored since the last write of the local index
    double speed = 1;    // bytes per second, at least 1: the estimate the time-outs follow
  };

  // What one worker step does.
  enum class Action {
    Take,       // schedule the start of the taken entry (token) after the step wait
    Alert,      // cancel every pending delayed call and show the download-error alert
    Finish,     // the first step that finds every entry finished: report the end
    None,       // the worker ends
  };
  struct Step {
    Action action = Action::None;
    uint64_t token = 0;  // Take: the pending start to claim with claim()
  };

  DownloadPlan() = default;
  // The comparison's result, the local index it was made against and the speed the manifest
  // fetch measured.
  DownloadPlan(Difference difference, Md5Map localIndex, double speed);

  // One worker step: the take / alert / finished decision. Alert moves the pending starts back
  // to the queue, since the cancel it asks for takes their delayed calls with it.
  Step step();
  // The entry of a pending start, off the pending list; nullopt when an alert returned it to
  // the queue meanwhile.
  std::optional<ManifestEntry> claim(uint64_t token);
  // The number of workers a start (or "重試") schedules; 0 when no entry differs.
  int workersToStart(int workers) const;

  // What became of an entry whose attempt ended, and what the runner does next: one row of the
  // plan's table (download_plan.cpp) per way an attempt can end, whole file or delta alike.
  enum class Disposition {
    Stored,       // stored and indexed
    Requeued,     // back at the end of the queue
    Skipped,      // finished for this run unstored (status 400 or above)
    StoreFailed,  // not stored: back at the end of the queue, counted from the third in a row
    DiskFull,     // back in the queue; the first one brings up the disk-full alert
    WholeFile,    // the delta failed: the whole file is fetched at once, uncounted
  };
  enum class Next {
    Step,           // the worker's next step at once
    StepAfterWait,  // the worker's next step after the step wait
    WholeFile,      // the entry's whole file is started at once
  };
  struct Handling {
    Disposition disposition = Disposition::Stored;
    Next next = Next::Step;
    // The failure counts toward the error limit after the worker's next step, which sees the
    // count without it (a dropped transfer counts at once, inside apply()).
    bool countAfterStep = false;
    bool writeIndex = false;  // the local index is due now
    // A failure notification: at the next step the index is written first when a file was stored
    // since its last write.
    bool writeIndexAtStep = false;
    bool diskFullAlert = false;  // the first full disk: cancel the delayed calls, show the alert
    bool lastFailure = false;    // the end names the run's last failure (the failed-run report)
    bool forgetFolders = false;  // the entry's folders are looked at again before the next store there
  };
  // Applies how an attempt at `entry` ended (the queue, the failure counts, the index, the
  // progress, the delta) and says what the runner does next.
  Handling apply(const ManifestEntry& entry, const EntryEnd& end);

  // How a request of an entry ended (the parts apply() is made of).
  // Failed (a failure notification, an error code, a status below 400 but not 200, a range
  // refused): back at the end of the queue.
  void requeue(ManifestEntry entry) { queue_.push_back(std::move(entry)); }
  // Finished for this run without being stored (status 400 or above, a refused path).
  void skip() { ++progress_.finished; }
  void countFailure() { ++counters_.errorCount; }
  // Stored in `elapsedSeconds` (at least 1): indexed under both paths, counted, the speed
  // smoothed, the error count cleared. True when the local index is now due for a write.
  bool stored(const ManifestEntry& entry, int64_t elapsedSeconds);
  // After a failure notification: whether a file was stored since the last write of the index.
  bool indexDueAfterFailure() const { return counters_.unsaved > 0; }
  // Not stored (the store refused or failed): back at the end of the queue. True when the
  // failure counts toward the error limit (the entry has failed to store often enough).
  bool storeFailed(ManifestEntry entry);
  // The disk is full: back at the end of the queue. True for the first entry to find it so:
  // the runner then cancels every pending delayed call (the pending starts go back to the queue
  // here) and shows the disk-full alert; no step takes an entry while it is on screen.
  bool diskFull(ManifestEntry entry);
  // The player answered the download-error (diskFull false) or the disk-full alert; `retry` for
  // "重試", which clears the error count.
  void alertAnswered(bool diskFull, bool retry);

  // `entry` is fetched as `offer`'s delta instead of the file.
  void planDelta(const ManifestEntry& entry, formats::DeltaOffer offer);
  // The delta planned for the entry of manifest path `path`; nullptr for the whole file.
  const formats::DeltaOffer* deltaFor(const std::string& path) const;
  // The delta failed: the entry's whole file from now on.
  void dropDelta(const std::string& path) { deltas_.erase(path); }

  // The local index was written: nothing is unsaved.
  void indexWritten() {
    counters_.unsaved = 0;
    unsavedPaths_.clear();
  }
  // The index paths entered since its last write (manifest and stored path of each stored file),
  // in order, maybe repeated: what an appended write adds.
  const std::vector<std::string>& unsavedPaths() const { return unsavedPaths_; }
  bool hasUnsaved() const { return counters_.unsaved > 0; }

  const Progress& progress() const { return progress_; }
  const Counters& counters() const { return counters_; }
  const Md5Map& index() const { return index_; }
  // Entries waiting in the queue, in order (the pending starts are not among them).
  const EntryQueue& queued() const { return queue_; }
  size_t pendingStarts() const { return pending_.size(); }
  bool alertShowing() const { return alertShowing_; }
  bool diskFullShowing() const { return diskFullShowing_; }
  bool ended() const { return ended_; }

 private:
  struct PendingStart {
    uint64_t token;
    ManifestEntry entry;
  };
  void returnPendingStarts();

  EntryQueue queue_;
  std::vector<PendingStart> pending_;
  // Consecutive failed stores per manifest path.
  std::unordered_map<std::string, int> storeFailures_;
  Md5Map index_;
  std::vector<std::string> unsavedPaths_;
  // Manifest path -> the delta it is fetched as.
  std::unordered_map<std::string, formats::DeltaOffer> deltas_;
  Progress progress_;
  Counters counters_;
  bool ended_ = false;
  bool alertShowing_ = false;
  bool diskFullShowing_ = false;
  uint64_t nextToken_ = 0;
};

}  // namespace launcher::launch
