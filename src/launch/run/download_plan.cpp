#include "launcher/launch/run/download_plan.h"

#include <algorithm>

namespace launcher::launch {

namespace {

using Disposition = DownloadPlan::Disposition;
using Next = DownloadPlan::Next;

// The ways an attempt ends, as far as the plan cares.
enum class Kind {
  Stored,
  Dropped,   // the line's fault: a failure notification or an error code
  Gone,      // a status of 400 or above (not a refused range): finished for this run
  Again,     // any other status, or a refused range: asked again
  NoSpace,   // the disk is full
  Unstored,  // any other failure of the store or the content
};

enum class Count { None, Now, AfterStep, AfterStepWhenRepeated };
enum class Index { None, WhenDue, AtStepAfterFailureNotification };

struct Row {
  Kind kind;
  bool delta;
  Disposition disposition;
  Next next;
  Count count;
  Index index;
  bool lastFailure;
  bool forgetFolders;
};

// The one table of what an attempt's end does, whole file and delta side by side. A delta's own
// failures fetch the whole file instead and never count; what the line or the disk did is the
// same for both.
constexpr Row kRows[] = {
    // kind           delta  disposition               next                 count                         index                               last   folders
    {Kind::Stored,    false, Disposition::Stored,      Next::Step,          Count::None,                  Index::WhenDue,                     false, false},
    {Kind::Stored,    true,  Disposition::Stored,      Next::Step,          Count::None,                  Index::WhenDue,                     false, false},
    {Kind::Dropped,   false, Disposition::Requeued,    Next::StepAfterWait, Count::Now,                   Index::AtStepAfterFailureNotification, true, false},
    {Kind::Dropped,   true,  Disposition::Requeued,    Next::StepAfterWait, Count::Now,                   Index::AtStepAfterFailureNotification, true, false},
    {Kind::Gone,      false, Disposition::Skipped,     Next::Step,          Count::AfterStep,             Index::None,                        true,  false},
    {Kind::Gone,      true,  Disposition::WholeFile,   Next::WholeFile,     Count::None,                  Index::None,                        true,  false},
    {Kind::Again,     false, Disposition::Requeued,    Next::Step,          Count::AfterStep,             Index::None,                        true,  false},
    {Kind::Again,     true,  Disposition::WholeFile,   Next::WholeFile,     Count::None,                  Index::None,                        true,  false},
    {Kind::NoSpace,   false, Disposition::DiskFull,    Next::Step,          Count::None,                  Index::None,                        true,  true},
    {Kind::NoSpace,   true,  Disposition::DiskFull,    Next::Step,          Count::None,                  Index::None,                        true,  true},
    {Kind::Unstored,  false, Disposition::StoreFailed, Next::Step,          Count::AfterStepWhenRepeated, Index::None,                        true,  true},
    {Kind::Unstored,  true,  Disposition::WholeFile,   Next::WholeFile,     Count::None,                  Index::None,                        false, false},
};

Kind kindOf(const EntryEnd& end) {
  switch (end.outcome) {
    case EntryOutcome::Stored: return Kind::Stored;
    case EntryOutcome::Dropped: return Kind::Dropped;
    case EntryOutcome::Status: return end.status >= 400 && !end.rangeRefused ? Kind::Gone : Kind::Again;
    case EntryOutcome::NoSpace: return Kind::NoSpace;
    default: return Kind::Unstored;
  }
}

const Row& rowOf(const EntryEnd& end) {
  const Kind kind = kindOf(end);
  for (const Row& row : kRows)
    if (row.kind == kind && row.delta == end.delta) return row;
  return kRows[0];  // every kind has both rows
}

}  // namespace

DownloadPlan::DownloadPlan(Difference difference, Md5Map localIndex, double speed)
    : queue_(std::move(difference.entries)),
      index_(std::move(localIndex)) {
  progress_ = Progress{static_cast<int>(queue_.size()), 0, 0, difference.totalSize, difference.totalSize};
  counters_.speed = std::max(1.0, speed);
}

DownloadPlan::Step DownloadPlan::step() {
  // While the disk-full alert is up no worker takes an entry; "重試" starts them again.
  if (diskFullShowing_) return {};
  if (!queue_.empty()) {
    if (counters_.errorCount >= kErrorLimit) {
      if (alertShowing_) return {};
      returnPendingStarts();
      alertShowing_ = true;
      return {Action::Alert};
    }
    const uint64_t token = ++nextToken_;
    pending_.push_back({token, std::move(queue_.front())});
    queue_.pop_front();
    return {Action::Take, token};
  }
  if (progress_.finished >= progress_.count && !ended_) {
    ended_ = true;
    return {Action::Finish};
  }
  return {};
}

std::optional<ManifestEntry> DownloadPlan::claim(uint64_t token) {
  auto it = std::find_if(pending_.begin(), pending_.end(), [token](const PendingStart& p) { return p.token == token; });
  if (it == pending_.end()) return std::nullopt;
  ManifestEntry entry = std::move(it->entry);
  pending_.erase(it);
  return entry;
}

DownloadPlan::Handling DownloadPlan::apply(const ManifestEntry& entry, const EntryEnd& end) {
  const Row& row = rowOf(end);
  Handling h;
  h.disposition = row.disposition;
  h.next = row.next;
  h.lastFailure = row.lastFailure;
  h.forgetFolders = row.forgetFolders;
  h.writeIndexAtStep = row.index == Index::AtStepAfterFailureNotification && end.failureNotification;
  h.countAfterStep = row.count == Count::AfterStep;
  if (row.count == Count::Now) countFailure();
  // The entry's own bookkeeping last: what it says completes the handling.
  switch (row.disposition) {
    case Disposition::Stored: h.writeIndex = stored(entry, end.elapsedSeconds) && row.index == Index::WhenDue; break;
    case Disposition::Requeued: requeue(entry); break;
    case Disposition::Skipped: skip(); break;
    case Disposition::StoreFailed: {
      const bool repeated = storeFailed(entry);
      h.countAfterStep = h.countAfterStep || (row.count == Count::AfterStepWhenRepeated && repeated);
      break;
    }
    case Disposition::DiskFull: h.diskFullAlert = diskFull(entry); break;
    case Disposition::WholeFile: dropDelta(entry.path); break;
  }
  return h;
}

int DownloadPlan::workersToStart(int workers) const { return progress_.count <= 0 ? 0 : std::min(workers, progress_.count); }

bool DownloadPlan::stored(const ManifestEntry& entry, int64_t elapsedSeconds) {
  const double rate = entry.size / static_cast<double>(std::max<int64_t>(1, elapsedSeconds));
  counters_.speed = std::max(1.0, counters_.speed + (rate - counters_.speed) / 2);
  index_.insert_or_assign(entry.path, entry.value);
  index_.insert_or_assign(entry.indexPath, entry.value);
  unsavedPaths_.push_back(entry.path);
  if (entry.indexPath != entry.path) unsavedPaths_.push_back(entry.indexPath);
  storeFailures_.erase(entry.path);
  ++counters_.unsaved;
  ++progress_.finished;
  progress_.storedBytes += entry.size;
  counters_.errorCount = 0;
  return counters_.unsaved > kSaveEvery;
}

bool DownloadPlan::storeFailed(ManifestEntry entry) {
  const bool counts = ++storeFailures_[entry.path] >= kStoreFailuresBeforeCounting;
  queue_.push_back(std::move(entry));
  return counts;
}

bool DownloadPlan::diskFull(ManifestEntry entry) {
  queue_.push_back(std::move(entry));
  if (diskFullShowing_) return false;
  returnPendingStarts();
  diskFullShowing_ = true;
  return true;
}

void DownloadPlan::alertAnswered(bool diskFull, bool retry) {
  (diskFull ? diskFullShowing_ : alertShowing_) = false;
  if (retry) counters_.errorCount = 0;
}

void DownloadPlan::planDelta(const ManifestEntry& entry, formats::DeltaOffer offer) {
  progress_.plannedBytes += static_cast<double>(offer.deltaSize) - entry.size;
  ++progress_.deltas;
  deltas_.insert_or_assign(entry.path, std::move(offer));
}

const formats::DeltaOffer* DownloadPlan::deltaFor(const std::string& path) const {
  const auto it = deltas_.find(path);
  return it == deltas_.end() ? nullptr : &it->second;
}

void DownloadPlan::returnPendingStarts() {
  for (auto& pending : pending_) queue_.push_back(std::move(pending.entry));
  pending_.clear();
}

}  // namespace launcher::launch
