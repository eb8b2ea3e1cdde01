// The intro video in real launches (drawn off screen for a screenshot, so no display is needed):
// the packaged video plays to its end and the hand-over waits for it; a corrupt video in the
// download folder is logged and the launch goes on.

#include "e2e/e2e_fixture.h"

namespace e2e {
namespace {

class VideoTest : public E2eTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(serveWithMirror());
    extraEnvironment_ = {"DISPLAY="};
  }
  // Any screenshot makes the host draw, and a host that draws plays the video.
  std::vector<std::string> drawn() { return {"--screenshot", "60:" + work_.path() + "last.png"}; }

  static double timeOfVideo(const Trace& t, const std::string& state) {
    for (const auto& l : t.named("video"))
      if (l.value("state", "") == state) return l.value("t", 0.0);
    return -1;
  }
};

TEST_F(VideoTest, ThePackagedVideoPlaysToTheEndAndTheHandOverWaitsForIt) {
  publish(Release("1.0.0.8", sampleTree(51)));
  LaunchResult r = launch(drawn());
  ASSERT_EQ(r.exitCode, 0) << r.describe();
  ASSERT_TRUE(r.handedOver()) << r.describe();
  const double playing = timeOfVideo(r.trace, "playing"), completed = timeOfVideo(r.trace, "completed");
  ASSERT_GE(playing, 0) << r.describe();
  ASSERT_GE(completed, 0) << r.describe();
  EXPECT_NEAR(completed - playing, 2.0, 0.5) << "the two-second video played to its end";
  EXPECT_GE(r.trace.timeOf("gamestart"), completed) << "the game started only after the video ended\n" << r.describe();
  const auto reports = r.trace.reportEvents();
  EXPECT_NE(std::find(reports.begin(), reports.end(), "playvideo"), reports.end()) << r.describe();
  EXPECT_NE(std::find(reports.begin(), reports.end(), "playvideoover"), reports.end()) << r.describe();
}

TEST_F(VideoTest, ACorruptVideoIsLoggedAndTheLaunchGoesOn) {
  publish(Release("1.0.0.9", sampleTree(52)));
  fs::create_directories(downloadFolder() + "res");
  writeWhole(downloadFolder() + "res/open.mp4", std::string(20000, '\x42'));  // found before the packaged one
  LaunchResult r = launch(drawn());
  ASSERT_EQ(r.exitCode, 0) << r.describe();
  ASSERT_TRUE(r.handedOver()) << r.describe();
  EXPECT_LT(timeOfVideo(r.trace, "playing"), 0) << "nothing played";
  const double completed = timeOfVideo(r.trace, "completed");
  ASSERT_GE(completed, 0) << "a video that cannot be played ends as completed\n" << r.describe();
  EXPECT_LT(completed, 1.0) << "at once";
  EXPECT_NE(r.err.find("intro video res/open.mp4"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace e2e
