#pragma once
// Off-screen drawing of the update scene with the packaged pictures the build staged, so pixel
// tests look at what a player would see.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "launch/scene_fixture.h"
#include "launcher/platform/media/scene_renderer.h"

namespace launcher::media_test {

inline std::string stagedFile(const std::string& name) {
  std::ifstream in(std::string(TEST_STAGE_DIR "/app/res/") + name, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A solid opaque picture as PNG bytes.
inline std::string solidPng(int w, int h, uint8_t r, uint8_t g, uint8_t b) {
  media::Picture p;
  p.width = w;
  p.height = h;
  for (int i = 0; i < w * h; ++i) p.rgba.insert(p.rgba.end(), {r, g, b, 255});
  return media::encodePng(p);
}

struct Rgb {
  int r, g, b;
};
inline Rgb pixel(const media::Picture& p, int x, int y) {
  const uint8_t* px = &p.rgba[(static_cast<size_t>(y) * static_cast<size_t>(p.width) + static_cast<size_t>(x)) * 4];
  return {px[0], px[1], px[2]};
}

// The smallest box holding every pixel that differs between two frames; empty (w 0) when none.
struct Box {
  int x0 = 0, y0 = 0, x1 = -1, y1 = -1;  // inclusive
  bool empty() const { return x1 < x0; }
  double cx() const { return (x0 + x1 + 1) / 2.0; }
  double cy() const { return (y0 + y1 + 1) / 2.0; }
};
inline Box differences(const media::Picture& a, const media::Picture& b, int threshold = 8) {
  Box box{a.width, a.height, -1, -1};
  for (int y = 0; y < a.height; ++y)
    for (int x = 0; x < a.width; ++x) {
      Rgb p = pixel(a, x, y), q = pixel(b, x, y);
      if (std::abs(p.r - q.r) + std::abs(p.g - q.g) + std::abs(p.b - q.b) <= threshold) continue;
      box.x0 = std::min(box.x0, x);
      box.y0 = std::min(box.y0, y);
      box.x1 = std::max(box.x1, x);
      box.y1 = std::max(box.y1, y);
    }
  return box;
}

struct RenderRig : scene_test::SceneRig {
  explicit RenderRig(engine::Size frame = {960, 540})
      : SceneRig(frame),
        canvas(director, fonts, static_cast<int>(frame.width), static_cast<int>(frame.height)) {
    for (const auto& p : scene_test::packagedPictures()) resources[p.file] = stagedFile(p.file);
    resources["image/ui/effect/36.plist"] = stagedFile("image/ui/effect/36.plist");
    resources["image/ui/effect/36.pvr.ccz"] = stagedFile("image/ui/effect/36.pvr.ccz");
  }
  // The frame as it stands. With MEDIA_TEST_FRAMES set to a folder, each frame is also written
  // there as <name>.png, to look at.
  media::Picture frame(const std::string& name = "") {
    auto p = canvas.render(director.runningScene().get());
    EXPECT_TRUE(p.has_value()) << "the frame could not be drawn";
    const char* folder = std::getenv("MEDIA_TEST_FRAMES");
    if (p && folder && !name.empty()) {
      std::ofstream out(std::string(folder) + "/" + name + ".png", std::ios::binary);
      out << media::encodePng(*p);
    }
    return p ? *p : media::Picture{};
  }

  std::vector<std::string> fontLog;
  media::Fonts fonts{[this](const std::string& l) { fontLog.push_back(l); }};
  media::OffscreenCanvas canvas;
};

}  // namespace launcher::media_test
