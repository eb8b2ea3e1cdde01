// `--screenshot` of the real launcher with no display at all: the frames are drawn off screen.

#include "e2e/e2e_fixture.h"
#include "launcher/platform/media/picture.h"

namespace media = launcher::media;

namespace e2e {
namespace {

class ScreenshotTest : public E2eTest {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(serveWithMirror()); }
};

// A pixel counts as white when red, green and blue are each above 250; alpha is ignored. A
// 1024x768 picture has 786432 pixels, so a share above 0.5 needs more than 393216 white ones. A
// picture without pixels gives 0/0, which is not a number and fails both comparisons made with it.
double whiteShare(const media::Picture& p) {
  size_t white = 0;
  for (size_t i = 0; i + 3 < p.rgba.size(); i += 4) white += p.rgba[i] > 250 && p.rgba[i + 1] > 250 && p.rgba[i + 2] > 250;
  return static_cast<double>(white) / static_cast<double>(p.rgba.size() / 4);
}

TEST_F(ScreenshotTest, FramesAtTheGivenTimesAreWrittenWithoutADisplay) {
  publish(Release("1.0.0.7", sampleTree(41)));
  extraEnvironment_ = {"DISPLAY=", "SDL_VIDEODRIVER=dummy"};
  const std::string splash = work_.path() + "splash.png", loading = work_.path() + "loading.png";
  // Each request is seconds, a colon and the path to write, so one launch yields both pictures.
  LaunchResult r = launch({"--frame", "1024x768", "--set", "SPLASHIMAGES=splash_larkmoor_android.png",
                           "--screenshot", "1:" + splash, "--screenshot", "2.9:" + loading});
  ASSERT_EQ(r.exitCode, 0) << r.describe();
  auto first = media::decodePicture(readWhole(splash));
  auto second = media::decodePicture(readWhole(loading));
  // Has to stop the test on failure, since the lines below dereference both results.
  ASSERT_TRUE(first && second) << "both screenshots are PNG files\n" << r.describe();
  EXPECT_EQ(first->width, 1024);
  EXPECT_EQ(first->height, 768);
  EXPECT_GT(whiteShare(*first), 0.5) << "at 1 s the splash picture is shown on white";
  EXPECT_LT(whiteShare(*second), 0.05) << "at 2.9 s the loading screen is shown";
  EXPECT_TRUE(r.handedOver()) << r.describe();
}

TEST_F(ScreenshotTest, AMalformedRequestIsAUsageError) {
  // In order: a time that is no number, no colon or path, an empty time, and a negative time.
  for (const char* bad : {"later:x.png", "1", ":x.png", "-1:x.png"}) {
    LaunchResult r = launch({"--screenshot", bad});
    EXPECT_EQ(r.exitCode, 2) << bad << "\n" << r.describe();
    EXPECT_NE(r.err.find("--screenshot"), std::string::npos) << bad;
  }
}

TEST_F(ScreenshotTest, AWindowWithoutADisplayIsAUsageErrorNotAnInvisibleWindow) {
  // Both variables are emptied so that a desktop session running the tests cannot lend the
  // launcher its display.
  extraEnvironment_ = {"DISPLAY=", "WAYLAND_DISPLAY="};
  LaunchResult r = launch({"--window"}, 10);
  EXPECT_EQ(r.exitCode, 2) << r.describe();
  EXPECT_NE(r.err.find("--window: no display"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace e2e
