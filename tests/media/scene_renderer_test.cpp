// Pixel tests of the scene renderer, drawn off screen from the update scene with the packaged
// pictures: what the player sees must be what the scene graph (and its dump) says.

#include <gtest/gtest.h>

#include <cmath>

#include <stb/stb_image_write.h>

#include "launcher/platform/media/picture.h"

#include "launcher/engine/scene_dump.h"
#include "support/scene_json.h"
#include "media/render_rig.h"

namespace launcher::media_test {
namespace {

using scene_test::findByFile;

platform::Value progress(double done, double total) {
  return platform::Value::list(std::vector<platform::Value>{done, total});
}

bool isWhite(Rgb c) { return c.r >= 250 && c.g >= 250 && c.b >= 250; }

// Design to frame pixels the way the dump's numbers mean it: the scene's size in design units
// covers the frame without borders, centred.
struct DesignToPixels {
  double scale, offX, offY, height;
  DesignToPixels(const nlohmann::json& scene, double fw, double fh) : height(fh) {
    const double dw = scene["size"]["width"], dh = scene["size"]["height"];
    scale = std::max(fw / dw, fh / dh);
    offX = (fw - dw * scale) / 2;
    offY = (fh - dh * scale) / 2;
  }
  double x(double designX) const { return offX + designX * scale; }
  double y(double designY) const { return height - (offY + designY * scale); }
};

TEST(PictureTest, APictureOverTheDecodingLimitsIsNeverDecoded) {
  // Real, small pictures of a side just over and just at the limit.
  const auto png = [](int w, int h) {
    std::vector<unsigned char> px(static_cast<size_t>(w) * static_cast<size_t>(h) * 4, 7);
    std::string out;
    stbi_write_png_to_func(
        [](void* ctx, void* data, int size) { static_cast<std::string*>(ctx)->append(static_cast<char*>(data), size); },
        &out, w, h, 4, px.data(), w * 4);
    return out;
  };
  EXPECT_FALSE(media::decodePicture(png(8193, 1)));
  EXPECT_FALSE(media::decodePicture(png(1, 8193)));
  const auto atLimit = media::decodePicture(png(8192, 1));
  ASSERT_TRUE(atLimit);
  EXPECT_EQ(atLimit->width, 8192);
}

TEST(SceneRendererTest, SplashPictureFitsInsideTheWhiteLayerThenTheLoadingScreenShows) {
  RenderRig rig({1024, 768});
  auto scene = rig.loadAndEnter({"splash_larkmoor_android.png"});
  rig.advanceTo(1.0);
  ASSERT_NE(scene->splashPhase().current(), nullptr);
  const media::Picture splash = rig.frame();

  // The picture keeps its aspect inside the 4:3 frame: white bands above and below it.
  const auto dump = testing_support::sceneJson(*scene);
  const DesignToPixels map(dump, 1024, 768);
  const engine::Size natural = scene->splashPhase().current()->contentSize();
  const double shownH = natural.height * scene->splashPhase().current()->scaleY() * map.scale;
  const int top = static_cast<int>(std::lround((768 - shownH) / 2));
  ASSERT_GT(top, 20) << "the fixture needs a picture wider than the frame's aspect";
  int nonWhiteInBands = 0, nonWhiteInPicture = 0;
  for (int y = 0; y < 768; ++y)
    for (int x = 0; x < 1024; x += 3) {
      const bool inBand = y < top - 2 || y > 768 - top + 2;
      const bool white = isWhite(pixel(splash, x, y));
      if (inBand && !white) ++nonWhiteInBands;
      if (!inBand && !white) ++nonWhiteInPicture;
    }
  EXPECT_EQ(nonWhiteInBands, 0) << "the white layer covers the whole frame around the fitted picture";
  EXPECT_GT(nonWhiteInPicture, 1000) << "the splash picture is drawn";

  // Once the splash phase is over the white layer goes and the loading screen is seen.
  rig.advanceTo(2.6);
  ASSERT_EQ(scene->splashPhase().layer(), nullptr);
  const media::Picture loading = rig.frame();
  int white = 0;
  for (int y = 0; y < 768; y += 4)
    for (int x = 0; x < 1024; x += 4) white += isWhite(pixel(loading, x, y));
  EXPECT_LT(white, 256 * 192 / 50) << "almost nothing of the loading screen is white";
  EXPECT_FALSE(isWhite(pixel(loading, 5, 5))) << "the background reaches the corner";
}

TEST(SceneRendererTest, BarFillsToThePercentageOfTheLastProgressEvent) {
  RenderRig rig({960, 540});
  auto scene = rig.loadAndEnter();
  scene->_updateHandler("progress", progress(0, 100));
  scene->loading().statusLabel()->setVisible(false);  // the label's text changes with the percentage
  const media::Picture empty = rig.frame("bar_0");
  const auto dump = testing_support::sceneJson(*scene);
  const DesignToPixels map(dump, 960, 540);
  const auto* bar = scene->loading().progressBar().get();
  const double left = bar->position().x - bar->anchorPoint().x * bar->contentSize().width;

  for (double percent : {20.0, 55.0, 90.0}) {
    scene->_updateHandler("progress", progress(percent, 100));
    const media::Picture filled = rig.frame("bar_" + std::to_string(static_cast<int>(percent)));
    const Box box = differences(empty, filled);
    ASSERT_FALSE(box.empty()) << percent << "%: the bar is drawn";
    const double expectedEnd = map.x(left + bar->contentSize().width * percent / 100);
    EXPECT_NEAR(box.x1 + 1, expectedEnd, 2.0) << percent << "%: the filled part ends at the percentage";
    EXPECT_NEAR(box.x0, map.x(left), 2.0) << percent << "%: the filled part starts at the bar's left edge";
    EXPECT_NEAR(box.cy(), map.y(bar->position().y), 2.0) << percent << "%: on the bar's row";
  }
}

// A full-screen picture of one colour, as the video player shows it.
class SolidPicture final : public engine::Node, public media::PictureSource {
 public:
  SolidPicture(engine::Director& director, bool keepAspect) : Node(director), keepAspect_(keepAspect) {
    picture_.width = 160;
    picture_.height = 90;
    for (int i = 0; i < 160 * 90; ++i) picture_.rgba.insert(picture_.rgba.end(), {220, 30, 30, 255});
  }
  const media::Picture* currentPicture() const override { return &picture_; }
  uint64_t pictureSerial() const override { return 1; }
  bool fullScreen() const override { return true; }
  bool keepsAspect() const override { return keepAspect_; }

