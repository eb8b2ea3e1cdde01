#include "engine/event_loop.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace engine {
namespace {

TEST(EventLoopTest, TimersRunAtTheirDeadlinesInOrderWithTiesByInsertion) {
  ManualClock clock;
  EventLoop loop(clock);
  std::vector<std::pair<std::string, double>> ran;
  auto mark = [&](std::string name) { return [&ran, &loop, name] { ran.emplace_back(name, loop.now()); }; };
  loop.scheduleAfter(1.0 / 60, mark("a"));
  loop.scheduleAfter(1.0 / 30, mark("b"));
  loop.scheduleAfter(1.0 / 60, mark("c"));
  TimerId cancelled = loop.scheduleAfter(0.01, mark("never"));
  loop.cancel(cancelled);
  loop.advanceBy(1);
  ASSERT_EQ(ran.size(), 3u);
  EXPECT_EQ(ran[0].first, "a");
  EXPECT_DOUBLE_EQ(ran[0].second, 1.0 / 60);
  EXPECT_EQ(ran[1].first, "c");
  EXPECT_EQ(ran[2].first, "b");
  EXPECT_DOUBLE_EQ(ran[2].second, 1.0 / 30);
  EXPECT_DOUBLE_EQ(loop.now(), 1);
}

TEST(EventLoopTest, CallbacksMayScheduleMoreWorkThatRunsInTheSameAdvance) {
  ManualClock clock;
  EventLoop loop(clock);
  std::vector<double> times;
  std::function<void()> again = [&] {
    times.push_back(loop.now());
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

}  // namespace
}  // namespace engine
