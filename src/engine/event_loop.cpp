/*
 * Runs timers and posted work one item at a time on the calling thread. queue_ orders timers by
 * deadline and id, while timers_ leads from an id back to its queue key, so the two must change
 * together. run() and advanceBy() alternate between draining what is due and idling. mu_ guards
 * the posted queue, not the timers.
 */
#include "launcher/engine/event_loop.h"

#include <chrono>
#include <limits>
#include <algorithm>

namespace launcher::engine {

TimerId EventLoop::scheduleAt(double deadline, std::function<void()> fn) {
  // Ids start at 1, which leaves 0 free for callers to mean no timer.
  TimerId id = ++seq_;
  Key key{deadline, id};
  queue_.emplace(key, std::make_pair(id, std::move(fn)));
  timers_.emplace(id, key);
  return id;
}

void EventLoop::cancel(TimerId id) {
  auto it = timers_.find(id);
  if (it == timers_.end()) return;
  queue_.erase(it->second);
  timers_.erase(it);
}

void EventLoop::post(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    posted_.push_back(std::move(fn));
  }
  cv_.notify_one();
  if (wakeHook_) wakeHook_();
}

void EventLoop::stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopped_ = true;
  }
  cv_.notify_one();
}

double EventLoop::nextDeadline() const {
  return queue_.empty() ? std::numeric_limits<double>::max() : queue_.begin()->first.deadline;
}

bool EventLoop::runOnePosted() {
  std::function<void()> fn;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (posted_.empty()) return false;
    fn = std::move(posted_.front());
    posted_.pop_front();
  }
  // Called with the lock released, since fn may itself post and mu_ is not recursive.
  fn();
  return true;
}

bool EventLoop::runOneTimer(double upTo) {
  if (queue_.empty() || queue_.begin()->first.deadline > upTo) return false;
  // Taken out of both maps before the call, so pending() is already false inside the callback.
  auto node = queue_.extract(queue_.begin());
  timers_.erase(node.mapped().first);
  node.mapped().second();
  return true;
}

int EventLoop::runDue() {
  int ran = 0;
  while (!stopped() && (runOnePosted() || runOneTimer(now()))) ++ran;
  return ran;
}

void EventLoop::idleUntil(double deadline) {
  constexpr double kLongestSleep = 3600;
  if (deadline < std::numeric_limits<double>::max() && clock_.skipTo(deadline)) return;
  std::unique_lock<std::mutex> lock(mu_);
  if (!posted_.empty() || stopped_) return;
  double wait = deadline - now();
  if (wait <= 0) return;
  // Keeps the huge no-timer deadline out of wait_for; waking early is harmless because both
  // callers loop.
  if (wait > kLongestSleep) wait = kLongestSleep;
  cv_.wait_for(lock, std::chrono::duration<double>(wait), [this] { return !posted_.empty() || stopped_; });
}

void EventLoop::run() {
  for (;;) {
    runDue();
    if (stopped()) return;
    idleUntil(nextDeadline());
  }
}

void EventLoop::advanceBy(double seconds) {
  const double target = now() + seconds;
  for (;;) {
    // Draining before the target check lets a timer due exactly at the target run.
    runDue();
    if (stopped() || now() >= target) return;
    idleUntil(std::min(nextDeadline(), target));
  }
}

}  // namespace launcher::engine
