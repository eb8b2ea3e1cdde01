#include "launcher/launch/run/download_plan.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace launcher::launch {
namespace {

using Action = DownloadPlan::Action;

// Gives failed comparisons a readable name. The return after the switch serves a value outside the
// enumerators; leaving out a default label lets compilers warn when a new action is not handled.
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
    // The second text ends in the entry's size, so its 100 and the 100 added to totalSize below
    // have to change together.
    diff.entries.push_back(ManifestEntry::of("f" + std::to_string(i) + ".png", "m" + std::to_string(i) + "_100"));
    diff.totalSize += 100;
  }
  return DownloadPlan(std::move(diff), Md5Map{{"old.png", "o_1"}}, 1000);
}

// Takes one entry and claims its start, as a worker step and its delayed start do.
ManifestEntry takeOne(DownloadPlan& plan) {
  // The helper uses EXPECT because ASSERT works only in functions that return void. After a
  // failure it carries on with an empty entry.
  const DownloadPlan::Step step = plan.step();
  EXPECT_EQ(step.action, Action::Take);
  auto entry = plan.claim(step.token);
  EXPECT_TRUE(entry.has_value());
  return entry.value_or(ManifestEntry{});
}

// Each case gets a fresh plan, brings it into a state with before, and judges the one step that
// follows. A step made inside before matters, because it uses up a Finish or an Alert that is
// reported once.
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
         // Skipping ends the entry just as storing does. Without the skip it would still be in
         // flight, and the step would give None.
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
         // With the queue empty and its one entry finished, Finish wins over the Alert that ten
         // failures would otherwise raise.
         for (int i = 0; i < 10; ++i) p.countFailure();
       },
       Action::Finish},
      {"a stored file clears the failures", 2,
       [](DownloadPlan& p) {
         const ManifestEntry e = takeOne(p);
         // The failures are counted after the take. Counted before it, they would turn the step
         // inside takeOne into an Alert.
         for (int i = 0; i < 10; ++i) p.countFailure();
         p.stored(e, 1);
       },
       Action::Take},
      {"retry at the alert clears the failures", 2,
       [](DownloadPlan& p) {
         for (int i = 0; i < 10; ++i) p.countFailure();
         p.step();
         // The first argument tells which alert was answered, true for the disk-full one; the
         // second is true for a retry.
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

// The queue reads the compared entries from the front and what was put back after them, also
// once the compared list is used up and gone.
TEST(DownloadPlanTest, TheQueueKeepsItsOrderAcrossTheComparedListsEnd) {
  formats::ManifestEntries compared;
  for (const char* path : {"a.png", "b.png"}) compared.add(path, "m_1");
  EntryQueue queue(std::move(compared));
  const auto order = [&queue] {
    std::string text;
    for (const ManifestEntry& e : queue) text += e.path + " ";
    return text;
  };
  queue.push_back(ManifestEntry::of("x.png", "mx_2"));
  EXPECT_EQ(order(), "a.png b.png x.png ");
  EXPECT_EQ(queue.front(), ManifestEntry::of("a.png", "m_1"));
  queue.pop_front();
  queue.pop_front();
  queue.push_back(ManifestEntry::of("a.png", "m_1"));
  EXPECT_EQ(order(), "x.png a.png ");
  EXPECT_EQ(queue.size(), 2u);
  queue.pop_front();
  EXPECT_EQ(queue.front(), ManifestEntry::of("a.png", "m_1"));
  queue.pop_front();
  EXPECT_TRUE(queue.empty());
}

TEST(DownloadPlanTest, TheAlertPutsPendingStartsBackAndTheirDelayedStartsFindNothing) {
  DownloadPlan plan = planOf(4);
  // Two of the four entries are taken but not claimed, the state between a worker's step and its
  // delayed start.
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
  // The old speed is 10000, and 40000 bytes in the raised 1 s give 40000, so the average is (10000
  // + 40000) / 2 = 25000.
  EXPECT_EQ(plan.counters().speed, 25000);
  EXPECT_EQ(plan.index(), (Md5Map{{"ui/zh-TW/a.png", "ma_40000"}, {"ui/a.png", "ma_40000"}}));
  EXPECT_EQ(plan.progress().finished, 1);
  EXPECT_EQ(plan.progress().storedBytes, 40000);

  // The 101st unsaved file makes the index due, and indexWritten starts the count again, so the
  // next due file is 202 and not 201.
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
    // A failed store puts f0.png back behind f1.png, so from the second round on f1.png comes up
    // first. Requeueing it moves it to the end and brings f0.png forward, which keeps all five
    // failures on one path.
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
  // This entry is taken but not claimed, while the ones before and after it are already in flight.
  // The alert has to bring all three back by different ways.
  const DownloadPlan::Step pending = plan.step();
  const ManifestEntry c = takeOne(plan);
  EXPECT_TRUE(plan.diskFull(a));
  EXPECT_FALSE(plan.diskFull(c)) << "a request in flight when the alert came";
  EXPECT_FALSE(plan.claim(pending.token).has_value());
  EXPECT_EQ(plan.queued().size(), 3u) << "the full-disk entries and the pending start, back in the queue";
  EXPECT_TRUE(plan.diskFullShowing());
}

// A handling as one line: what became of the entry, what comes next, and the flags that are set.
std::string textOf(const DownloadPlan::Handling& h) {
  using N = DownloadPlan::Next;
  const char* disposition[] = {"stored", "requeued", "skipped", "store-failed", "disk-full", "whole-file"};
  std::string out = disposition[static_cast<int>(h.disposition)];
  out += h.next == N::Step ? ", step" : h.next == N::StepAfterWait ? ", step after wait" : ", start whole";
  if (h.countAfterStep) out += ", count after step";
  if (h.writeIndex) out += ", index now";
  if (h.writeIndexAtStep) out += ", index at step";
  if (h.diskFullAlert) out += ", disk-full alert";
  if (h.lastFailure) out += ", last failure";
  if (h.forgetFolders) out += ", forget folders";
  return out;
}

TEST(DownloadPlanTest, EndDecisionTable) {
  struct Case {
    const char* name;
    EntryEnd end;
    std::function<void(DownloadPlan&)> before;  // on a plan of 3 entries, f0 taken
    std::string handling;
    // The plan afterwards: entries queued, finished, the error count.
    size_t queued;
    int finished;
    int errors;
  };
  const auto end = [](EntryOutcome outcome, bool delta, int status = 200) {
    EntryEnd e;
    e.outcome = outcome;
    e.delta = delta;
    e.status = status;
    return e;
  };
  EntryEnd notified = end(EntryOutcome::Dropped, false, 0);
  notified.failureNotification = true;
  EntryEnd notifiedDelta = notified;
  notifiedDelta.delta = true;
  EntryEnd range = end(EntryOutcome::Status, false, 416);
  range.rangeRefused = true;
  const auto nothing = [](DownloadPlan&) {};
  const auto storeFailedTwice = [](DownloadPlan& p) {
    for (int i = 0; i < 2; ++i) p.storeFailed(ManifestEntry::of("f0.png", "m0_100"));
  };
  const auto stored100 = [](DownloadPlan& p) {
    for (int i = 0; i < 100; ++i) p.stored(ManifestEntry::of("s" + std::to_string(i) + ".png", "m_1"), 1);
  };
  const auto diskFullShowing = [](DownloadPlan& p) { p.diskFull(ManifestEntry::of("x.png", "m_1")); };
  const Case cases[] = {
      {"file stored", end(EntryOutcome::Stored, false), nothing, "stored, step", 2, 1, 0},
      {"delta stored", end(EntryOutcome::Stored, true), nothing, "stored, step", 2, 1, 0},
      {"the 101st stored since the index was written", end(EntryOutcome::Stored, false), stored100,
       "stored, step, index now", 2, 101, 0},
      {"file dropped by a failure notification", notified, nothing,
       "requeued, step after wait, index at step, last failure", 3, 0, 1},
      {"delta dropped by a failure notification: as a file", notifiedDelta, nothing,
       "requeued, step after wait, index at step, last failure", 3, 0, 1},
      {"file dropped by an error code", end(EntryOutcome::Dropped, false, 0), nothing,
       "requeued, step after wait, last failure", 3, 0, 1},
      {"delta dropped by an error code", end(EntryOutcome::Dropped, true, 0), nothing,
       "requeued, step after wait, last failure", 3, 0, 1},
      {"file 404", end(EntryOutcome::Status, false, 404), nothing, "skipped, step, count after step, last failure", 2,
       1, 0},
      {"file 304", end(EntryOutcome::Status, false, 304), nothing,
       "requeued, step, count after step, last failure", 3, 0, 0},
      {"file 416 to the asked-for rest", range, nothing, "requeued, step, count after step, last failure", 3, 0, 0},
      {"delta 404", end(EntryOutcome::Status, true, 404), nothing, "whole-file, start whole, last failure", 2, 0, 0},
      {"file, disk full", end(EntryOutcome::NoSpace, false), nothing,
       "disk-full, step, disk-full alert, last failure, forget folders", 3, 0, 0},
      {"delta, disk full: as a file", end(EntryOutcome::NoSpace, true), nothing,
       "disk-full, step, disk-full alert, last failure, forget folders", 3, 0, 0},
      {"disk full while its alert is up", end(EntryOutcome::NoSpace, false), diskFullShowing,
       "disk-full, step, last failure, forget folders", 4, 0, 0},
      {"file, bad checksum: the first store failure", end(EntryOutcome::BadChecksum, false), nothing,
       "store-failed, step, last failure, forget folders", 3, 0, 0},
      {"file, not stored the third time in a row", end(EntryOutcome::NotStored, false), storeFailedTwice,
       "store-failed, step, count after step, last failure, forget folders", 5, 0, 0},
      {"file, not the listed content", end(EntryOutcome::ListedDigest, false), nothing,
       "store-failed, step, last failure, forget folders", 3, 0, 0},
      {"delta that does not rebuild", end(EntryOutcome::RebuildMismatch, true), nothing, "whole-file, start whole", 2,
       0, 0},
      {"delta whose base changed", end(EntryOutcome::BaseChanged, true), nothing, "whole-file, start whole", 2, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DownloadPlan plan = planOf(3);
    const ManifestEntry f0 = takeOne(plan);
    formats::DeltaOffer offer;
    offer.path = f0.path;
    plan.planDelta(f0, offer);
    c.before(plan);
    const DownloadPlan::Handling h = plan.apply(f0, c.end);
    EXPECT_EQ(textOf(h), c.handling);
    EXPECT_EQ(plan.queued().size(), c.queued);
    EXPECT_EQ(plan.progress().finished, c.finished);
    EXPECT_EQ(plan.counters().errorCount, c.errors);
    EXPECT_EQ(plan.deltaFor(f0.path) == nullptr, h.disposition == DownloadPlan::Disposition::WholeFile)
        << "only a failed delta drops it";
  }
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
