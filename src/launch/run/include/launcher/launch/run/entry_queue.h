#pragma once
// The download queue of one run: the compared entries in order, taken from the front, and the
// entries put back at its end (a failed request, a pending start an alert returned). The compared
// entries stay in their compact list (formats::ManifestEntries) until taken and the list goes
// once the last is; only the entries put back are whole ManifestEntry values, and there are no
// more of them than requests that failed. Main thread only, like the plan.

#include <cstddef>
#include <deque>
#include <utility>

#include "launcher/formats/manifest_map.h"

namespace launcher::launch {

class EntryQueue {
 public:
  // Reads the queue in order, compared entries first; an entry is cut when it is read.
  using const_iterator = formats::EntryCursor<EntryQueue>;

  EntryQueue() = default;
  explicit EntryQueue(formats::ManifestEntries compared) : compared_(std::move(compared)) {}

  bool empty() const { return size() == 0; }
  size_t size() const { return compared_.size() - next_ + back_.size(); }
  formats::ManifestEntry front() const { return entryAt(0); }
  void pop_front() {
    if (next_ < compared_.size()) {
      if (++next_ == compared_.size()) {
        compared_.clear();
        next_ = 0;
      }
      return;
    }
    back_.pop_front();
  }
  void push_back(formats::ManifestEntry entry) { back_.push_back(std::move(entry)); }
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size()}; }
  // The entry `offset` places after the front.
  formats::ManifestEntry entryAt(size_t offset) const {
    const size_t left = compared_.size() - next_;
    return offset < left ? compared_[next_ + offset] : back_[offset - left];
  }

 private:

  formats::ManifestEntries compared_;
  size_t next_ = 0;  // the first compared entry not taken yet
  std::deque<formats::ManifestEntry> back_;
};

}  // namespace launcher::launch
