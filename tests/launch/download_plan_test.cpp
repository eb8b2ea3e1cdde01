#include "launcher/launch/run/download_plan.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace launcher::launch {
namespace {

using Action = DownloadPlan::Action;

const char* nameOf(Action action) {
  switch (action) {
    case Action::Take: return "take";
    case Action::Alert: return "alert";
    case Action::Finish: return "finish";
    case Action::None: return "none";
  }
  return "?";
}

// A plan over `count` entries "f0.png"... of 100 bytes each, at a speed of 1000 bytes/s.
DownloadPlan planOf(int count) {
  Difference diff;
  for (int i = 0; i < count; ++i) {
    diff.entries.push_back(ManifestEntry::of("f" + std::to_string(i) + ".png", "m" + std::to_string(i) + "_100"));
    diff.totalSize += 100;
  }
  return DownloadPlan(std::move(diff), Md5Map{{"old.png", "o_1"}}, 1000);
}

// Takes one entry and claims its start, as a worker step and its delayed start do.
ManifestEntry takeOne(DownloadPlan& plan) {
  const DownloadPlan::Step step = plan.step();
  EXPECT_EQ(step.action, Action::Take);
  auto entry = plan.claim(step.token);
  EXPECT_TRUE(entry.has_value());
  return entry.value_or(ManifestEntry{});
}

TEST(DownloadPlanTest, StepDecisionTable) {
  struct Case {
    const char* name;
    int entries;
    std::function<void(DownloadPlan&)> before;
    Action expected;
  };
  const Case cases[] = {
      {"queued entries: take", 2, [](DownloadPlan&) {}, Action::Take},
      {"nothing differs: finish at once", 0, [](DownloadPlan&) {}, Action::Finish},
      {"queue empty, one in flight: none", 1, [](DownloadPlan& p) { takeOne(p); }, Action::None},
      {"queue empty, all stored: finish", 1, [](DownloadPlan& p) { p.stored(takeOne(p), 1); }, Action::Finish},
      {"queue empty, one skipped (status 400 up): finish", 1,
       [](DownloadPlan& p) {
         takeOne(p);
         p.skip();
       },
       Action::Finish},
      {"finish is reported once", 1,
       [](DownloadPlan& p) {
         p.stored(takeOne(p), 1);
         p.step();
       },
       Action::None},
      {"nine failures: still take", 2,
       [](DownloadPlan& p) {
         for (int i = 0; i < 9; ++i) p.countFailure();
       },
       Action::Take},
      {"ten failures with entries queued: alert", 2,
       [](DownloadPlan& p) {
         for (int i = 0; i < 10; ++i) p.countFailure();
       },
       Action::Alert},
      {"alert already up: none", 2,
       [](DownloadPlan& p) {
         for (int i = 0; i < 10; ++i) p.countFailure();
         p.step();
       },
       Action::None},
      {"ten failures, queue empty, all finished: finish", 1,
       [](DownloadPlan& p) {
         takeOne(p);
         p.skip();
         for (int i = 0; i < 10; ++i) p.countFailure();
       },
       Action::Finish},
      {"a stored file clears the failures", 2,
       [](DownloadPlan& p) {
         const ManifestEntry e = takeOne(p);
         for (int i = 0; i < 10; ++i) p.countFailure();
         p.stored(e, 1);
       },
       Action::Take},
      {"retry at the alert clears the failures", 2,
       [](DownloadPlan& p) {
         for (int i = 0; i < 10; ++i) p.countFailure();
         p.step();
         p.alertAnswered(false, true);
       },
       Action::Take},
      {"disk-full alert up: none", 2, [](DownloadPlan& p) { p.diskFull(takeOne(p)); }, Action::None},
      {"disk-full alert answered: take", 2,
       [](DownloadPlan& p) {
         p.diskFull(takeOne(p));
         p.alertAnswered(true, true);
       },
       Action::Take},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DownloadPlan plan = planOf(c.entries);
    c.before(plan);
    EXPECT_EQ(nameOf(plan.step().action), std::string(nameOf(c.expected)));
  }
}

TEST(DownloadPlanTest, TheAlertPutsPendingStartsBackAndTheirDelayedStartsFindNothing) {
  DownloadPlan plan = planOf(4);
  const DownloadPlan::Step first = plan.step();
  const DownloadPlan::Step second = plan.step();
  ASSERT_EQ(first.action, Action::Take);
  ASSERT_EQ(second.action, Action::Take);
  EXPECT_EQ(plan.pendingStarts(), 2u);
  for (int i = 0; i < 10; ++i) plan.countFailure();
  ASSERT_EQ(plan.step().action, Action::Alert);
  EXPECT_EQ(plan.pendingStarts(), 0u);
  EXPECT_FALSE(plan.claim(first.token).has_value()) << "the cancelled start must not run";
  EXPECT_FALSE(plan.claim(second.token).has_value());
  std::vector<std::string> order;
  for (const auto& e : plan.queued()) order.push_back(e.path);
  // Nothing is lost: the two taken entries come after the two never taken.
  EXPECT_EQ(order, (std::vector<std::string>{"f2.png", "f3.png", "f0.png", "f1.png"}));
  EXPECT_TRUE(plan.alertShowing());
  plan.alertAnswered(false, false);
  EXPECT_FALSE(plan.alertShowing());
  EXPECT_EQ(plan.counters().errorCount, 10) << "退出 clears nothing";
}

TEST(DownloadPlanTest, StoredFilesEnterTheIndexUnderBothPathsSmoothTheSpeedAndComeDueAtThe101st) {
  Difference diff;
  diff.entries.push_back(ManifestEntry::of("ui/zh-TW/a.png", "ma_40000"));
  diff.totalSize = 40000;
  DownloadPlan plan(std::move(diff), {}, 10000);
  const ManifestEntry a = takeOne(plan);
  EXPECT_FALSE(plan.stored(a, 0)) << "elapsed raised to 1 s";
  EXPECT_EQ(plan.counters().speed, 25000);
  EXPECT_EQ(plan.index(), (Md5Map{{"ui/zh-TW/a.png", "ma_40000"}, {"ui/a.png", "ma_40000"}}));
  EXPECT_EQ(plan.progress().finished, 1);
  EXPECT_EQ(plan.progress().storedBytes, 40000);

  DownloadPlan many = planOf(202);
  for (int i = 1; i <= 202; ++i) {
    const bool due = many.stored(takeOne(many), 1);
    EXPECT_EQ(due, i == 101 || i == 202) << "file " << i;
    if (due) many.indexWritten();
  }
  EXPECT_FALSE(many.hasUnsaved());
}

TEST(DownloadPlanTest, StoreFailuresCountTowardTheLimitFromTheThirdInARowOfOnePath) {
  DownloadPlan plan = planOf(2);
  std::vector<bool> counted;
  for (int i = 0; i < 5; ++i) {
    ManifestEntry e = takeOne(plan);
    if (e.path != "f0.png") {
      plan.requeue(std::move(e));
      e = takeOne(plan);
    }
    counted.push_back(plan.storeFailed(std::move(e)));
  }
  EXPECT_EQ(counted, (std::vector<bool>{false, false, true, true, true}));
  // A stored file of the path starts its count again.
  ManifestEntry e = takeOne(plan);
  while (e.path != "f0.png") {
    plan.requeue(std::move(e));
    e = takeOne(plan);
  }
  plan.stored(e, 1);
  EXPECT_EQ(plan.counters().errorCount, 0);
}

TEST(DownloadPlanTest, OnlyTheFirstFullDiskAsksForTheAlert) {
  DownloadPlan plan = planOf(3);
  const ManifestEntry a = takeOne(plan);
  const DownloadPlan::Step pending = plan.step();
  const ManifestEntry c = takeOne(plan);
  EXPECT_TRUE(plan.diskFull(a));
  EXPECT_FALSE(plan.diskFull(c)) << "a request in flight when the alert came";
  EXPECT_FALSE(plan.claim(pending.token).has_value());
  EXPECT_EQ(plan.queued().size(), 3u) << "the full-disk entries and the pending start, back in the queue";
  EXPECT_TRUE(plan.diskFullShowing());
}

TEST(DownloadPlanTest, WorkersToStartIsTheSmallerOfTheCountAndTheEntries) {
  const struct {
    int entries, workers, expected;
  } cases[] = {{0, 5, 0}, {1, 5, 1}, {3, 5, 3}, {5, 5, 5}, {12, 5, 5}, {12, 16, 12}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.entries) + " entries, " + std::to_string(c.workers) + " workers");
    EXPECT_EQ(planOf(c.entries).workersToStart(c.workers), c.expected);
  }
}

}  // namespace
}  // namespace launcher::launch
