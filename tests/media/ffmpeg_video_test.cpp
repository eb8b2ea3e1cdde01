// The FFmpeg intro video player on the manual clock: the packaged video plays frame by frame to
// COMPLETED at its length; a broken or missing file ends as COMPLETED with a log line; a stop
// ends as STOPPED. Notifications come from the loop, never inside play().

#include <gtest/gtest.h>

#include <fstream>

#include "launcher/engine/director.h"
#include "media/render_rig.h"
#include "launcher/platform/desktop/desktop_files.h"
#include "launcher/platform/fake/recording_trace.h"
#include "launcher/platform/media/ffmpeg_video.h"
#include "support/temp_dir.h"

namespace launcher::media_test {
namespace {

// One call of the state listener, stored with the loop time at which it arrived, so a test can
// check when a state came as well as the order.
struct Notified {
  int state;
  double at;
};

// Member order matters: the loop is built on the clock, the director on the loop, files on temp's
// path, and the service on files and trace.
class FfmpegVideoTest : public ::testing::Test {
 protected:
  FfmpegVideoTest() { files.addSearchPath("res/"); }

  // The listener captures the fixture, so it must not be called once the fixture is gone; the
  // tests keep the player in a local variable.
  std::shared_ptr<platform::VideoPlayer> player(const std::string& file) {
    auto p = service.create(director);
    p->setFileName(file);
    p->setStateListener([this](platform::VideoPlayer&, int state) { states.push_back({state, loop.now()}); });
    return p;
  }
  std::vector<int> stateCodes() const {
    std::vector<int> out;
    for (const auto& s : states) out.push_back(s.state);
    return out;
  }

  engine::ManualClock clock;
  engine::EventLoop loop{clock};
  engine::Director director{loop};
  testing_support::TempDir temp;
  platform::DesktopFiles files{TEST_STAGE_DIR "/app/", temp.path()};
  platform::RecordingTrace trace;
  std::vector<std::string> logLines;
  media::FfmpegVideoService service{files, trace, [this](const std::string& l) { logLines.push_back(l); }};
  std::vector<Notified> states;
};

TEST_F(FfmpegVideoTest, ThePackagedVideoPlaysEveryFrameToCompletedAtItsLength) {
  auto p = player("res/open.mp4");
  auto* source = dynamic_cast<media::PictureSource*>(p.get());
  ASSERT_NE(source, nullptr);
  p->play();
  EXPECT_TRUE(states.empty()) << "no notification inside play()";
  loop.advanceBy(0.01);
  ASSERT_EQ(stateCodes(), std::vector<int>{platform::kVideoPlaying});
  ASSERT_NE(source->currentPicture(), nullptr);
  EXPECT_EQ(source->currentPicture()->width, 640);
  EXPECT_EQ(source->currentPicture()->height, 360);

  loop.advanceBy(1.0);  // the moving box is at x = 40 + 240 t: over (320, 180) at 1 s
  // At 1 s the formula gives x = 280, so the sampled pixel lies 40 to the right of that, on the
  // row halfway down the 360 lines.
  const Rgb box = pixel(*source->currentPicture(), 320, 180);
  EXPECT_GT(box.r, 200);
  EXPECT_GT(box.g, 150);
  EXPECT_LT(box.b, 120) << "the yellow box of the generated video";
  EXPECT_EQ(stateCodes().size(), 1u) << "still playing at 1 s";

  // This runs to 3.01 s, past the end of the video; the completion time is still exact because the
  // listener records loop.now() when it is called.
  loop.advanceBy(2.0);
  ASSERT_EQ(stateCodes(), (std::vector<int>{platform::kVideoPlaying, platform::kVideoCompleted}));
  EXPECT_NEAR(states[1].at, 2.0, 0.1) << "completed at the end of the two seconds";
  EXPECT_GE(source->pictureSerial(), 55u) << "every frame was shown";
  EXPECT_TRUE(logLines.empty());
  EXPECT_EQ(trace.count("video"), 2u);
}

struct BadFile {
  const char* name;
  std::string content;  // "" for a file that is not there
};

TEST_F(FfmpegVideoTest, ABrokenOrMissingFileEndsAsCompletedWithALogLine) {
  // stagedFile() adds app/res/ in front, so this reads app/res/res/open.mp4. The truncated case
  // keeps its first 600 bytes.
  const std::string real = stagedFile("res/open.mp4");
  for (const BadFile& bad : {BadFile{"missing", ""}, BadFile{"garbage", std::string(4096, 'x')},
                             BadFile{"truncated", real.substr(0, 600)}, BadFile{"empty", std::string()}}) {
    // The cases share one fixture, so both lists start empty for each; the loop's time runs on.
    states.clear();
    logLines.clear();
    const std::string file = temp.path() + bad.name + ".mp4";
    // The name decides, not the content: "missing" and "empty" both hold an empty string, but only
    // "empty" gets a file, of zero bytes.
    if (std::string(bad.name) != "missing") std::ofstream(file, std::ios::binary) << bad.content;
    auto p = player(file);
    p->play();
    loop.advanceBy(0.5);
    // The whole list is compared, so a PLAYING state before COMPLETED would fail too.
    EXPECT_EQ(stateCodes(), std::vector<int>{platform::kVideoCompleted}) << bad.name;
    ASSERT_EQ(logLines.size(), 1u) << bad.name;
    EXPECT_NE(logLines[0].find(bad.name), std::string::npos) << bad.name << ": the log line names the file";
  }
}

TEST_F(FfmpegVideoTest, StopDuringPlaybackEndsAsStoppedAndNoMoreFramesCome) {
  auto p = player("res/open.mp4");
  auto* source = dynamic_cast<media::PictureSource*>(p.get());
  p->play();
  loop.advanceBy(0.5);
  p->stop();
  const uint64_t serial = source->pictureSerial();
  // About 1.5 s of video is left at the stop, so 3 s is enough for a player still running to show
  // new frames and report COMPLETED.
  loop.advanceBy(3.0);
  EXPECT_EQ(stateCodes(), (std::vector<int>{platform::kVideoPlaying, platform::kVideoStopped}));
  EXPECT_EQ(source->pictureSerial(), serial) << "nothing decoded after the stop";
}

TEST_F(FfmpegVideoTest, AFrameOfAnyWidthComesOutWholeRowByRow) {
  // 318 pixels make rows of 1272 bytes, a multiple of no vector width: the scaler still writes
  // aligned rows (32-bit ARM faults otherwise), and every picture row holds its own pixels.
  auto p = player(TEST_ODD_VIDEO);
  auto* source = dynamic_cast<media::PictureSource*>(p.get());
  ASSERT_NE(source, nullptr);
  p->play();
  loop.advanceBy(0.1);
  const media::Picture* picture = source->currentPicture();
  ASSERT_NE(picture, nullptr);
  ASSERT_EQ(picture->width, 318);
  ASSERT_EQ(picture->height, 90);
  ASSERT_EQ(picture->rgba.size(), 318u * 90u * 4u);
  for (int y : {0, 1, 45, 88, 89}) {
    for (int x : {2, 150, 170, 315}) {
      const Rgb c = pixel(*picture, x, y);
      const bool red = x < 159;
      EXPECT_TRUE(red ? c.r > 200 && c.b < 60 : c.b > 200 && c.r < 60)
          << "(" << x << ", " << y << ") is " << c.r << "," << c.g << "," << c.b << ", not " << (red ? "red" : "blue");
    }
  }
  EXPECT_TRUE(logLines.empty());
}

}  // namespace
}  // namespace launcher::media_test
