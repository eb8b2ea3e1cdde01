#include "launcher/launch/run/download_plan.h"

#include <algorithm>

namespace launcher::launch {

DownloadPlan::DownloadPlan(Difference difference, Md5Map localIndex, double speed)
    : queue_(std::make_move_iterator(difference.entries.begin()), std::make_move_iterator(difference.entries.end())),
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
