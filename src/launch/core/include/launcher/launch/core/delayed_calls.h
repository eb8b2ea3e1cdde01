#pragma once
// The launch's delayed calls: every wait and retry of the controller and the updater is one, and
// one cancel drops all that are pending. The update scene runs them as its own actions. Main thread
// only.

#include <functional>

namespace launcher::launch {

class DelayedCalls {
 public:
  virtual ~DelayedCalls() = default;
  // Runs `fn` once, `seconds` from now. Dropped silently when it can no longer run.
  virtual void performWithDelay(std::function<void()> fn, double seconds) = 0;
  // Cancels every delayed call still pending; none of them runs afterwards.
  virtual void stopPerformWithDelay() = 0;
};

}  // namespace launcher::launch
