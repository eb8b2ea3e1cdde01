#pragma once
// Every time read of the launcher goes through a Clock, so tests can run hours of retries on a
// manual clock in microseconds.

#include <chrono>
#include <cstdint>

namespace engine {

class Clock {
 public:
  virtual ~Clock() = default;
  // Monotonic seconds since an arbitrary origin; used for every delay and deadline.
  virtual double now() const = 0;
  // Wall-clock seconds since 1970-01-01 UTC, whole seconds.
  virtual int64_t wallSeconds() const = 0;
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
  void set(double t) {
    if (t > now_) now_ = t;
  }

 private:
  double now_ = 0;
  int64_t wallStart_;
};

}  // namespace engine
