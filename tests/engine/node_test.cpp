#include "launcher/engine/node.h"

#include <gtest/gtest.h>

#include "launcher/engine/director.h"

namespace launcher::engine {
namespace {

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
  child->runAction(Action::repeatForever(
      Action::sequence({Action::wait(5), Action::call([&] { ticks.push_back(e.loop.now()); })})));
  scene->runAction(Action::sequence({Action::wait(1.0 / 60), Action::call([&] { calls.push_back(e.loop.now()); })}));
  scene->runAction(Action::sequence({Action::wait(3), Action::call([&] { calls.push_back(-1); })}));
  e.loop.advanceBy(2);
  scene->stopAllActions();  // the scene's own actions only
  e.loop.advanceBy(14);
  EXPECT_EQ(calls, std::vector<double>{1.0 / 60});
  EXPECT_EQ(ticks, (std::vector<double>{5, 10, 15}));
  child->removeFromParent();
  e.loop.advanceBy(10);
  EXPECT_EQ(ticks.size(), 3u) << "a removed node runs nothing more";
}

TEST(NodeTest, FadeOutReachesZeroAtItsEnd) {
  Engine e;
  auto n = std::make_shared<Node>(e.director);
  bool done = false;
  n->runAction(Action::sequence({Action::fadeOut(1), Action::call([&] { done = true; })}));
  e.loop.advanceBy(0.5);
  EXPECT_NEAR(n->opacity(), 128, 10);
  EXPECT_FALSE(done);
  e.loop.advanceBy(0.5);
  EXPECT_EQ(n->opacity(), 0);
  EXPECT_TRUE(done);
}

}  // namespace
}  // namespace launcher::engine
