#pragma once
// Every time read of the launcher goes through a Clock, so tests can run hours of retries on a
// manual clock in microseconds.

#include <chrono>
#include <cstdint>

namespace launcher::engine {

class Clock {
 public:
  virtual ~Clock() = default;
  // Monotonic seconds since an arbitrary origin; used for every delay and deadline.
  virtual double now() const = 0;
  // Wall-clock seconds since 1970-01-01 UTC, whole seconds.
  virtual int64_t wallSeconds() const = 0;
  // The loop has nothing to do before `deadline` (monotonic seconds). A clock that moves only when
  // told moves there and returns true; one that moves by itself returns false, and the loop then
  // sleeps until the deadline or posted work. Main thread.
  virtual bool skipTo(double deadline) { return false; }
};

class RealClock final : public Clock {
 public:
  double now() const override {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
  }
  int64_t wallSeconds() const override {
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
  }
};

// Time that moves only when a test says so. The wall clock moves with it.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(int64_t wallStart = 1700000000) : wallStart_(wallStart) {}
  double now() const override { return now_; }
  int64_t wallSeconds() const override { return wallStart_ + static_cast<int64_t>(now_); }
  bool skipTo(double deadline) override {
    set(deadline);
    return true;
  }
  // Moves forward to `t`; never backwards.
  void set(double t) {
    if (t > now_) now_ = t;
  }

 private:
  double now_ = 0;
  int64_t wallStart_;
};

}  // namespace launcher::engine
