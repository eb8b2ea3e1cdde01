/*
 * Drives the loading scene on a controlled clock and checks what it draws, records and reports.
 * Entering the scene builds the background, animation and first labels; the first usable progress
 * event adds the bar, its frame and the tip. Tests send named events through _updateHandler, then
 * read the node tree, the loading and progress state, and the states and traces the rig collects.
 * Timed behaviour, such as the speed refresh, tip rotation and success call, is reached by
 * advancing the rig. Further cases take pictures away, exceed the decoding limits or read the
 * generated ones from disk.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <fstream>

#include "launcher/engine/scene_dump.h"
#include "launcher/launch/scene/tips.h"
#include "launcher/platform/desktop/desktop_files.h"
#include "scene_fixture.h"

namespace launcher::launch {
namespace {

using scene_test::findByFile;
using scene_test::findLabel;
using scene_test::SceneRig;

// The payload of a progress event: the amount done, then the total, in that order.
platform::Value progress(double done, double total) { return platform::Value::list(std::vector<platform::Value>{done, total}); }

// Allows a small rounding error in the position but compares the anchor exactly. A null node fails
// here before its position is read.
void expectAt(const engine::Node* n, double x, double y, engine::Vec2 anchor = {0.5f, 0.5f}) {
  ASSERT_NE(n, nullptr);
  EXPECT_NEAR(n->position().x, x, 1e-3);
  EXPECT_NEAR(n->position().y, y, 1e-3);
  EXPECT_EQ(n->anchorPoint(), anchor);
}

struct Screen {
  engine::Size frame;
  double width, height;
};
// The layout size is the frame divided by one factor: 2340x1080 by 2 gives 1170x540, and 2048x1536
// by about 2.133 gives 960x720. One screen is wider than the background's 16:9 and the other
// taller.
const Screen kScreens[] = {{{2340, 1080}, 1170, 540}, {{2048, 1536}, 960, 720}};

TEST(LoadingScreenTest, EntryBuildsTheFirstTableForWideAndTallScreens) {
  for (const auto& s : kScreens) {
    SCOPED_TRACE(testing::Message() << s.width << "x" << s.height);
    SceneRig rig(s.frame);
    rig.prefs.setString("resversion", "1.0.5_3.2.1");
    auto scene = rig.loadAndEnter();
    const double cx = s.width / 2, cy = s.height / 2;

    auto* bg = findByFile(*scene, "image/ui/login/dldt.jpg");
    expectAt(bg, cx, cy);
    // The larger ratio wins, so no edge is left bare. The wide screen takes 1170/1280, about
    // 0.914, over 540/720 = 0.75; the tall one takes 720/720 = 1 over 960/1280 = 0.75.
    EXPECT_NEAR(bg->scaleX(), std::max(s.width / 1280, s.height / 720), 1e-6) << "covers the screen";
    EXPECT_EQ(bg->scaleX(), bg->scaleY());
    EXPECT_EQ(bg->localZOrder(), 0);

    auto* logo = findByFile(*bg, "image/ui/login/logo.png");
    ASSERT_NE(logo, nullptr);
    EXPECT_EQ(logo->parent(), bg) << "the logo scales with the background";
    // This position is in the background's own coordinates, which is why it is the same for both
    // screens.
    expectAt(logo, 732.97, 481.64);
    EXPECT_EQ(logo->scaleX(), 1);

    auto* status = scene->loading().statusLabel().get();
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(status->text(), "載入中...");
    EXPECT_EQ(status->fontSize(), 24);
    expectAt(status, cx, 93);
    EXPECT_EQ(status->localZOrder(), 10);

    auto* version = findLabel(*scene, "1.0.5_3.2.1");
    ASSERT_NE(version, nullptr);
    EXPECT_EQ(version->fontSize(), 16);
    // Anchored at its right edge, so a longer version text grows to the left and stays 20 from the
    // border.
    expectAt(version, s.width - 20, 25, {1, 0.5f});
    EXPECT_EQ(version->localZOrder(), 10);

    auto* corner = findByFile(*scene, "image/ui/login/yjad.png");
    expectAt(corner, s.width - 60 - 16, 32 + 46);
    EXPECT_EQ(corner->localZOrder(), 0);

    // Drawing order: background, animation, corner (z 0, as added), then the two labels (z 10).
    const auto& kids = scene->children();
    // The logo is not among the five, being a child of the background.
    ASSERT_EQ(kids.size(), 5u);
    EXPECT_EQ(kids[0].get(), bg);
    EXPECT_EQ(kids[1]->kind(), "sprite");
    expectAt(kids[1].get(), cx, cy);
    EXPECT_EQ(kids[2].get(), corner);
    EXPECT_EQ(kids[3].get(), status);
    EXPECT_EQ(kids[4].get(), version);
    EXPECT_EQ(scene->loading().progressBar(), nullptr) << "no bar before the first progress";
    EXPECT_TRUE(rig.director.missingFiles().empty());
  }
}

TEST(LoadingScreenTest, FirstProgressBuildsTheSecondTable) {
  for (const auto& s : kScreens) {
    SCOPED_TRACE(testing::Message() << s.width << "x" << s.height);
    SceneRig rig(s.frame);
    auto scene = rig.loadAndEnter();
    const double cx = s.width / 2;
    const size_t before = scene->children().size();
    scene->_updateHandler("progress", progress(250, 1000));

    auto* bar = scene->loading().progressBar().get();
    expectAt(bar, cx, 93);
    // The bar is 790 wide on the wide screen and 580 on the tall one. Its frame, at the width less
    // 300, reaches 40 further on either side.
    EXPECT_NEAR(bar->contentSize().width, s.width - 380, 1e-3);
    EXPECT_EQ(bar->contentSize().height, 19);
    EXPECT_TRUE(bar->scale9Enabled());
    EXPECT_EQ(bar->capInsets(), (engine::Rect{1, 0, 86, 19}));
    EXPECT_EQ(bar->direction(), engine::LoadingBar::Direction::Left);
    EXPECT_FLOAT_EQ(bar->percent(), 25);

    expectAt(findByFile(*scene, "image/ui/login/jdt-1.png"), cx, 100);
    auto* frame = dynamic_cast<engine::Scale9Sprite*>(findByFile(*scene, "image/ui/login/jdt-2.png"));
    expectAt(frame, cx, 93);
    EXPECT_NEAR(frame->contentSize().width, s.width - 300, 1e-3);
    EXPECT_EQ(frame->contentSize().height, 61);
    EXPECT_EQ(frame->capInsets(), (engine::Rect{58, 20, 50, 10}));

    auto* strip = findByFile(*scene, "image/ui/login/dldtbg.png");
    expectAt(strip, cx, 55);
    // Stretched sideways alone: 1170/960 is about 1.219 on the wide screen, and 1 on the tall one.
    EXPECT_NEAR(strip->scaleX(), s.width / 960, 1e-6);
    EXPECT_EQ(strip->scaleY(), 1);

    const auto& tips = UpDateTipS();
    engine::Label* tip = nullptr;
    // The tip is drawn at random, so its label is recognised by having a text from the list.
    for (auto& c : scene->children())
      if (auto* l = dynamic_cast<engine::Label*>(c.get()); l && std::count(tips.begin(), tips.end(), l->text())) tip = l;
    ASSERT_NE(tip, nullptr);
    expectAt(tip, cx, 50);
    EXPECT_EQ(tip->fontSize(), 22);
    EXPECT_EQ(tip->color().r, 249);
    EXPECT_EQ(tip->color().g, 230);
    EXPECT_EQ(tip->color().b, 203);
    EXPECT_EQ(tip->localZOrder(), 10);

    // The five are the bar, the decoration, the frame, the strip and the tip.
    ASSERT_EQ(scene->children().size(), before + 5);
    // Pictures stay at z 0, so the labels at z 10 are drawn over them even though the pictures
    // were added later.
    for (auto& c : scene->children()) {
      if (c->kind() != "label") {
        EXPECT_EQ(c->localZOrder(), 0) << c->kind();
      }
    }
    scene->_updateHandler("progress", progress(500, 1000));
    EXPECT_EQ(scene->children().size(), before + 5) << "built once";
  }
}

TEST(LoadingScreenTest, ProgressRowsFormatThePercentAndClampAtFull) {
  struct Row {
    double done, total;
    const char* text;
    float bar;
  };
  // 425 of 1000 gives 42.50%. More than the total is held at 100, and a total of zero counts as
  // complete instead of being divided by. The space at the end of each text separates it from the
  // speed that follows.
  const Row rows[] = {{0, 1000, "0.00% ", 0},       {425, 1000, "42.50% ", 42.5}, {1000, 1000, "100.00% ", 100},
                      {1500, 1000, "100.00% ", 100}, {0, 0, "100.00% ", 100}};
  for (const auto& r : rows) {
    SCOPED_TRACE(testing::Message() << r.done << " of " << r.total);
    SceneRig rig;
    auto scene = rig.loadAndEnter();
    // The start of a download takes the speed text from the rig's current speed; the status below
    // then carries it as (128KB/s).
    scene->_updateHandler("downloadStart", "0/3");
    scene->_updateHandler("progress", progress(r.done, r.total));
    EXPECT_EQ(scene->loading().statusLabel()->text(), std::string(r.text) + "(128KB/s)");
    EXPECT_FLOAT_EQ(scene->loading().progressBar()->percent(), r.bar);
    ASSERT_FALSE(rig.states.empty());
    EXPECT_EQ(rig.states.back().first, "progress");
    // The recorded state holds the percentage alone, while the label shows the speed as well.
    EXPECT_EQ(rig.states.back().second, platform::Value(r.text));
    EXPECT_EQ(scene->progress().percentText, r.text);
  }
}

TEST(LoadingScreenTest, SpeedTextFollowsTheRefreshAndFallsIdleAfterAStatusText) {
  SceneRig rig;
  auto scene = rig.loadAndEnter();
  // One byte short of 101 KB, so rounding to nearest would show 101 instead of 100.
  rig.downloadSpeed = 100 * 1024 + 1023;
  scene->_updateHandler("downloadStart", "0/2");
  EXPECT_EQ(scene->loading().speedText(), "(100KB/s)") << "kilobytes rounded down";
  EXPECT_EQ(scene->loading().statusLabel()->text(), "載入中...") << "a download start changes no text";
  // The recorded state is a fixed "0%", not the "0/2" that came with the event.
  EXPECT_EQ(rig.states.back().second, platform::Value("0%"));

  rig.downloadSpeed = 300 * 1024;
  rig.advanceTo(0.5);
  scene->_updateHandler("progress", progress(0, 1000));
  EXPECT_EQ(scene->loading().countedSpeed(), 0) << "no new bytes";
  // Just past the first one-second refresh. No new bytes were counted, so the refresh leaves the
  // speed text at 100 although the rig already reports 300.
  rig.advanceTo(1.05);
  EXPECT_EQ(scene->loading().statusLabel()->text(), "0.00% (100KB/s)") << "an idle refresh keeps the old speed text";

  scene->_updateHandler("progress", progress(400, 1000));
  // The count is the growth since the previous progress: 400 - 0.
  EXPECT_EQ(scene->loading().countedSpeed(), 400);
  EXPECT_EQ(scene->loading().lastDownloaded(), 400);
  EXPECT_EQ(scene->loading().statusLabel()->text(), "40.00% (100KB/s)") << "the speed text is up to a second old";
  // The second refresh finds a count above zero, so it reads the current speed and rewrites the
  // label.
  rig.advanceTo(2.05);
  EXPECT_EQ(scene->loading().speedText(), "(300KB/s)");
  EXPECT_EQ(scene->loading().statusLabel()->text(), "40.00% (300KB/s)");

  scene->_updateHandler("state", "檢查資源更新");
  EXPECT_EQ(scene->loading().statusLabel()->text(), "檢查資源更新");
  // Resetting the count is what keeps the refresh from writing a percentage over the status text.
  EXPECT_EQ(scene->loading().countedSpeed(), 0);
  rig.downloadSpeed = 900 * 1024;
  // Three refresh times pass, at 3, 4 and 5 seconds, without touching the label or the speed text.
  rig.advanceTo(5.05);
  EXPECT_EQ(scene->loading().statusLabel()->text(), "檢查資源更新") << "the refresh falls idle";
  EXPECT_EQ(scene->loading().speedText(), "(300KB/s)");

  scene->_updateHandler("progress", progress(1000, 1000));
  // 1000 - 400: the status text cleared the count but not the amount last downloaded, so the
  // difference covers just the new bytes.
  EXPECT_EQ(scene->loading().countedSpeed(), 600);
  scene->_updateHandler("success", "進入遊戲");
  EXPECT_EQ(scene->loading().statusLabel()->text(), "100.00% (300KB/s)") << "success keeps the last text";
  rig.advanceTo(6.05);
  EXPECT_EQ(scene->loading().statusLabel()->text(), "100.00% (900KB/s)") << "and the refresh goes on rewriting it";
}

TEST(LoadingScreenTest, SuccessRecordsTheVersionAtOnceAndCallsTheListenerOnceAFrameLater) {
  SceneRig rig;
  auto scene = rig.loadAndEnter();
  int first = 0, second = 0;
  EXPECT_EQ(scene->addListener([&] { ++first; }), scene);
  EXPECT_EQ(scene->addListener([&] { ++second; }), scene) << "a second listener replaces the first";

  scene->_updateHandler("success", "進入遊戲");
  // The version is recorded inside the event itself, before any time passes; the listener has to
  // wait for the next frame.
  EXPECT_EQ(rig.finalInfos, 1);
  EXPECT_EQ(second, 0);
  // Stops a millionth of a second short of one frame at 30 frames a second; the next step crosses
  // it.
  rig.loop.advanceBy(1.0 / 30 - 1e-6);
  EXPECT_EQ(second, 0);
  rig.loop.advanceBy(2e-6);
  EXPECT_EQ(second, 1);
  EXPECT_EQ(first, 0);
  // The listener is dropped once called, so the second success below finds none.
  EXPECT_FALSE(scene->hasSuccessListener());
  EXPECT_EQ(rig.states.back().first, "success");
  EXPECT_EQ(rig.states.back().second, platform::Value("進入遊戲"));

  scene->_updateHandler("success", "進入遊戲");
  rig.loop.advanceBy(1);
  EXPECT_EQ(rig.finalInfos, 2) << "a second success records again";
  EXPECT_EQ(second, 1) << "and calls no listener";
  // No progress came before, so the label still has its first text: success does not write one.
  EXPECT_EQ(scene->loading().statusLabel()->text(), "載入中...");
}

TEST(LoadingScreenTest, OtherEventsOnlyRecordAndEveryEventIsTraced) {
  SceneRig rig;
  auto scene = rig.loadAndEnter();
  scene->_updateHandler("state", "檢查資源更新");
  scene->_updateHandler("error", "errorNetwork");
  scene->_updateHandler("uncompressStart", "x");
  // Neither this text nor the one-item list below is a pair. Both are still recorded and traced,
  // which is why five states are expected.
  scene->_updateHandler("progress", "not a pair");
  scene->_updateHandler("progress", platform::Value::list(std::vector<platform::Value>{1.0}));
  EXPECT_EQ(scene->loading().statusLabel()->text(), "檢查資源更新");
  EXPECT_EQ(scene->loading().progressBar(), nullptr) << "malformed progress builds nothing";
  ASSERT_EQ(rig.states.size(), 5u);
  EXPECT_EQ(rig.states[1], (std::pair<std::string, platform::Value>{"error", "errorNetwork"}));
  EXPECT_EQ(rig.states[2], (std::pair<std::string, platform::Value>{"uncompressStart", "errorNetwork"}))
      << "an unknown event keeps the last value";
  EXPECT_EQ(rig.trace.count("update"), 5u);
  auto& traced = rig.trace.records.back().fields;
  ASSERT_EQ(traced.size(), 2u);
  EXPECT_EQ(traced[0], (std::pair<std::string, platform::Value>{"name", "progress"}));

  scene->setProgress("abc");
  EXPECT_EQ(scene->loading().progressBar(), nullptr) << "a text without a number is ignored";
  // The value is a fraction of one, so "0.25" sets the bar to 25.
  scene->setProgress("0.25");
  ASSERT_NE(scene->loading().progressBar(), nullptr);
  EXPECT_FLOAT_EQ(scene->loading().progressBar()->percent(), 25) << "a text holding a number counts";
}

TEST(LoadingScreenTest, TipsComeFromTheListSeededByTheWallClockAndRotateEveryFiveSeconds) {
  SceneRig rig;
  auto scene = rig.loadAndEnter();
  // Read before setProgress, because that call seeds the generator from the clock and draws the
  // first tip.
  const int64_t seedAt = rig.clock.wallSeconds();
  scene->setProgress(0.1);
  const platform::Value& list = rig.globals.get("tipsLang");
  ASSERT_TRUE(list.isTable());
  ASSERT_EQ(list.asTable()->array.size(), 37u);

  // A second generator with the same seed replays the scene's draws. The two agree as long as the
  // scene draws exactly once per tip over the same range.
  TipRandom expected(static_cast<uint64_t>(seedAt));
  const auto& tips = UpDateTipS();
  // The draw runs from 1 to 37 while the vector counts from 0, hence the subtraction.
  auto nextTip = [&] { return tips[static_cast<size_t>(expected.uniform(1, 37) - 1)]; };
  EXPECT_EQ(scene->progress().tip, nextTip());
  std::string shown = scene->progress().tip;
  const double start = rig.loop.now();
  rig.loop.advanceBy(5 - 1e-6);
  EXPECT_EQ(scene->progress().tip, shown);
  for (int i = 0; i < 3; ++i) {
    // Aims at a fixed offset from the start (5, 10, 15 seconds and a millionth) instead of adding
    // steps, so rounding errors do not build up.
    rig.loop.advanceBy(start + 5 * (i + 1) + 1e-6 - rig.loop.now());
    EXPECT_EQ(scene->progress().tip, nextTip()) << "rotation " << i;
  }
}

TEST(LoadingScreenTest, LoadingAnimationLoopsTheFramesTheAtlasHolds) {
  struct Case {
    std::vector<int> frames;
    double loop;
  };
  // Each frame lasts 0.05 seconds. Ten frames make a loop of 0.5; the second set has six, but
  // number 11 lies past the last one used, so five make 0.25.
  const Case cases[] = {{{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 0.5}, {{1, 2, 4, 7, 10, 11}, 0.25}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.loop);
    SceneRig rig;
    rig.resources["image/ui/effect/36.plist"] = scene_test::atlasWithFrames(c.frames);
    auto scene = rig.loadAndEnter();
    auto* anim = dynamic_cast<engine::Sprite*>(scene->children()[1].get());
    ASSERT_NE(anim, nullptr);
    EXPECT_EQ(anim->file(), "36/0001.png");
    std::vector<std::string> seen;
    const double start = rig.loop.now();
    for (int i = 0; i < 12; ++i) {
      // Samples 0.01 seconds after each change of frame, so that rounding at the boundary cannot
      // pick the neighbouring frame.
      rig.loop.advanceBy(start + 0.05 * i + 0.01 - rig.loop.now());
      seen.push_back(anim->file());
    }
    size_t present = std::count_if(c.frames.begin(), c.frames.end(), [](int n) { return n <= 10; });
    // The samples before this index cover one full loop, so this one must show the first frame
    // again. Twelve samples are enough even for ten frames.
    EXPECT_EQ(seen[present], "36/0001.png") << "the loop restarts after the frames found";
    EXPECT_EQ(std::find(seen.begin(), seen.end(), "36/0011.png"), seen.end()) << "only frames 1 to 10";
    EXPECT_EQ(seen[1], "36/0002.png");
    if (present < 10) {
      EXPECT_EQ(seen[2], "36/0004.png") << "a missing frame is skipped";
    }
  }
}

TEST(LoadingScreenTest, VersionLabelFallsBackToTheSettings) {
  SceneRig rig;
  rig.globals.set("APPResVersion", "1.0.5_2.0.0.7");
  auto scene = rig.loadAndEnter();
  // Without a stored resversion the label is "1.0.5_" followed by the whole setting. This setting
  // begins with 1.0.5_ itself, so the number appears twice.
  EXPECT_NE(findLabel(*scene, "1.0.5_1.0.5_2.0.0.7"), nullptr);
  rig.prefs.setString("resversion", "later");
  EXPECT_EQ(findLabel(*scene, "later"), nullptr) << "read once, on entry";
}

TEST(LoadingScreenTest, MissingPicturesLeaveAWorkingScreen) {
  SceneRig rig;
  for (const char* f : {"image/ui/login/yjad.png"}) rig.resources.erase(f);
  auto scene = rig.loadAndEnter();
  EXPECT_EQ(findByFile(*scene, "image/ui/login/yjad.png"), nullptr) << "the optional corner picture is left out";
  // One fewer than the usual five children at entry.
  EXPECT_EQ(scene->children().size(), 4u);
  EXPECT_EQ(rig.trace.count("scene_missing"), 0u) << "an optional picture is not a fault";

  SceneRig bare;
  bare.resources.clear();
  auto empty = bare.loadAndEnter({"splash_larkmoor_android.png"});
  empty->setSplashEndHandler([] {});
  // Sets the speed text that the status label is expected to show further down.
  empty->_updateHandler("downloadStart", "0/1");
  empty->_updateHandler("progress", progress(10, 100));
  bare.advanceTo(8);
  EXPECT_EQ(empty->splashPhase().layer(), nullptr) << "the splash phase still ends";
  auto* bg = findByFile(*empty, "image/ui/login/dldt.jpg");
  ASSERT_NE(bg, nullptr) << "a missing required picture leaves an empty sprite in its place";
  EXPECT_EQ(bg->contentSize(), (engine::Size{0, 0}));
  // An empty picture has no size to divide by, so the cover scale stays at 1. The strip below does
  // the same.
  EXPECT_EQ(bg->scaleX(), 1);
  EXPECT_EQ(findByFile(*empty, "image/ui/login/dldtbg.png")->scaleX(), 1);
  // The default rig is 960 wide, so the bar measures 580 even without its picture.
  EXPECT_NEAR(empty->loading().progressBar()->contentSize().width, 960 - 380, 1e-3) << "the bar keeps its layout size";
  EXPECT_EQ(empty->loading().statusLabel()->text(), "10.00% (128KB/s)");
  EXPECT_FALSE(empty->progress().tip.empty()) << "tips still rotate";
  // background, logo, atlas, splash picture, bar, decoration, frame, strip
  EXPECT_EQ(bare.trace.count("scene_missing"), 8u);
}

// A PNG whose header names `w` x `h` pixels (its pixel data is one pixel's): what a hostile
// mirror can send as a small file.
std::string pngClaiming(uint32_t w, uint32_t h) {
  // Starts from a valid one-pixel picture, so everything except the size and its checksum is well
  // formed.
  std::string png = scene_test::pngOfSize(1, 1);
  for (int i = 0; i < 4; ++i) {
    // In a PNG the width is at byte 16 and the height at byte 20, each with the highest byte
    // first: 8193 becomes 00 00 20 01.
    png[16 + i] = static_cast<char>(w >> (24 - 8 * i));
    png[20 + i] = static_cast<char>(h >> (24 - 8 * i));
  }
  // The checksum covers the four type letters at byte 12 and the 13 bytes of header data, 17 in
  // all, and is stored right after them at byte 29. It has to be renewed, or the header would
  // count as damaged before its size was judged.
  const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(png.data() + 12), 17);  // "IHDR" and its data
  for (int i = 0; i < 4; ++i) png[29 + i] = static_cast<char>(crc >> (24 - 8 * i));
  return png;
}

TEST(LoadingScreenTest, APictureOverTheDecodingLimitsIsMissingWithItsReason) {
  struct Case {
    uint32_t w, h;
    // Two limits are probed. A side may be 8192 but not 8193. The decoded size, at four bytes a
    // pixel, may be exactly 64 MiB: 4096 x 4096 and 8192 x 2048 both reach it and pass, while 4097
    // x 4096 is 16 KiB over.
    const char* reason;  // "" : shown
  } cases[] = {
      {16384, 16384, "too_large"}, {8193, 1, "too_large"}, {1, 8193, "too_large"},
      {4097, 4096, "too_large"},  // 64 MiB and a bit decoded
      {4096, 4096, ""},           {8192, 2048, ""},       {2732, 2048, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + " x " + std::to_string(c.h));
    SceneRig rig;
    // The name ends in jpg but the bytes are a PNG; the picture is still shown when its size is
    // allowed, so the content decides the format.
    rig.resources["image/ui/login/dldt.jpg"] = pngClaiming(c.w, c.h);
    auto scene = rig.loadAndEnter();
    auto* bg = findByFile(*scene, "image/ui/login/dldt.jpg");
    // The node is there in every case; a refused picture leaves it empty, with size 0 by 0.
    ASSERT_NE(bg, nullptr);
    std::vector<std::string> reasons;
    for (const auto* r : rig.trace.of("scene_missing"))
      if (r->field("file").toText() == "image/ui/login/dldt.jpg") reasons.push_back("reason=" + r->field("reason").toText());
    if (*c.reason) {
      EXPECT_EQ(bg->contentSize(), (engine::Size{0, 0}));
      EXPECT_EQ(reasons, std::vector<std::string>{std::string("reason=") + c.reason});
    } else {
      EXPECT_EQ(bg->contentSize(), (engine::Size{static_cast<float>(c.w), static_cast<float>(c.h)}));
      EXPECT_TRUE(reasons.empty());
    }
  }
  SceneRig broken;
  broken.resources["image/ui/login/dldt.jpg"] = "not a picture";
  broken.loadAndEnter();
  // The other pictures are still in place, so the one trace record belongs to the broken
  // background. Its reason differs from that of a readable header with too large a size.
  ASSERT_EQ(broken.trace.count("scene_missing"), 1u);
  EXPECT_EQ(broken.trace.records.back().field("reason"), platform::Value("unreadable"));
}

TEST(LoadingScreenTest, ObserversSeeTheStatusAndTheProgress) {
  SceneRig rig;
  // Loading and entering are separate steps here so that the observers are in place before the
  // scene is entered.
  auto scene = rig.load();
  std::vector<std::string> statuses;
  std::vector<LoadingProgress> updates;
  scene->setStatusObserver([&](const std::string& s) { statuses.push_back(s); });
  scene->setProgressObserver([&](const LoadingProgress& p) { updates.push_back(p); });
  rig.enter(scene);
  scene->_updateHandler("state", "檢查資源更新");
  scene->_updateHandler("downloadStart", "0/1");
  scene->_updateHandler("progress", progress(425, 1000));
  // Neither the first text on entry nor the download start is reported: two of the three events
  // change the status.
  EXPECT_EQ(statuses, (std::vector<std::string>{"檢查資源更新", "42.50% (128KB/s)"}));
  ASSERT_FALSE(updates.empty());
  // A single update carries the whole state, so an observer needs no earlier one to draw the
  // screen.
  const LoadingProgress& last = updates.back();
  EXPECT_EQ(last.status, "42.50% (128KB/s)");
  EXPECT_TRUE(last.hasBar);
  EXPECT_DOUBLE_EQ(last.percent, 42.5);
  EXPECT_EQ(last.percentText, "42.50% ");
  EXPECT_EQ(last.speedText, "(128KB/s)");
  EXPECT_FALSE(last.tip.empty());
}

// The pictures the build draws, read through the real file layer: nothing missing, the atlas
// animates, and the dump names every picture.
TEST(LoadingScreenTest, GeneratedPicturesBuildTheWholeScreen) {
  const std::string app = std::string(TEST_STAGE_DIR) + "/app/";
  // The pictures come from a separate build step, so without them the test is skipped instead of
  // failing.
  if (!std::ifstream(app + "res/image/ui/effect/36.plist")) GTEST_SKIP() << "packaged_images not built";
  SceneRig rig({2340, 1080});
  platform::DesktopFiles files(app, "/tmp/");
  files.addSearchPath("res/");
  // Replaces the rig's in-memory pictures. It has to happen before the scene is entered, because
  // that is when the first pictures are read.
  rig.director.setResourceReader([&files](const std::string& n) { return files.readFile(n); });
  auto scene = rig.loadAndEnter({"splash_larkmoor_android.png"});
  scene->_updateHandler("progress", progress(1, 2));
  EXPECT_TRUE(rig.director.missingFiles().empty());
  EXPECT_EQ(rig.trace.count("scene_missing"), 0u);
  // Far enough in for the animation to have moved past its first frame, so the size below is that
  // of a later one.
  rig.advanceTo(0.12);
  EXPECT_EQ(scene->children()[1]->contentSize(), (engine::Size{96, 96}));
  std::string dump = engine::dumpSceneText(*scene);
  // Looks up each packaged picture in the text dump, so one that the scene no longer draws is
  // named in the failure.
  for (const auto& p : scene_test::packagedPictures()) EXPECT_NE(dump.find(p.file), std::string::npos) << p.file;
}

}  // namespace
}  // namespace launcher::launch
