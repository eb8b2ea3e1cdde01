#include <gtest/gtest.h>

#include "scene_fixture.h"

namespace launcher::launch {
namespace {

using scene_test::SceneRig;

// The shape of a "progress" value: a list of bytes done and bytes in total. progress(10, 100)
// reads as 10.00% on the status label.
platform::Value progress(double done, double total) { return platform::Value::list(std::vector<platform::Value>{done, total}); }

// Loading alone builds nothing visible; the children, the video and the rest come with entering,
// so a loaded scene can still be dropped or replaced without a trace on screen.
TEST(UpdateSceneTest, LoadingMakesANamedSceneWithItsHandlerAndNothingOnScreen) {
  SceneRig rig;
  auto scene = rig.load();
  EXPECT_EQ(scene->name(), "updateScene");
  EXPECT_TRUE(scene->hasLifecycleHandler());
  EXPECT_FALSE(scene->running());
  EXPECT_TRUE(scene->children().empty());
  EXPECT_FALSE(scene->hasSuccessListener());
  EXPECT_EQ(scene->video().player(), nullptr);
  EXPECT_NE(rig.load(), scene) << "each load makes a new scene";
}

TEST(UpdateSceneTest, EnteringBuildsTheScreenAndInstallsTheTouchListener) {
  SceneRig rig;
  rig.resources["s.png"] = scene_test::pngOfSize(10, 10);
  auto scene = rig.loadAndEnter({"s.png"});
  EXPECT_TRUE(scene->running());
  EXPECT_NE(scene->loading().statusLabel(), nullptr);
  EXPECT_NE(scene->splashPhase().layer(), nullptr);
  EXPECT_EQ(rig.director.dispatcher().listenerCount(), 1u);
  const size_t kids = scene->children().size();
  scene->_sceneHandler("enterTransitionFinish");
  scene->_sceneHandler("exitTransitionStart");
  EXPECT_EQ(scene->children().size(), kids) << "transition notices are ignored";
  EXPECT_EQ(rig.cleans, 0);
}

// The calls are added in another order than they come due, so the result shows that each has its
// own timer. The nested call is added at 0.5 s with a delay of 0.2 s and runs at 0.7 s, before the
// slow one at 1 s.
TEST(UpdateSceneTest, DelayedCallsRunEachAfterItsOwnDelay) {
  SceneRig rig;
  auto scene = rig.loadAndEnter();
  std::vector<std::pair<std::string, double>> ran;
  const double t0 = rig.loop.now();
  auto mark = [&](std::string name) { return [&ran, &rig, t0, name] { ran.emplace_back(name, rig.loop.now() - t0); }; };
  scene->performWithDelay(mark("slow"), 1);
  scene->performWithDelay(mark("fast"), 1.0 / 15);
  scene->performWithDelay([&] { scene->performWithDelay(mark("nested"), 0.2); }, 0.5);
  rig.loop.advanceBy(2);
  ASSERT_EQ(ran.size(), 3u);
  EXPECT_EQ(ran[0].first, "fast");
  EXPECT_NEAR(ran[0].second, 1.0 / 15, 1e-9);
  EXPECT_EQ(ran[1].first, "nested");
  EXPECT_NEAR(ran[1].second, 0.7, 1e-9);
  EXPECT_EQ(ran[2].first, "slow");
  EXPECT_NEAR(ran[2].second, 1, 1e-9);
}

// The scene runs several timed things at once: delayed calls, loading animation, speed refresh,
// splash timer and tips. Only the first kind may stop here. The checks therefore go through the
// others one by one after the stop.
TEST(UpdateSceneTest, StopPerformWithDelayCancelsOnlyTheDelayedCalls) {
  SceneRig rig({2340, 1080});
  rig.resources["s.png"] = scene_test::pngOfSize(10, 10);
  rig.resources["t.png"] = scene_test::pngOfSize(10, 10);
  auto scene = rig.loadAndEnter({"s.png", "t.png"});
  scene->_updateHandler("downloadStart", "0/1");
  scene->_updateHandler("progress", progress(10, 100));
  int delayed = 0;
  scene->performWithDelay([&] { ++delayed; }, 0.5);
  scene->performWithDelay([&] { ++delayed; }, 3);
  const std::string tip = scene->progress().tip;
  auto* anim = dynamic_cast<engine::Sprite*>(scene->children()[1].get());
  ASSERT_NE(anim, nullptr);

  scene->stopPerformWithDelay();
  EXPECT_EQ(scene->runningActionCount(), 0u);
  // Changed after the stop, so the new figure can reach the label only through a refresh that is
  // still running.
  rig.downloadSpeed = 512 * 1024;
  const std::string frameBefore = anim->file();
  rig.advanceTo(1.07);  // frame 21 of the 0.05 s frames: the second picture of a loop
  EXPECT_NE(anim->file(), frameBefore) << "the loading animation goes on";
  EXPECT_EQ(scene->loading().statusLabel()->text(), "10.00% (512KB/s)") << "the speed refresh goes on";
  rig.advanceTo(2.6);
  auto* splash = dynamic_cast<engine::Sprite*>(scene->splashPhase().current().get());
  ASSERT_NE(splash, nullptr);
  EXPECT_EQ(splash->file(), "t.png") << "the splash timer goes on";
  rig.advanceTo(20);
  EXPECT_EQ(delayed, 0);
  EXPECT_EQ(rig.trace.count("update"), 2u);
  // The tips rotation is still running on the tips label (it may draw the same tip again).
  bool tipsRunning = false;
  for (auto& c : scene->children())
    if (auto* l = dynamic_cast<engine::Label*>(c.get()); l && l->fontSize() == 22) tipsRunning = l->runningActionCount() > 0;
  EXPECT_TRUE(tipsRunning);
}

// Leaves the scene while a delayed call, a success call and the speed refresh are all pending, and
// expects none of them to take effect afterwards.
TEST(UpdateSceneTest, ALeftSceneRunsNothingMore) {
  SceneRig rig;
  auto scene = rig.loadAndEnter();
  scene->_updateHandler("downloadStart", "0/1");
  scene->_updateHandler("progress", progress(1, 2));
  int delayed = 0, listener = 0;
  scene->addListener([&] { ++listener; });
  scene->performWithDelay([&] { ++delayed; }, 0.5);
  // Mid-frame, so the switch at the next frame boundary comes before the success call.
  rig.loop.advanceBy(0.01);
  scene->_updateHandler("success", "進入遊戲");
  rig.director.replaceScene(std::make_shared<engine::Scene>(rig.director));
  rig.loop.advanceBy(1.0 / 30);
  ASSERT_NE(rig.director.runningScene(), scene);
  EXPECT_EQ(rig.cleans, 1) << "the updater is cleaned on exit";
  EXPECT_FALSE(scene->hasLifecycleHandler()) << "cleanup unregisters the handler";
  // Adding a call to a scene that has already been left must have no effect either.
  scene->performWithDelay([&] { ++delayed; }, 0.1);
  const std::string text = scene->loading().statusLabel()->text();
  rig.downloadSpeed = 999 * 1024;
  rig.loop.advanceBy(10);
  EXPECT_EQ(delayed, 0);
  EXPECT_EQ(listener, 0) << "the pending success call went with the scene";
  EXPECT_EQ(scene->loading().statusLabel()->text(), text) << "the speed refresh ended";
  // Purging the director must not clean the updater a second time.
  rig.director.purge();
  EXPECT_EQ(rig.cleans, 1);
}

// The updater is cleaned with either setting; the flag adds only the four log lines, which are a
// dashed line, the memory figure, the cached textures and a dashed line.
TEST(UpdateSceneTest, MemoryReportOnExitOnlyWithDebugMem) {
  for (bool on : {false, true}) {
    SCOPED_TRACE(on);
    SceneRig rig;
    auto scene = rig.loadAndEnter();
    rig.globals.set("DEBUG_MEM", on);
    // Entering may have logged something, so the list is emptied before the exit is measured.
    rig.logLines.clear();
    scene->_sceneHandler("exit");
    EXPECT_EQ(rig.cleans, 1);
    if (!on) {
      EXPECT_TRUE(rig.logLines.empty());
      continue;
    }
    ASSERT_EQ(rig.logLines.size(), 4u);
    EXPECT_EQ(rig.logLines[0], std::string(40, '-'));
    EXPECT_NE(rig.logLines[1].find("2048.50"), std::string::npos);
    EXPECT_NE(rig.logLines[2].find("image/ui/login/dldt.jpg"), std::string::npos) << "cached textures";
    EXPECT_EQ(rig.logLines[3], std::string(40, '-'));
  }
}

}  // namespace
}  // namespace launcher::launch
