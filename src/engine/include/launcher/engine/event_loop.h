#pragma once
// The one main thread's loop. Timers fire at their deadlines in (deadline, insertion) order; work
// posted from other threads (HTTP notifications, touches) runs between timers, one item at a time.
// When nothing is due the clock decides how time passes (Clock::skipTo): a manual clock jumps to
// the next deadline, so hours of timers run in microseconds; the real clock lets the loop sleep
// until the deadline or a post.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <utility>

#include "launcher/engine/clock.h"

namespace launcher::engine {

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
  // Main thread, before any other thread posts. Called (on the posting thread) after each post,
  // so a host that idles somewhere else than run() (a window's event queue) wakes up too.
  void setWakeHook(std::function<void()> hook) { wakeHook_ = std::move(hook); }

  // Main thread. Runs until stop(), idle as the clock decides.
  void run();
  // Any thread. Ends run() and advanceBy() after the item that is running; nothing runs later.
  void stop();
  bool stopped() const { return stopped_.load(); }

  // Main thread. Runs every due timer and post up to now()+seconds, in order, passing the time in
  // between as the clock decides (a manual clock jumps from deadline to deadline).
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
  // Lets time pass until `deadline` or posted work, whichever comes first.
  void idleUntil(double deadline);

  Clock& clock_;
  uint64_t seq_ = 0;
  std::map<Key, std::pair<TimerId, std::function<void()>>> queue_;
  std::map<TimerId, Key> timers_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> posted_;
  std::function<void()> wakeHook_;
  // Set under mu_ (so a sleeping loop cannot miss it), read from any thread.
  std::atomic<bool> stopped_ = false;
};

}  // namespace launcher::engine
