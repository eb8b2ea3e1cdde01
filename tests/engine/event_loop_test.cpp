/*
 * Drives an EventLoop with three kinds of clock: a ManualClock for tests that only advance loop
 * time, a RealClock for tests that really wait in run(), and a SteppedClock that logs where the
 * loop sends it. Callbacks append to locals captured by reference, and the expectations read those
 * once advanceBy or run has returned. The real-clock tests get out of run() through stop(), called
 * either from a posted callback or straight from another thread.
 */
#include "launcher/engine/event_loop.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace launcher::engine {
namespace {

TEST(EventLoopTest, TimersRunAtTheirDeadlinesInOrderWithTiesByInsertion) {
  ManualClock clock;
  EventLoop loop(clock);
  std::vector<std::pair<std::string, double>> ran;
  // now() is read inside the callback, so each entry holds the loop time at which the callback
  // ran, not when it was scheduled.
  auto mark = [&](std::string name) { return [&ran, &loop, name] { ran.emplace_back(name, loop.now()); }; };
  loop.scheduleAfter(1.0 / 60, mark("a"));
  loop.scheduleAfter(1.0 / 30, mark("b"));
  loop.scheduleAfter(1.0 / 60, mark("c"));
  // Its deadline of 0.01 lies before 1/60, so a failed cancel would put it at ran[0] and make four
  // entries.
  TimerId cancelled = loop.scheduleAfter(0.01, mark("never"));
  loop.cancel(cancelled);
  loop.advanceBy(1);
  ASSERT_EQ(ran.size(), 3u);
  EXPECT_EQ(ran[0].first, "a");
  EXPECT_DOUBLE_EQ(ran[0].second, 1.0 / 60);
  // "c" was added after "b" but runs before it: the deadline decides first, and insertion order
  // only breaks the tie between "a" and "c" at 1/60.
  EXPECT_EQ(ran[1].first, "c");
  EXPECT_EQ(ran[2].first, "b");
  EXPECT_DOUBLE_EQ(ran[2].second, 1.0 / 30);
  EXPECT_DOUBLE_EQ(loop.now(), 1);
}

TEST(EventLoopTest, CallbacksMayScheduleMoreWorkThatRunsInTheSameAdvance) {
  ManualClock clock;
  EventLoop loop(clock);
  std::vector<double> times;
  // The lambda refers to itself by name, so it needs a std::function that outlives the advance.
  std::function<void()> again = [&] {
    times.push_back(loop.now());
    // The size is tested after the push, so runs 1 to 10 schedule a successor and run 11 does not;
    // the last lands near 11/30.
    if (times.size() < 11) loop.scheduleAfter(1.0 / 30, again);
  };
  loop.scheduleAfter(1.0 / 30, again);
  loop.advanceBy(10);
  ASSERT_EQ(times.size(), 11u);
  EXPECT_NEAR(times.back(), 11.0 / 30, 1e-9);
}

TEST(EventLoopTest, RealLoopSleepsUntilAPostArrivesFromAnotherThread) {
  RealClock clock;
  EventLoop loop(clock);
  bool got = false;
  std::thread poster([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    loop.post([&] {
      got = true;
      loop.stop();
    });
  });
  loop.run();
  poster.join();
  EXPECT_TRUE(got);
}

// A clock that moves only when told, and records where the loop sent it.
class SteppedClock final : public Clock {
 public:
  double now() const override { return now_; }
  int64_t wallSeconds() const override { return 0; }
  bool skipTo(double deadline) override {
    skips.push_back(deadline);
    // Time never moves backwards here, though a deadline already passed is still logged.
    if (deadline > now_) now_ = deadline;
    return true;
  }
  std::vector<double> skips;

 private:
  double now_ = 0;
};

TEST(EventLoopTest, TheClockDecidesHowIdleTimePasses) {
  SteppedClock clock;
  EventLoop loop(clock);
  std::vector<double> ran;
  loop.scheduleAfter(2, [&] { ran.push_back(loop.now()); });
  loop.scheduleAfter(0.5, [&] { ran.push_back(loop.now()); });
  loop.advanceBy(3);
  EXPECT_EQ(ran, (std::vector<double>{0.5, 2}));
  EXPECT_EQ(clock.skips, (std::vector<double>{0.5, 2, 3})) << "deadline to deadline, then the end";
  EXPECT_EQ(loop.now(), 3);
}

TEST(EventLoopTest, StopEndsAnAdvanceAfterTheRunningItem) {
  ManualClock clock;
  EventLoop loop(clock);
  std::vector<int> ran;
  loop.scheduleAfter(1, [&] {
    ran.push_back(1);
    loop.stop();
  });
  loop.post([&] { ran.push_back(0); });
  // Shares its deadline with the callback that stops the loop, so the missing 2 shows that stop()
  // takes effect between items, not between deadlines.
  loop.scheduleAfter(1, [&] { ran.push_back(2); });
  loop.advanceBy(5);
  EXPECT_EQ(ran, (std::vector<int>{0, 1}));
  EXPECT_EQ(loop.now(), 1) << "the clock stays where the stop came";
  EXPECT_TRUE(loop.stopped());
  EXPECT_EQ(loop.runDue(), 0);
}

// Another thread may stop a loop that sleeps towards a far deadline (run under a thread
// sanitizer, this also shows the flag is read safely).
TEST(EventLoopTest, AStopFromAnotherThreadWakesASleepingLoop) {
  RealClock clock;
  EventLoop loop(clock);
  bool fired = false;
  loop.scheduleAfter(600, [&] { fired = true; });
  // stop() may land before run() has begun; run() must return then too, or the test would wait out
  // the 600 seconds.
  std::thread stopper([&] { loop.stop(); });
  loop.run();
  stopper.join();
  EXPECT_FALSE(fired);
  EXPECT_TRUE(loop.stopped());
}

}  // namespace
}  // namespace launcher::engine
