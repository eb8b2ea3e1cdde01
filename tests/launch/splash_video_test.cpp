#include <gtest/gtest.h>

#include "scene_fixture.h"

namespace launcher::launch {
namespace {

using scene_test::SceneRig;

const char* const kVideo = "res/open.mp4";

// A rig whose splash pictures are a.png, b.png, c.png (400 by 800) on a 1170 by 540 design.
struct SplashRig : SceneRig {
  // The frame is scaled to the design height of 540, a factor of 2, which gives a design width of
  // 2340 / 2 = 1170.
  SplashRig() : SceneRig({2340, 1080}) {
    for (const char* f : {"a.png", "b.png", "c.png"}) resources[f] = scene_test::pngOfSize(400, 800);
  }
  std::string splashFile(const std::shared_ptr<UpdateScene>& s) const {
    auto* sprite = dynamic_cast<engine::Sprite*>(s->splashPhase().current().get());
    // Gives an empty name when there is no current picture or when it is not a sprite, as with a
    // splash view.
    return sprite ? sprite->file() : "";
  }
  // Usable once SPLASHIMAGES holds a list, since the table is read without a check.
  size_t splashLeft() const { return globals.get("SPLASHIMAGES").asTable()->array.size(); }
};

TEST(SplashTest, ThreePicturesChangeEveryTwoAndAHalfSecondsOnWhite) {
  SplashRig rig;
  auto scene = rig.load();
  std::vector<double> splashEnds;
  // Times are kept relative to entry, because the clock need not stand at zero when the scene is
  // entered.
  scene->setSplashEndHandler([&] { splashEnds.push_back(rig.loop.now() - rig.enteredAt); });
  // The list is read when the scene is entered, so it has to be set before that.
  rig.globals.set("SPLASHIMAGES", platform::Value::list(std::vector<std::string>{"a.png", "b.png", "c.png"}));
  rig.enter(scene);

  ASSERT_NE(scene->splashPhase().layer(), nullptr);
  EXPECT_EQ(scene->splashPhase().layer()->localZOrder(), 9999);
  EXPECT_EQ(scene->splashPhase().layer()->contentSize(), (engine::Size{1170, 540}));
  EXPECT_EQ(scene->splashPhase().layer()->color().r, 255);
  EXPECT_EQ(scene->splashPhase().layer()->color().a, 255);
  EXPECT_EQ(scene->splashPhase().layer()->parent(), scene.get());
  EXPECT_EQ(rig.splashFile(scene), "a.png");
  EXPECT_EQ(rig.splashLeft(), 2u) << "a picture shown is taken out of the list";
  // The smaller factor wins so that the whole picture shows: 1170 / 400 = 2.925 and 540 / 800 =
  // 0.675, so the scale is 0.675.
  EXPECT_NEAR(scene->splashPhase().current()->scaleX(), std::min(1170.0 / 400, 540.0 / 800), 1e-6) << "fits inside the screen";
  EXPECT_EQ(scene->splashPhase().current()->position(), (engine::Vec2{585, 270}));
  // Held here so that the first picture can still be examined after later ones have replaced it as
  // current.
  auto first = scene->splashPhase().current();

  // The changes fall at 2.5 s and 5 s, and each is checked 0.01 s before and after.
  const std::pair<double, const char*> steps[] = {{2.49, "a.png"}, {2.51, "b.png"}, {4.99, "b.png"}, {5.01, "c.png"}};
  for (auto [t, file] : steps) {
    rig.advanceTo(t);
    EXPECT_EQ(rig.splashFile(scene), file) << "at " << t;
  }
  EXPECT_EQ(first->parent(), scene->splashPhase().layer().get()) << "a shown picture stays, faded out, in the white layer";
  EXPECT_EQ(first->opacity(), 0);
  EXPECT_EQ(scene->splashPhase().layer()->children().back(), scene->splashPhase().current()) << "the newest picture is on top";

  // The third picture also gets its full 2.5 s, so the layer goes at 7.5 s. The handler follows
  // 0.2 s later, at 7.7 s, and must not have run by 7.51 s.
  rig.advanceTo(7.49);
  ASSERT_NE(scene->splashPhase().layer(), nullptr);
  rig.advanceTo(7.51);
  EXPECT_EQ(scene->splashPhase().layer(), nullptr);
  for (auto& c : scene->children()) EXPECT_NE(c->kind(), "layer_color") << "the white layer is gone";
  EXPECT_TRUE(splashEnds.empty());
  rig.advanceTo(8);
  ASSERT_EQ(splashEnds.size(), 1u);
  EXPECT_NEAR(splashEnds[0], 7.7, 1e-6);
}

TEST(SplashTest, ATouchShowsTheNextPictureAtOnceAndItsTimerNeverFires) {
  SplashRig rig;
  auto scene = rig.load();
  double endedAt = -1;
  scene->setSplashEndHandler([&] { endedAt = rig.loop.now() - rig.enteredAt; });
  rig.globals.set("SPLASHIMAGES", platform::Value::list(std::vector<std::string>{"a.png", "b.png"}));
  rig.enter(scene);
  rig.advanceTo(1);
  rig.touchEnded();
  EXPECT_EQ(rig.splashFile(scene), "b.png");
  rig.advanceTo(3.4);
  EXPECT_EQ(rig.splashFile(scene), "b.png") << "the first picture's timer was stopped";
  ASSERT_NE(scene->splashPhase().layer(), nullptr);
  rig.advanceTo(3.6);
  EXPECT_EQ(scene->splashPhase().layer(), nullptr) << "the phase ends 2.5 s after the second picture";
  rig.advanceTo(5);
  EXPECT_NEAR(endedAt, 3.7, 1e-6);
}

// With nothing to show there is no white layer and the end step runs during entry. The handler
// still comes 0.2 s later.
TEST(SplashTest, AnEmptyListEndsThePhaseOnEntry) {
  SplashRig rig;
  rig.addPackaged(kVideo);
  auto scene = rig.load();
  double endedAt = -1;
  scene->setSplashEndHandler([&] { endedAt = rig.loop.now() - rig.enteredAt; });
  rig.enter(scene);
  EXPECT_EQ(scene->splashPhase().layer(), nullptr);
  // The video counts as started at once, while its player is made 1/60 s later. Code that needs
  // the player cannot rely on started() alone.
  EXPECT_TRUE(scene->video().started());
  EXPECT_TRUE(rig.video.players.empty());
  rig.advanceTo(1.0 / 60 - 1e-6);
  EXPECT_TRUE(rig.video.players.empty());
  rig.advanceTo(1.0 / 60 + 1e-6);
  ASSERT_EQ(rig.video.players.size(), 1u) << "the video starts 1/60 s after entry";
  rig.advanceTo(1);
  EXPECT_NEAR(endedAt, 0.2, 1e-6);
  for (auto& c : scene->children()) EXPECT_NE(c->kind(), "layer_color");
}

// The end step clears every touch listener when IS_DOWNLOAD_PACKAGE is on, and just the scene's
// own when it is off.
TEST(SplashTest, TheEndStepRemovesListenersByThePackageSwitch) {
  for (bool downloadPackage : {true, false}) {
    SCOPED_TRACE(downloadPackage);
    SplashRig rig;
    rig.globals.set("IS_DOWNLOAD_PACKAGE", downloadPackage);
    auto scene = rig.load();
    scene->setSplashEndHandler([] {});
    // A listener on a node outside the scene shows the difference: two are registered before the
    // end, then none or one is left.
    engine::Node other(rig.director);
    rig.director.dispatcher().addListenerWithSceneGraphPriority({}, &other);
    rig.globals.set("SPLASHIMAGES", platform::Value::list(std::vector<std::string>{"a.png"}));
    rig.enter(scene);
    EXPECT_EQ(rig.director.dispatcher().listenerCount(), 2u);
    rig.advanceTo(3);
    EXPECT_EQ(rig.director.dispatcher().listenerCount(), downloadPackage ? 0u : 1u);
  }
}

TEST(SplashTest, WithoutTheSplashEndHookTheEndStepWaitsForALaterTouch) {
  SplashRig rig;
  rig.addPackaged(kVideo);
  // No splash end handler is set here, unlike in the tests above, and that is what holds the end
  // step back.
  auto scene = rig.loadAndEnter({"a.png"});
  rig.advanceTo(3);
  EXPECT_EQ(scene->splashPhase().layer(), nullptr) << "the white layer goes in any case";
  EXPECT_FALSE(scene->video().started());
  EXPECT_EQ(rig.director.dispatcher().listenerCount(), 1u) << "the touch listener stays";
  rig.touchEnded();
  EXPECT_FALSE(scene->video().started()) << "still nothing to do";

  int ends = 0;
  // Setting the handler does not run the end step by itself; the next touch does. It then starts
  // the video at once, removes the touch listener and calls the handler within the following
  // second.
  scene->setSplashEndHandler([&] { ++ends; });
  rig.touchEnded();
  EXPECT_TRUE(scene->video().started());
  EXPECT_EQ(rig.director.dispatcher().listenerCount(), 0u);
  rig.advanceTo(4);
  EXPECT_EQ(ends, 1);
  EXPECT_EQ(rig.video.players.size(), 1u);
}

TEST(SplashTest, SplashViewStandsInForAPictureWhenOn) {
  SplashRig rig;
  auto scene = rig.load();
  int made = 0;
  // Called once for each list entry in place of loading the picture, so the list still decides how
  // many views are shown and for how long.
  scene->setSplashViewMaker([&] {
    ++made;
    return std::make_shared<engine::Node>(rig.director);
  });
  rig.globals.set("SPLASHVIEW", true);
  rig.globals.set("SPLASHIMAGES", platform::Value::list(std::vector<std::string>{"a.png", "b.png"}));
  rig.enter(scene);
  EXPECT_EQ(made, 1);
  EXPECT_EQ(scene->splashPhase().current()->kind(), "node");
  EXPECT_EQ(scene->splashPhase().current()->scaleX(), 1) << "a view is not scaled";
  // Two entries of 2.5 s end at 5 s, so by 5.1 s both views have been made and the layer is gone.
  rig.advanceTo(5.1);
  EXPECT_EQ(made, 2);
  EXPECT_EQ(scene->splashPhase().layer(), nullptr) << "each view uses up one entry, so the phase ends";
}

// --- Intro video ---

struct VideoRig : SceneRig {
  explicit VideoRig(platform::TargetPlatform target = platform::TargetPlatform::Android) {
    // The platform has to be set before the scene loads and the video packaged before it is
    // entered. The rig sets no splash pictures, so entering goes straight to the video.
    native.target = target;
    addPackaged(kVideo);
    scene = load();
    // An empty handler is enough: the end step needs one to be set before it will start the video.
    scene->setSplashEndHandler([] {});
    enter(scene);
    advanceTo(0.02);  // the player is made 1/60 s after entry
  }
  platform::FakeVideoPlayer* player() const { return video.latest(); }
  std::shared_ptr<UpdateScene> scene;
};

TEST(VideoTest, PlayerIsSetUpFullScreenOverTheScene) {
  VideoRig rig;
  auto* p = rig.player();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(rig.scene->video().player().get(), p);
  EXPECT_EQ(p->parent(), rig.scene.get());
  // The player is centred on a 960 by 540 design and takes its full size. The aspect ratio is not
  // kept, so the film is stretched to the screen.
  EXPECT_EQ(p->position(), (engine::Vec2{480, 270}));
  EXPECT_EQ(p->anchorPoint(), (engine::Vec2{0.5f, 0.5f}));
  EXPECT_EQ(p->contentSize(), (engine::Size{960, 540}));
  EXPECT_FALSE(p->keepAspectRatio);
  EXPECT_TRUE(p->fullScreen);
  EXPECT_EQ(p->calls, (std::vector<std::string>{"file:res/open.mp4", "play"}));
  // A second request must neither make another player nor restart the first.
  rig.scene->showVideo();
  rig.advanceTo(1);
  EXPECT_EQ(rig.video.players.size(), 1u) << "at most once per scene";
}

// Each row delivers one state to a fresh player and gives the expected report and whether the
// video ends. State 1 is ignored on iPhone and iPad but ends the video silently on Android and
// Windows. States 2 and 3 end it with a report, and the unknown state 9 ends it without one.
TEST(VideoTest, StateTablePerPlatform) {
  using TP = platform::TargetPlatform;
  struct Row {
    TP target;
    int state;
    const char* report;  // "" for none
    bool ends;
  };
  const Row rows[] = {
      {TP::Android, 0, "playvideo", false},     {TP::IPhone, 0, "playvideo", false},
      {TP::IPhone, 1, "", false},               {TP::IPad, 1, "", false},
      {TP::Android, 1, "", true},               {TP::Windows, 1, "", true},
      {TP::IPad, 2, "playvideoover", true},     {TP::Android, 2, "playvideoover", true},
      {TP::Android, 3, "playvideoover", true},  {TP::IPhone, 3, "playvideoover", true},
      {TP::Android, 9, "", true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(testing::Message() << "platform " << static_cast<int>(r.target) << " state " << r.state);
    VideoRig rig(r.target);
    int videoEnds = 0;
    rig.scene->video().setEndHandler([&] { ++videoEnds; });
    auto* p = rig.player();
    ASSERT_TRUE(p->deliver(r.state));
    std::vector<std::pair<std::string, int>> expected;
    if (*r.report) expected.emplace_back(r.report, 2);
    EXPECT_EQ(rig.reports, expected);
    // The scene lets go of the player and calls the end handler at once, while the node stays on
    // screen for another 0.1 s. The two short steps below fall on either side of its removal.
    EXPECT_EQ(rig.scene->video().player() == nullptr, r.ends);
    EXPECT_EQ(videoEnds, r.ends ? 1 : 0);
    EXPECT_EQ(rig.scene->video().hasEndHandler(), !r.ends) << "cleared once it ran";
    rig.loop.advanceBy(0.1 - 1e-6);
    EXPECT_EQ(p->parent(), rig.scene.get()) << "the player stays for 0.1 s";
    rig.loop.advanceBy(2e-6);
    EXPECT_EQ(p->parent() == nullptr, r.ends);
    // Three seconds cover further watchdog checks, so a late second call to the handler would show
    // up here.
    rig.loop.advanceBy(3);
    EXPECT_EQ(videoEnds, r.ends ? 1 : 0) << "the watchdog calls nothing more";
    EXPECT_EQ(p->parent() == nullptr, r.ends);
  }
}

// The watchdog plays the file again until the player has reported that it is playing. Its checks
// are due 1/30 s after the player is made and then every 1 + 1/30 s.
TEST(VideoTest, WatchdogRestartsUntilTheVideoIsSeenPlaying) {
  VideoRig rig;
  auto* p = rig.player();
  const double made = rig.enteredAt + 1.0 / 60;
  // Moves to `t` seconds after the player was made and gives the total number of plays so far. It
  // advances by the difference, so the times passed must increase.
  auto playsAt = [&](double t) {
    rig.loop.advanceBy(made + t - rig.loop.now());
    return p->plays;
  };
  // The one play so far is the normal start, not a restart.
  EXPECT_EQ(playsAt(1.0 / 30 - 1e-6), 1);
  EXPECT_EQ(playsAt(1.0 / 30 + 1e-6), 2) << "first check 1/30 s after the start";
  // The calls so far are file, play, file, play: a restart sets the file again and does not just
  // resume.
  EXPECT_EQ(p->calls[2], "file:res/open.mp4");
  // The second check is due at 1/30 + 1 + 1/30 = 1 + 2/30 s, and the later ones follow in the same
  // way at 2 + 3/30 and 3 + 4/30 s.
  EXPECT_EQ(playsAt(1 + 2.0 / 30 - 1e-6), 2);
  EXPECT_EQ(playsAt(1 + 2.0 / 30 + 1e-6), 3) << "then every 1 + 1/30 s";
  rig.scene->stopPerformWithDelay();
  EXPECT_EQ(playsAt(2 + 3.0 / 30 + 1e-6), 4) << "delayed-call cancel leaves the watchdog alone";

  p->deliver(platform::kVideoPlaying);
  EXPECT_EQ(playsAt(3 + 4.0 / 30 + 1e-6), 4) << "seen playing: the next check stops the watchdog";
  // No action left on the player shows that the watchdog is gone and did not just skip a restart.
  EXPECT_EQ(p->runningActionCount(), 0u);
  EXPECT_EQ(rig.scene->video().player().get(), p) << "and leaves the video on screen";
}

TEST(VideoTest, AStopBeforePlayingEndsTheVideoAndTheWatchdogThenStopsQuietly) {
  VideoRig rig;
  auto* p = rig.player();
  int videoEnds = 0;
  rig.scene->video().setEndHandler([&] { ++videoEnds; });
  // The watchdog's first check comes inside the player's last 0.1 s on screen.
  rig.loop.advanceBy(rig.enteredAt + 1.0 / 60 + 0.01 - rig.loop.now());
  p->deliver(platform::kVideoStopped);
  EXPECT_EQ(videoEnds, 1);
  EXPECT_EQ(rig.scene->video().player(), nullptr);
  rig.loop.advanceBy(0.05);
  EXPECT_EQ(videoEnds, 1) << "the check finds the player gone and calls nothing more";
  EXPECT_EQ(p->plays, 1) << "no restart once the player is gone";
  EXPECT_EQ(p->parent(), rig.scene.get());
  // This brings the time to 0.12 s, just past the removal.
  rig.loop.advanceBy(0.06);
  EXPECT_EQ(p->parent(), nullptr) << "the player still leaves 0.1 s after the stop";
  rig.loop.advanceBy(3);
  EXPECT_EQ(p->plays, 1);
}

// A missing player or file leaves the video not started. When the platform offers a player but
// making one fails, the video does count as started, yet there is still no player, so nothing can
// wait for its end.
TEST(VideoTest, NoVideoWithoutPlayerOrFile) {
  struct Case {
    const char* name;
    bool offered, file, createGivesNull;
    bool playing;
  };
  const Case cases[] = {{"no player on this platform", false, true, false, false},
                        {"no video file", true, false, false, false},
                        {"player offered but not made", true, true, true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SceneRig rig;
    rig.video.offered = c.offered;
    rig.video.createGivesNull = c.createGivesNull;
    if (c.file) rig.addPackaged(kVideo);
    auto scene = rig.load();
    scene->setSplashEndHandler([] {});
    rig.enter(scene);
    // Two seconds is well past the 1/60 s after which a player would have been made.
    rig.advanceTo(2);
    EXPECT_EQ(scene->video().started(), c.playing);
    EXPECT_EQ(scene->video().player(), nullptr) << "the hand-over does not wait";
    EXPECT_TRUE(rig.video.players.empty());
  }
}

// The scene does not remember an end that has already happened. Whoever sets the handler must
// first look whether the player is still there, or it may wait for a call that does not come.
TEST(VideoTest, OnVideoEndSetAfterTheVideoEndedIsNotCalledByTheScene) {
  VideoRig rig;
  rig.player()->deliver(platform::kVideoPlaying);
  rig.player()->deliver(platform::kVideoCompleted);
  EXPECT_EQ(rig.scene->video().player(), nullptr);
  int calls = 0;
  rig.scene->video().setEndHandler([&] { ++calls; });
  rig.loop.advanceBy(5);
  EXPECT_EQ(calls, 0) << "the controller finds videoPlayer absent and hands over itself";
}

}  // namespace
}  // namespace launcher::launch