 private:
  media::Picture picture_;
  bool keepAspect_;
};

TEST(SceneRendererTest, AFullScreenPictureIsStretchedUnlessItKeepsItsAspect) {
  // A 16:9 picture on a 4:3 frame: stretched it covers everything, kept it leaves bands.
  for (bool keep : {false, true}) {
    SCOPED_TRACE(keep ? "keeps its aspect" : "stretched");
    RenderRig rig({960, 720});
    auto scene = rig.loadAndEnter();
    scene->addChild(std::make_shared<SolidPicture>(rig.director, keep), 100);
    const media::Picture frame = rig.frame(keep ? "video_kept" : "video_stretched");
    const auto isRed = [&frame](int x, int y) {
      Rgb c = pixel(frame, x, y);
      return c.r > 200 && c.g < 60 && c.b < 60;
    };
    EXPECT_TRUE(isRed(480, 360)) << "the middle shows the picture";
    for (auto [x, y] : {std::pair{480, 5}, std::pair{480, 714}, std::pair{5, 5}}) {
      EXPECT_EQ(isRed(x, y), !keep) << x << "," << y;
      if (keep) {
        EXPECT_EQ(pixel(frame, x, y).r, 0) << "black bands above and below";
      }
    }
    EXPECT_TRUE(isRed(5, 360)) << "the picture is as wide as the frame either way";
  }
}

TEST(SceneRendererTest, StatusLabelTextIsDrawnWhereTheLabelIs) {
  RenderRig rig({960, 540});
  auto scene = rig.loadAndEnter();
  rig.advanceTo(0.3);
  const media::Picture shown = rig.frame();
  scene->loading().statusLabel()->setVisible(false);
  const media::Picture hidden = rig.frame();
  const Box box = differences(shown, hidden);
  ASSERT_FALSE(box.empty()) << "the status label puts text pixels on the frame";
  EXPECT_TRUE(rig.fontLog.empty()) << "a font was found: " << (rig.fontLog.empty() ? "" : rig.fontLog.front());
  EXPECT_NEAR(box.cx(), scene->loading().statusLabel()->position().x, 3.0) << "centred on its position";
  EXPECT_NEAR(box.cy(), 540 - scene->loading().statusLabel()->position().y, 24 * 0.3) << "on its row";
  EXPECT_GT(box.x1 - box.x0, 24 * 3) << "four characters of size 24 are wider than three cells";
  EXPECT_LT(box.y1 - box.y0, 24 * 1.5) << "one line";
}

TEST(SceneRendererTest, FadingSplashPictureIsDrawnAtAboutHalfOpacityHalfwayThroughTheFade) {
  RenderRig rig({960, 540});
  rig.resources["wide.png"] = solidPng(1600, 900, 255, 0, 0);
  rig.resources["tall.png"] = solidPng(100, 400, 0, 0, 255);
  auto scene = rig.loadAndEnter({"wide.png", "tall.png"});
  rig.advanceTo(0.5);
  const Rgb before = pixel(rig.frame(), 20, 270);
  EXPECT_EQ(before.r, 255);
  EXPECT_LT(before.g, 10) << "the first picture fills the frame, opaque";

  rig.touchEnded();  // the next picture: the first one fades out over 0.2 s
  rig.loop.advanceBy(0.1 + 1e-6);
  const media::Picture half = rig.frame();
  const Rgb faded = pixel(half, 20, 270);
  EXPECT_EQ(faded.r, 255) << "red over white stays full red";
  EXPECT_NEAR(faded.g, 128, 28) << "half opacity: halfway to white";
  EXPECT_NEAR(faded.b, 128, 28);
  const Rgb centre = pixel(half, 480, 270);
  EXPECT_LT(centre.r, 10) << "the second picture is on top, opaque";
  EXPECT_EQ(centre.b, 255);

  rig.loop.advanceBy(0.2);
  EXPECT_TRUE(isWhite(pixel(rig.frame(), 20, 270))) << "the faded picture is gone from view";
}

// The window redraws only what changed: drawing just the changed areas over the last frame must
// give the frame a whole redraw gives, and an unchanged scene has nothing to redraw.
TEST(SceneRendererTest, RedrawingOnlyTheChangedAreasGivesTheWholeFrame) {
  RenderRig rig({1152, 648});
  auto scene = rig.loadAndEnter();
  scene->_updateHandler("progress", progress(10, 100));
  media::SceneRenderer& r = *rig.canvas.scene();
  auto* root = rig.director.runningScene().get();
  r.draw(root, 1152, 648);
  auto before = r.layout(root, 1152, 648);
  EXPECT_TRUE(media::changedAreas(before, r.layout(root, 1152, 648), 1152, 648).empty()) << "nothing changed";

  rig.loop.advanceBy(0.12);  // the loading animation moves on
  scene->_updateHandler("progress", progress(47, 100));  // the bar grows, the label changes
  auto after = r.layout(root, 1152, 648);
  const auto areas = media::changedAreas(before, after, 1152, 648);
  ASSERT_FALSE(areas.empty());
  long long area = 0;
  for (const SDL_Rect& a : areas) {
    area += static_cast<long long>(a.w) * a.h;
    SDL_RenderSetClipRect(r.sdl(), &a);
    r.draw(root, 1152, 648);
  }
  SDL_RenderSetClipRect(r.sdl(), nullptr);
  EXPECT_LT(area, 1152LL * 648 / 4) << "a small part of the frame changed";
  const auto partial = media::readPixels(r.sdl(), 1152, 648);
  r.draw(root, 1152, 648);
  const auto whole = media::readPixels(r.sdl(), 1152, 648);
  ASSERT_TRUE(partial && whole);
  const Box diff = differences(*partial, *whole, 0);
  EXPECT_TRUE(diff.empty()) << "pixels differ in (" << diff.x0 << "," << diff.y0 << ")-(" << diff.x1 << "," << diff.y1 << ")";
}

struct AspectCase {
  const char* name;
  engine::Size frame;
};

// A failing case names itself rather than dumping its bytes.
void PrintTo(const AspectCase& c, std::ostream* os) { *os << c.name; }

class SceneRendererAspectTest : public ::testing::TestWithParam<AspectCase> {};

// The part of a picture that is not transparent, in its own pixels (y downwards).
Box opaquePart(const std::string& png) {
  auto p = media::decodePicture(png);
  Box box{p->width, p->height, -1, -1};
  for (int y = 0; y < p->height; ++y)
    for (int x = 0; x < p->width; ++x)
      if (p->rgba[(static_cast<size_t>(y) * static_cast<size_t>(p->width) + static_cast<size_t>(x)) * 4 + 3] > 16) {
        box.x0 = std::min(box.x0, x);
        box.y0 = std::min(box.y0, y);
        box.x1 = std::max(box.x1, x);
        box.y1 = std::max(box.y1, y);
      }
  return box;
}

struct DesignBox {
  double x0, y0, x1, y1;  // y upwards
};

// Where the dump entry `e` puts its picture in the space of `parent`, less the picture's
// transparent margins (which stretch with a sprite and keep their size in a nine-slice cap).
DesignBox placed(const nlohmann::json& e, const std::string& png, const DesignBox* parent = nullptr,
                 double parentScale = 1) {
  const double sx = e["scale"]["x"], sy = e["scale"]["y"];
  const double w = double(e["size"]["width"]) * sx, h = double(e["size"]["height"]) * sy;
  double x0 = double(e["position"]["x"]) - double(e["anchor"]["x"]) * w;
  double y0 = double(e["position"]["y"]) - double(e["anchor"]["y"]) * h;
  const Box opaque = opaquePart(png);
  auto picture = media::decodePicture(png);
  const bool nine = e["kind"] == "scale9_sprite";
  const double mx = nine ? 1 : sx, my = nine ? 1 : sy;
  DesignBox b{x0 + opaque.x0 * mx, y0 + (picture->height - 1 - opaque.y1) * my, x0 + w - (picture->width - 1 - opaque.x1) * mx,
              y0 + h - opaque.y0 * my};
  if (parent) b = {parent->x0 + b.x0 * parentScale, parent->y0 + b.y0 * parentScale, parent->x0 + b.x1 * parentScale,
                   parent->y0 + b.y1 * parentScale};
  return b;
}

// Each element's drawn box (found by hiding it) is where the dump puts it.
TEST_P(SceneRendererAspectTest, DrawnBoxesAgreeWithTheSceneDump) {
  const AspectCase c = GetParam();
  RenderRig rig(c.frame);
  auto scene = rig.loadAndEnter();
  scene->_updateHandler("progress", progress(50, 100));
  scene->loading().statusLabel()->setVisible(false);
  const auto dump = testing_support::sceneJson(*scene);
  const DesignToPixels map(dump, c.frame.width, c.frame.height);
  auto entryOf = [&](const nlohmann::json& parent, const std::string& file) {
    for (const auto& child : parent["children"])
      if (child.value("file", "") == file) return child;
    return nlohmann::json();
  };
  const nlohmann::json background = entryOf(dump, "image/ui/login/dldt.jpg");
  ASSERT_FALSE(background.is_null()) << c.name;
  const double bgScale = background["scale"]["x"];
  const DesignBox bgBox = placed(background, stagedFile("image/ui/login/dldt.jpg"));

  struct Element {
    std::string file;
    bool childOfBackground;
    bool fadedTop;  // fades in from transparent: no sharp top edge to find
  };
  for (const Element& el : {Element{"image/ui/login/yjad.png", false, false}, Element{"image/ui/login/jdt-2.png", false, false},
                            Element{"image/ui/login/dldtbg.png", false, true}, Element{"image/ui/login/logo.png", true, false}}) {
    const std::string& file = el.file;
    engine::Node* node = findByFile(*scene, file);
    ASSERT_NE(node, nullptr) << c.name << ": " << file;
    const nlohmann::json entry = entryOf(el.childOfBackground ? background : dump, file);
    ASSERT_FALSE(entry.is_null()) << c.name << ": " << file << " is in the dump";
    const DesignBox want = el.childOfBackground ? placed(entry, stagedFile(file), &bgBox, bgScale)
                                                : placed(entry, stagedFile(file));

    const media::Picture shown = rig.frame(std::string(c.name) + "_shown");
    node->setVisible(false);
    const media::Picture hidden = rig.frame();
    node->setVisible(true);
    const Box box = differences(shown, hidden);
    ASSERT_FALSE(box.empty()) << c.name << ": " << file << " is drawn";
    const double tolerance = 2.0 + map.scale;  // soft picture edges blend into what is behind
    EXPECT_NEAR(box.x0, std::max(0.0, map.x(want.x0)), tolerance) << c.name << ": left edge of " << file;
    EXPECT_NEAR(box.x1 + 1, std::min<double>(c.frame.width, map.x(want.x1)), tolerance) << c.name << ": right edge of " << file;
    if (!el.fadedTop) {
      EXPECT_NEAR(box.y0, std::max(0.0, map.y(want.y1)), tolerance) << c.name << ": top edge of " << file;
    }
    EXPECT_NEAR(box.y1 + 1, std::min<double>(c.frame.height, map.y(want.y0)), tolerance) << c.name << ": bottom edge of " << file;
  }
}

TEST_P(SceneRendererAspectTest, TheCornerPictureClearsTheBarFramesEndCap) {
  const AspectCase c = GetParam();
  RenderRig rig(c.frame);
  auto scene = rig.loadAndEnter();
  scene->_updateHandler("progress", progress(50, 100));
  const auto dump = testing_support::sceneJson(*scene);
  auto entryOf = [&dump](const std::string& file) {
    for (const auto& child : dump["children"])
      if (child.value("file", "") == file) return child;
    return nlohmann::json();
  };
  const std::string cornerFile = "image/ui/login/yjad.png", frameFile = "image/ui/login/jdt-2.png";
  ASSERT_FALSE(entryOf(cornerFile).is_null() || entryOf(frameFile).is_null()) << c.name;
  const DesignBox corner = placed(entryOf(cornerFile), stagedFile(cornerFile));
  const DesignBox frame = placed(entryOf(frameFile), stagedFile(frameFile));
  EXPECT_GE(corner.x0 - frame.x1, 8) << c.name << ": the corner picture starts right of the frame's end cap";
}

// Relative luminance of an sRGB colour, as contrast ratios are defined on it.
double luminance(Rgb c) {
  auto linear = [](int v) {
    const double s = v / 255.0;
    return s <= 0.04045 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * linear(c.r) + 0.7152 * linear(c.g) + 0.0722 * linear(c.b);
}

TEST(SceneRendererTest, TheWhitePercentageStaysReadableOverEveryPartOfTheBarFill) {
  // The bar's nine slices stretch the whole picture over the filled part, so every pixel of it
  // can lie under the status label, its brightest end included.
  auto fill = media::decodePicture(stagedFile("image/ui/login/jdt-5.png"));
  ASSERT_TRUE(fill.has_value());
  double worst = 21;
  int worstX = 0, worstY = 0;
  for (int y = 0; y < fill->height; ++y)
    for (int x = 0; x < fill->width; ++x) {
      const double ratio = 1.05 / (luminance(pixel(*fill, x, y)) + 0.05);
      if (ratio < worst) std::tie(worst, worstX, worstY) = std::tuple(ratio, x, y);
    }
  EXPECT_GE(worst, 4.5) << "contrast of white text at pixel " << worstX << "," << worstY;
}

INSTANTIATE_TEST_SUITE_P(Frames, SceneRendererAspectTest,
                         ::testing::Values(AspectCase{"960x640", {960, 640}}, AspectCase{"2340x1080", {2340, 1080}},
                                           AspectCase{"1024x768", {1024, 768}}, AspectCase{"1280x720", {1280, 720}}),
                         [](const auto& info) { return std::string("frame_") + info.param.name; });

}  // namespace
}  // namespace launcher::media_test
