/*
 * Checks how a frame size in pixels becomes a design size, and how the result reaches the globals
 * and the director. loadScreenConfig first puts the configured 960 by 540 into the globals;
 * computeDisplay then asks a callback for the scale and divides the frame by it. The callback here
 * wraps screenAutoscale, which reads the design size from the globals and writes the chosen mode
 * back. computeDisplay stores the adapted size there too, so the globals are both input and
 * output, and a repeated run starts from the earlier result. Some tests go through a loaded scene,
 * others call these functions directly.
 */
#include <gtest/gtest.h>

#include "launcher/launch/scene/display.h"
#include "launcher/launch/scene/screen_config.h"
#include "scene_fixture.h"

namespace launcher::launch {
namespace {

// Starts from -1, a size no test expects, so a value that is not converted fails the comparison
// instead of passing by chance.
double num(const platform::Globals& g, const char* name) {
  double v = -1;
  g.get(name).toNumber(&v);
  return v;
}

// Turns screenAutoscale into the callback computeDisplay takes. The globals are captured by
// reference: they must outlive the callback, and each call sees their current values.
AutoscaleCallback configRule(platform::Globals& g) {
  return [&g](double w, double h) {
    ScaleFactors f = screenAutoscale(g, w, h);
    return std::make_pair(f.x, f.y);
  };
}

struct MetricsCase {
  float fw, fh;
  const char* mode;
  double scale, width, height;
};

const MetricsCase kMetrics[] = {
    {1920, 1080, "FIXED_HEIGHT", 2, 960, 540},
    {2340, 1080, "FIXED_HEIGHT", 2, 1170, 540},
    {2436, 1125, "FIXED_HEIGHT", 1125.0 / 540, 1169.28, 540},
    {2048, 1536, "FIXED_WIDTH", 2048.0 / 960, 960, 720},
    {1136, 640, "FIXED_WIDTH", 1136.0 / 960, 960, 640 / (1136.0 / 960)},
    {800, 480, "FIXED_WIDTH", 800.0 / 960, 960, 576},
};

TEST(ScreenMetricsTest, DesignSizeFollowsTheScreenRatioAndIsSetOnTheDirector) {
  for (const auto& c : kMetrics) {
    SCOPED_TRACE(testing::Message() << c.fw << "x" << c.fh);
    scene_test::SceneRig rig({c.fw, c.fh});
    // Loading the scene runs the whole calculation, and the checks below read what it left in the
    // globals and on the director.
    auto scene = rig.load();
    EXPECT_EQ(rig.globals.text("CONFIG_SCREEN_AUTOSCALE"), c.mode);
    EXPECT_NEAR(num(rig.globals, "CONFIG_SCREEN_WIDTH"), c.width, 1e-6);
    EXPECT_NEAR(num(rig.globals, "CONFIG_SCREEN_HEIGHT"), c.height, 1e-6);
    EXPECT_NEAR(rig.director.designResolutionSize().width, c.width, 1e-3);
    EXPECT_NEAR(rig.director.designResolutionSize().height, c.height, 1e-3);
    EXPECT_EQ(rig.director.resolutionPolicy(), engine::ResolutionPolicy::NoBorder);
    EXPECT_DOUBLE_EQ(rig.director.animationInterval(), 1.0 / 30);
    EXPECT_FALSE(rig.director.displayStats());
    // The scene covers the adapted design area.
    EXPECT_NEAR(scene->contentSize().width, c.width, 1e-3);

    // Fresh globals, because the rig's already hold the adapted size. This run starts again from
    // 960 by 540 and exposes the scale, which the scene does not show.
    platform::Globals g;
    loadScreenConfig(g);
    rig.director.setFrameSize({c.fw, c.fh});
    Display d = computeDisplay(rig.director, g, configRule(g));
    EXPECT_NEAR(d.contentScaleFactor, c.scale, 1e-9);
    EXPECT_NEAR(d.width, c.width, 1e-3);
    EXPECT_NEAR(d.height, c.height, 1e-3);
  }
}

// The fields come in two frames of reference. The c_ edges are measured from the centre, so a
// width of 1170 runs from -585 to 585, while the plain edges start at the bottom left, with top at
// 540 and bottom at 0.
TEST(ScreenMetricsTest, RecordFieldsForAWideScreen) {
  platform::Globals g;
  engine::ManualClock clock;
  engine::EventLoop loop(clock);
  engine::Director director(loop);
  director.setFrameSize({2340, 1080});
  loadScreenConfig(g);
  std::vector<std::string> lines;
  platform::Log log([&](const std::string& l) { lines.push_back(l); });
  Display d = computeDisplay(director, g, configRule(g), &log);
  EXPECT_DOUBLE_EQ(d.cx, 585);
  EXPECT_DOUBLE_EQ(d.cy, 270);
  EXPECT_DOUBLE_EQ(d.c_left, -585);
  EXPECT_DOUBLE_EQ(d.c_right, 585);
  EXPECT_DOUBLE_EQ(d.c_top, 270);
  EXPECT_DOUBLE_EQ(d.c_bottom, -270);
  EXPECT_DOUBLE_EQ(d.left, 0);
  EXPECT_DOUBLE_EQ(d.right, 1170);
  EXPECT_DOUBLE_EQ(d.top, 540);
  EXPECT_DOUBLE_EQ(d.bottom, 0);
  EXPECT_DOUBLE_EQ(d.widthInPixels, 2340);
  EXPECT_DOUBLE_EQ(d.heightInPixels, 1080);
  EXPECT_DOUBLE_EQ(d.sizeInPixels.width, 2340);
  EXPECT_DOUBLE_EQ(d.size.width, 1170);
  EXPECT_DOUBLE_EQ(d.size.height, 540);
  EXPECT_DOUBLE_EQ(num(g, "CONFIG_SCREEN_WIDTH"), 1170);
  ASSERT_EQ(d.ANCHOR_POINTS.size(), 9u);
  bool logged = false;
  // The wording of the log is left open; one line with the number in it is enough.
  for (auto& l : lines) logged = logged || l.find("1170.00") != std::string::npos;
  EXPECT_TRUE(logged) << "the adapted width is logged with two decimals";
}

// The second load feeds the adapted size back into the rule. It must settle on the same answer:
// 1170 by 540 has the same ratio as 2340 by 1080, so the scale is again 2 and nothing moves.
TEST(ScreenMetricsTest, SecondModuleLoadKeepsTheAdaptedDesignSize) {
  for (const auto& c : kMetrics) {
    SCOPED_TRACE(testing::Message() << c.fw << "x" << c.fh);
    scene_test::SceneRig rig({c.fw, c.fh});
    rig.load();
    auto again = rig.load();
    EXPECT_FALSE(loadScreenConfig(rig.globals)) << "the configuration loads once per process";
    EXPECT_NEAR(num(rig.globals, "CONFIG_SCREEN_WIDTH"), c.width, 1e-6);
    EXPECT_NEAR(num(rig.globals, "CONFIG_SCREEN_HEIGHT"), c.height, 1e-6);
    EXPECT_NEAR(again->contentSize().width, c.width, 1e-3);
    EXPECT_NEAR(again->contentSize().height, c.height, 1e-3);
  }
}

// With no callback the rule never runs, so the mode stays as set here. Neither an unknown mode nor
// a known one in lower case adapts anything: the scale stays 1 whatever the frame.
TEST(ScreenMetricsTest, WithoutCallbackOrModeTheDesignStaysAsConfigured) {
  const std::pair<float, float> frames[] = {{2340, 1080}, {2048, 1536}, {800, 480}};
  for (const char* mode : {"", "SHOW_ALL", "fixed_width"}) {
    for (auto [fw, fh] : frames) {
      SCOPED_TRACE(testing::Message() << fw << "x" << fh << " mode '" << mode << "'");
      platform::Globals g;
      loadScreenConfig(g);
      // The empty entry leaves the global absent, the state right after loading.
      if (*mode) g.set("CONFIG_SCREEN_AUTOSCALE", mode);
      engine::ManualClock clock;
      engine::EventLoop loop(clock);
      engine::Director director(loop);
      director.setFrameSize({fw, fh});
      Display d = computeDisplay(director, g, nullptr);
      EXPECT_DOUBLE_EQ(d.contentScaleFactor, 1);
      EXPECT_DOUBLE_EQ(d.width, 960);
      EXPECT_DOUBLE_EQ(d.height, 540);
      EXPECT_DOUBLE_EQ(num(g, "CONFIG_SCREEN_WIDTH"), 960);
    }
  }
}

TEST(ScreenMetricsTest, ADesignWidthGivenAsTextIsUsedWhenItIsAPositiveNumber) {
  // The server configuration sets values as text; one that is no usable size changes nothing.
  const struct {
    const char* width;
    const char* mode;
    double scale, designW, designH;
  } cases[] = {
      {"960", "FIXED_HEIGHT", 2, 960, 540},      {"1280", "FIXED_WIDTH", 1.5, 1280, 720},
      {" 1280 ", "FIXED_WIDTH", 1.5, 1280, 720}, {"-5", "FIXED_HEIGHT", 2, 960, 540},
      {"0", "FIXED_HEIGHT", 2, 960, 540},        {"nan", "FIXED_HEIGHT", 2, 960, 540},
      {"inf", "FIXED_HEIGHT", 2, 960, 540},      {"wide", "FIXED_HEIGHT", 2, 960, 540},
  };
  // A width of 1280 with a height of 540 is wider than the frame, so the width is kept: 1920 /
  // 1280 = 1.5 and 1080 / 1.5 = 720. Spaces around the number do no harm. Zero, negative,
  // non-finite and non-numeric texts fall back to 960, which gives scale 2.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("CONFIG_SCREEN_WIDTH '") + c.width + "'");
    platform::Globals g;
    loadScreenConfig(g);
    g.set("CONFIG_SCREEN_WIDTH", c.width);
    g.set("CONFIG_SCREEN_HEIGHT", "540");
    engine::ManualClock clock;
    engine::EventLoop loop(clock);
    engine::Director director(loop);
    director.setFrameSize({1920, 1080});
    Display d = computeDisplay(director, g, configRule(g));
    EXPECT_EQ(g.text("CONFIG_SCREEN_AUTOSCALE"), c.mode);
    EXPECT_DOUBLE_EQ(d.contentScaleFactor, c.scale);
    EXPECT_NEAR(director.designResolutionSize().width, c.designW, 1e-3);
    EXPECT_NEAR(director.designResolutionSize().height, c.designH, 1e-3);
  }
}

TEST(ScreenMetricsTest, AutoscaleRuleReadsTheDesignSizeAtEachCall) {
  platform::Globals g;
  loadScreenConfig(g);
  // Each factor is the frame's side over the design's: 1920 / 960 and 1080 / 540, both 2.
  ScaleFactors f = screenAutoscale(g, 1920, 1080);
  EXPECT_EQ(g.text("CONFIG_SCREEN_AUTOSCALE"), "FIXED_HEIGHT") << "equal ratios count as wide";
  EXPECT_DOUBLE_EQ(f.x, 2);
  EXPECT_DOUBLE_EQ(f.y, 2);
  // The design is now 1170 / 540 = 2.17 wide against the frame's 1.78, so the mode flips. Only the
  // x factor changes; the mode tells which of the two is used as the scale.
  g.set("CONFIG_SCREEN_WIDTH", 1170);
  f = screenAutoscale(g, 1920, 1080);
  EXPECT_EQ(g.text("CONFIG_SCREEN_AUTOSCALE"), "FIXED_WIDTH");
  EXPECT_DOUBLE_EQ(f.x, 1920.0 / 1170);
  EXPECT_DOUBLE_EQ(f.y, 2);
}

TEST(ScreenMetricsTest, ConfigurationValuesAndFrameStatistics) {
  platform::Globals g;
  EXPECT_TRUE(loadScreenConfig(g));
  EXPECT_EQ(g.get("DEBUG"), platform::Value(1));
  EXPECT_EQ(g.get("DEBUG_FPS"), platform::Value(false));
  EXPECT_EQ(g.get("DEBUG_MEM"), platform::Value(false));
  EXPECT_EQ(g.get("LOAD_DEPRECATED_API"), platform::Value(false));
  EXPECT_EQ(g.get("LOAD_SHORTCODES_API"), platform::Value(true));
  EXPECT_EQ(g.get("USE_SCRIPT_FRAMEWORK"), platform::Value(true));
  EXPECT_EQ(g.text("CONFIG_SCREEN_ORIENTATION"), "landscape");
  // Loading leaves the mode unset; screenAutoscale fills it in when it first runs.
  EXPECT_FALSE(g.has("CONFIG_SCREEN_AUTOSCALE"));

  g.set("DEBUG_FPS", true);
  g.set("CONFIG_SCREEN_WIDTH", 1000);
  EXPECT_FALSE(loadScreenConfig(g));
  EXPECT_EQ(g.get("CONFIG_SCREEN_WIDTH"), platform::Value(1000)) << "a second load changes nothing";

  engine::ManualClock clock;
  engine::EventLoop loop(clock);
  engine::Director director(loop);
  // The director learns of DEBUG_FPS only here, when the display is computed, not when the global
  // is set.
  computeDisplay(director, g, configRule(g));
  EXPECT_TRUE(director.displayStats());
}

TEST(ScreenMetricsTest, AlignSetsTheAnchorAndOnlyAGivenPosition) {
  platform::Globals g;
  loadScreenConfig(g);
  engine::ManualClock clock;
  engine::EventLoop loop(clock);
  engine::Director director(loop);
  Display d = computeDisplay(director, g, configRule(g));
  engine::Node node(director);
  // A position that no anchor would produce, so a call without coordinates can be seen to leave it
  // alone.
  node.setPosition({7, 8});

  d.align(node, CENTER);
  EXPECT_EQ(node.anchorPoint(), (engine::Vec2{0.5f, 0.5f}));
  EXPECT_EQ(node.position(), (engine::Vec2{7, 8}));

  d.align(node, CENTER_RIGHT, 940, 25);
  EXPECT_EQ(node.anchorPoint(), (engine::Vec2{1, 0.5f}));
  EXPECT_EQ(node.position(), (engine::Vec2{940, 25}));

  d.align(node, BOTTOM_LEFT, 0, 0);
  EXPECT_EQ(node.position(), (engine::Vec2{0, 0})) << "zero counts as present";

  // These six, with the three used above, make up the nine anchors.
  const std::pair<int, engine::Vec2> anchors[] = {{TOP_LEFT, {0, 1}},      {TOP_CENTER, {0.5f, 1}},
                                                  {TOP_RIGHT, {1, 1}},     {LEFT_CENTER, {0, 0.5f}},
                                                  {RIGHT_BOTTOM, {1, 0}},  {CENTER_BOTTOM, {0.5f, 0}}};
  for (auto [anchor, point] : anchors) {
    SCOPED_TRACE(anchor);
    d.align(node, anchor);
    EXPECT_EQ(node.anchorPoint(), point);
  }
  // 0 and 10 lie just outside the nine anchors. The node is still at the origin from the
  // BOTTOM_LEFT call, since the loop passed no coordinates, so a move to 1, 1 would show.
  d.align(node, 0, 1, 1);
  d.align(node, 10, 1, 1);
  EXPECT_EQ(node.position(), (engine::Vec2{0, 0})) << "an unknown anchor changes nothing";
}

}  // namespace
}  // namespace launcher::launch
