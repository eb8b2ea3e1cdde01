#pragma once
// The one main thread's loop. Timers fire at their deadlines in (deadline, insertion) order; work
// posted from other threads (HTTP notifications, touches) runs between timers, one item at a time.
// With the real clock the idle loop sleeps until the next deadline or a post; with the manual clock
// `advanceBy` runs everything due, in order, without sleeping.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <utility>

#include "engine/clock.h"

namespace engine {

using TimerId = uint64_t;

class EventLoop {
 public:
  explicit EventLoop(Clock& clock) : clock_(clock) {}
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  Clock& clock() const { return clock_; }
  double now() const { return clock_.now(); }

  // Main thread only. Runs `fn` once at `deadline` (monotonic seconds). Returns an id for cancel.
  TimerId scheduleAt(double deadline, std::function<void()> fn);
  TimerId scheduleAfter(double seconds, std::function<void()> fn) {
    return scheduleAt(now() + seconds, std::move(fn));
  }
  // Main thread only. Cancelling an unknown or already-run timer does nothing.
  void cancel(TimerId id);
  bool pending(TimerId id) const { return timers_.count(id) != 0; }

  // Any thread. Queues `fn` to run on the main thread and wakes the loop.
  void post(std::function<void()> fn);

  // Main thread. Runs until stop(); sleeps while idle (real clock only).
  void run();
  void stop();
  bool stopped() const { return stopped_; }

  // Manual-clock driving: runs every due timer and post up to now()+seconds, moving the clock to
  // each deadline first. Requires a ManualClock.
  void advanceBy(double seconds);
  // Runs posted work and timers that are due now; returns the number of items run.
  int runDue();
  // Deadline of the earliest timer, or a large value when none.
  double nextDeadline() const;

 private:
  struct Key {
    double deadline;
    uint64_t seq;
    bool operator<(const Key& o) const { return deadline != o.deadline ? deadline < o.deadline : seq < o.seq; }
  };
  bool runOnePosted();
  bool runOneTimer(double upTo);

  Clock& clock_;
  uint64_t seq_ = 0;
  std::map<Key, std::pair<TimerId, std::function<void()>>> queue_;
  std::map<TimerId, Key> timers_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> posted_;
  bool stopped_ = false;
};

}  // namespace engine
