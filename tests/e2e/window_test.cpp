// The launcher in a real window on a real X server (Xvfb, started per test) with real input
// (xdotool): a click skips the splash picture, clicking an alert's button or pressing its number
// answers it, and closing the window ends the launch in order.

#include <thread>

#include "e2e/e2e_fixture.h"
#include "e2e/x_display.h"
#include "launcher/platform/media/alert_dialog.h"

namespace media = launcher::media;

namespace e2e {
namespace {

const char* const kTitle = "launcher";

class WindowTest : public E2eTest {
 protected:
  void SetUp() override {
    std::string error;
    fs::create_directories(work_.path() + "x");
    ASSERT_TRUE(x_.start(work_.path() + "x/", &error)) << error;
    extraEnvironment_.push_back(x_.env());
    ASSERT_NO_FATAL_FAILURE(serveWithMirror());
  }

  // Starts a windowed launch and waits for its window.
  Running startWindowed(const std::vector<std::string>& extra) {
    std::vector<std::string> args = {"--window", "--frame", "960x540", "--window-scale", "1"};
    args.insert(args.end(), extra.begin(), extra.end());
    Running r = startLauncher(args, 40);
    window_ = x_.waitForWindow(kTitle);
    EXPECT_NE(window_, 0u) << "the launcher's window was shown; stderr: " << readWhole(r.err);
    return r;
  }

  // Clicks the centre of button `index` (from 0) of a dialog with `count` buttons, every 0.25 s,
  // until the trace shows an answered alert (clicks before the dialog land on the scene, which
  // takes no touches by then).
  void clickDialogButtonUntilAnswered(Running& r, int index, int count) {
    auto g = x_.geometry(window_);
    ASSERT_TRUE(g) << "window geometry";
    const SDL_FRect b = media::AlertDialog::buttonRect(index, count, g->width, g->height);
    for (int i = 0; i < 60 && !Trace::read(r.events).has("alert"); ++i) {
      ASSERT_TRUE(x_.click(window_, static_cast<int>(b.x + b.w / 2), static_cast<int>(b.y + b.h / 2)));
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
  }

  XDisplay x_;
  unsigned long window_ = 0;
};

TEST_F(WindowTest, AClickDuringTheSplashPictureSkipsIt) {
  publish(Release("1.0.0.3", sampleTree(31)));
  Running r = startWindowed({"--set", "SPLASHIMAGES=splash_larkmoor_android.png"});
  ASSERT_NE(window_, 0u);
  // The scene is entered at the first frame, which shows the splash picture on white.
  ASSERT_TRUE(x_.waitForWhite(window_, 0.5)) << "the splash was drawn";
  ASSERT_TRUE(x_.click(window_, 480, 270));
  LaunchResult result = finish(r, 45);
  ASSERT_EQ(result.exitCode, 0) << result.describe();
  ASSERT_TRUE(result.handedOver()) << result.describe();
  const auto asked = result.trace.getTimes("/serverlist/");
  ASSERT_FALSE(asked.empty()) << result.describe();
  EXPECT_LT(asked.front(), 2.0) << "the click ended the 2.5 s splash early\n" << result.describe();
}

TEST_F(WindowTest, ClickingAnAlertButtonAnswersIt) {
  const Tree tree = sampleTree(32);
  publish(Release("1.0.0.4", tree));
  Running r = startWindowed({"--network", "mobile"});
  ASSERT_NE(window_, 0u);
  ASSERT_NO_FATAL_FAILURE(clickDialogButtonUntilAnswered(r, 0, 2));  // "更新": update over mobile data
  LaunchResult result = finish(r, 45);
  ASSERT_EQ(result.exitCode, 0) << result.describe();
  const auto alerts = result.trace.named("alert");
  ASSERT_EQ(alerts.size(), 1u) << result.describe();
  EXPECT_EQ(alerts[0]["title"], "更新提示");
  EXPECT_EQ(alerts[0]["answer"], 1);
  ASSERT_TRUE(result.handedOver()) << "the update ran after the answer\n" << result.describe();
  expectInstalled(tree);
}

TEST_F(WindowTest, PressingAButtonsNumberAnswersTheAlert) {
  publish(Release("1.0.0.5", sampleTree(33)));
  Running r = startWindowed({"--network", "mobile"});
  ASSERT_NE(window_, 0u);
  for (int i = 0; i < 60 && !Trace::read(r.events).has("alert"); ++i) {
    ASSERT_TRUE(x_.key(window_, "2"));  // "退出"
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  LaunchResult result = finish(r, 20);
  ASSERT_EQ(result.exitCode, 0) << result.describe();
  const auto alerts = result.trace.named("alert");
  ASSERT_EQ(alerts.size(), 1u) << result.describe();
  EXPECT_EQ(alerts[0]["answer"], 2);
  EXPECT_FALSE(result.handedOver()) << "button 2 ends the process";
  EXPECT_EQ(result.trace.named("end").back()["reason"], "process ended");
}

TEST_F(WindowTest, ClosingTheWindowEndsTheLaunchInOrder) {
  publish(Release("1.0.0.6", sampleTree(34)));
  const std::string dump = work_.path() + "scene.json";
  Running r = startWindowed({"--set", "SPLASHIMAGES=splash_larkmoor_android.png", "--dump-scene", dump});
  ASSERT_NE(window_, 0u);
  ASSERT_TRUE(x_.waitForWhite(window_, 0.5)) << "the splash was drawn";
  ASSERT_TRUE(x_.requestClose(window_));
  LaunchResult result = finish(r, 15);
  ASSERT_EQ(result.exitCode, 0) << result.describe();
  ASSERT_FALSE(result.trace.all().empty());
  const json last = result.trace.all().back();
  EXPECT_EQ(last["event"], "end") << result.describe();
  EXPECT_EQ(last["reason"], "window closed");
  EXPECT_EQ(last["code"], 0);
  EXPECT_LT(result.seconds, 2.5) << "closed during the splash, before anything else happened";
  const json scene = json::parse(readWhole(dump), nullptr, false);
  ASSERT_FALSE(scene.is_discarded()) << "the scene dump was written at the end";
  EXPECT_EQ(scene["kind"], "scene");
}

}  // namespace
}  // namespace e2e
