/*
 * Exercises the node tree on a manual clock: child order, lifecycle events, actions and fades.
 * Each test builds an Engine, passes its director to the nodes and then moves time with advanceBy,
 * which is what carries out scene switches and runs actions. Handlers and action callbacks record
 * into locals that the test reads between advances.
 */
#include "launcher/engine/node.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "launcher/engine/director.h"

namespace launcher::engine {
namespace {

// Declaration order matters: members are built from top to bottom, the loop takes the clock and
// the director takes the loop. Destruction runs the other way, so nothing outlives what it refers
// to.
struct Engine {
  ManualClock clock;
  EventLoop loop{clock};
  Director director{loop};
};

TEST(NodeTest, ChildrenDrawInZOrderWithInsertionOrderAmongEquals) {
  Engine e;
  auto parent = std::make_shared<Node>(e.director);
  std::vector<std::shared_ptr<Node>> kids;
  for (int z : {2, 0, 2, -1, 0}) {
    kids.push_back(std::make_shared<Node>(e.director));
    parent->addChild(kids.back(), z);
  }
  std::vector<Node*> order;
  for (auto& c : parent->children()) order.push_back(c.get());
  // The z values 2, 0, 2, -1, 0 sort to -1, 0, 0, 2, 2, which are the indexes 3, 1, 4, 0, 2 in the
  // order added.
  EXPECT_EQ(order, (std::vector<Node*>{kids[3].get(), kids[1].get(), kids[4].get(), kids[0].get(), kids[2].get()}));
}

TEST(NodeTest, LifecycleEventsReachEachNodeOnceEvenForChildrenAddedOnEnter) {
  Engine e;
  auto scene = std::make_shared<Scene>(e.director);
  auto late = std::make_shared<Node>(e.director);
  std::vector<std::string> sceneEvents, lateEvents;
  late->setLifecycleHandler([&](const std::string& ev) { lateEvents.push_back(ev); });
  scene->setLifecycleHandler([&](const std::string& ev) {
    sceneEvents.push_back(ev);
    // The child joins while its parent is still handling "enter". It could be entered once for
    // joining and again when the scene enters its children, so lateEvents must hold a single
    // "enter".
    if (ev == "enter") scene->addChild(late);
  });
  e.director.runWithScene(scene);
  EXPECT_TRUE(sceneEvents.empty()) << "the switch waits for the next frame";
  e.loop.advanceBy(0.1);
  EXPECT_EQ(sceneEvents, (std::vector<std::string>{"enter", "enterTransitionFinish"}));
  EXPECT_EQ(lateEvents, (std::vector<std::string>{"enter", "enterTransitionFinish"}));

  e.director.replaceScene(std::make_shared<Scene>(e.director));
  e.loop.advanceBy(0.1);
  EXPECT_EQ(sceneEvents, (std::vector<std::string>{"enter", "enterTransitionFinish", "exitTransitionStart", "exit",
                                                   "cleanup"}));
}

TEST(NodeTest, ActionsKeepTheirDeadlinesAndEndWithTheirNode) {
  Engine e;
  auto scene = std::make_shared<Scene>(e.director);
  auto child = std::make_shared<Node>(e.director);
  scene->addChild(child);
  std::vector<double> ticks, calls;
  // Each round waits five seconds from the end of the last one, so the 16 seconds advanced in
  // total give ticks at 5, 10 and 15.
  child->runAction(Action::repeatForever(
      Action::sequence({Action::wait(5), Action::call([&] { ticks.push_back(e.loop.now()); })})));
  scene->runAction(Action::sequence({Action::wait(1.0 / 60), Action::call([&] { calls.push_back(e.loop.now()); })}));
  // Due at 3, but the scene's actions are stopped at 2, so the -1 must not show up in calls.
  scene->runAction(Action::sequence({Action::wait(3), Action::call([&] { calls.push_back(-1); })}));
  e.loop.advanceBy(2);
  scene->stopAllActions();  // the scene's own actions only
  e.loop.advanceBy(14);
  EXPECT_EQ(calls, std::vector<double>{1.0 / 60});
  EXPECT_EQ(ticks, (std::vector<double>{5, 10, 15}));
  child->removeFromParent();
  // The clock goes from 16 to 26, past the tick that would have come at 20 had the child stayed.
  e.loop.advanceBy(10);
  EXPECT_EQ(ticks.size(), 3u) << "a removed node runs nothing more";
}

TEST(NodeTest, FadeOutReachesZeroAtItsEnd) {
  Engine e;
  auto n = std::make_shared<Node>(e.director);
  bool done = false;
  n->runAction(Action::sequence({Action::fadeOut(1), Action::call([&] { done = true; })}));
  e.loop.advanceBy(0.5);
  // Halfway from 255 to 0 is 127.5; the margin allows for the opacity moving in frame steps.
  EXPECT_NEAR(n->opacity(), 128, 10);
  EXPECT_FALSE(done);
  // This lands exactly on the fade's deadline, and both the final opacity and the call after it
  // must happen within the same advance.
  e.loop.advanceBy(0.5);
  EXPECT_EQ(n->opacity(), 0);
  EXPECT_TRUE(done);
}

TEST(NodeTest, FadeOutEndsOnItsLastFrameFromAnyStartTime) {
  // Start times and lengths whose sums are not exact doubles: with x87's wider registers (i386)
  // the end step once never saw its own deadline as reached and rescheduled the same instant for
  // ever. The alarm turns such a spin into a failure instead of a test that never ends.
  struct Case {
    // Rounding may go either way: in doubles 0.1 + 0.7 gives 0.7999999999999999, just below 0.8.
    double start, seconds;
  } cases[] = {{0.1, 0.3}, {0.1, 0.7}, {1.0 / 3, 0.5}, {2.7, 1.1}, {100.01, 0.35}, {12345.678, 0.9}, {0, 1.0 / 3}};
  ::alarm(60);
  // One alarm covers all the cases. SIGALRM ends the process by default, so the alarm(0) after the
  // loop is needed to keep it from striking a later test.
  for (const auto& c : cases) {
    Engine e;
    e.loop.advanceBy(c.start);
    auto n = std::make_shared<Node>(e.director);
    // The -1 stands for "never called" and fails the check below, as every expected time is
    // positive.
    double doneAt = -1;
    n->runAction(Action::sequence({Action::fadeOut(c.seconds), Action::call([&] { doneAt = e.loop.now(); })}));
    e.loop.advanceBy(c.seconds + 1);
    EXPECT_EQ(n->opacity(), 0) << c.start << " + " << c.seconds;
    EXPECT_NEAR(doneAt, c.start + c.seconds, 1e-9) << c.start << " + " << c.seconds;
  }
  ::alarm(0);
}

}  // namespace
}  // namespace launcher::engine
