// Draws the pictures packaged with the launcher (loading screen, progress bar, splash picture and
// the loading animation's atlas) into a resource folder, then reads them back with the engine's
// own readers, so a build never stages a picture the launcher cannot use.
//
//   resgen <res-folder>

#include <stb/stb_image_write.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "launcher/engine/image_info.h"
#include "launcher/engine/sprite_frames.h"
#include "launcher/platform/desktop/atomic_file.h"

namespace platform = launcher::platform;
namespace engine = launcher::engine;

namespace {

namespace fs = std::filesystem;

struct Rgba {
  double r = 0, g = 0, b = 0, a = 255;
};

Rgba mix(Rgba x, Rgba y, double t) {
  t = std::clamp(t, 0.0, 1.0);
  return {x.r + (y.r - x.r) * t, x.g + (y.g - x.g) * t, x.b + (y.b - x.b) * t, x.a + (y.a - x.a) * t};
}

double smooth(double edge0, double edge1, double v) {
  double t = std::clamp((v - edge0) / (edge1 - edge0), 0.0, 1.0);
  return t * t * (3 - 2 * t);
}

// An RGBA canvas with y growing downwards, as the files store rows.
class Canvas {
 public:
  Canvas(int w, int h, Rgba fill = {0, 0, 0, 0}) : w_(w), h_(h), px_(static_cast<size_t>(w) * h, fill) {}
  int width() const { return w_; }
  int height() const { return h_; }

  // Paints every pixel with `shade(x, y)` blended over what is there by its alpha.
  void paint(const std::function<Rgba(double x, double y)>& shade) {
    for (int y = 0; y < h_; ++y)
      for (int x = 0; x < w_; ++x) blend(x, y, shade(x + 0.5, y + 0.5));
  }
  void blend(int x, int y, Rgba c) {
    if (x < 0 || y < 0 || x >= w_ || y >= h_ || c.a <= 0) return;
    Rgba& d = px_[static_cast<size_t>(y) * w_ + x];
    double a = c.a / 255, da = d.a / 255;
    double outA = a + da * (1 - a);
    if (outA <= 0) return;
    d.r = (c.r * a + d.r * da * (1 - a)) / outA;
    d.g = (c.g * a + d.g * da * (1 - a)) / outA;
    d.b = (c.b * a + d.b * da * (1 - a)) / outA;
    d.a = outA * 255;
  }
  // A filled disc with a one-pixel soft edge.
  void disc(double cx, double cy, double radius, Rgba c) {
    paint([&](double x, double y) {
      double cover = 1 - smooth(radius - 0.75, radius + 0.75, std::hypot(x - cx, y - cy));
      return Rgba{c.r, c.g, c.b, c.a * cover};
    });
  }
  // A filled rectangle with rounded corners and a soft edge.
  void roundRect(double x0, double y0, double x1, double y1, double radius, Rgba c) {
    paint([&](double x, double y) { return Rgba{c.r, c.g, c.b, c.a * roundCover(x, y, x0, y0, x1, y1, radius)}; });
  }
  // The rim of a rounded rectangle, `width` wide; the inside stays as it was.
  void roundRing(double x0, double y0, double x1, double y1, double radius, double width, Rgba c) {
    paint([&](double x, double y) {
      double inner = roundCover(x, y, x0 + width, y0 + width, x1 - width, y1 - width, std::max(0.0, radius - width));
      return Rgba{c.r, c.g, c.b, c.a * roundCover(x, y, x0, y0, x1, y1, radius) * (1 - inner)};
    });
  }

 private:
  static double roundCover(double x, double y, double x0, double y0, double x1, double y1, double radius) {
    double qx = std::max({x0 + radius - x, 0.0, x - (x1 - radius)});
    double qy = std::max({y0 + radius - y, 0.0, y - (y1 - radius)});
    double outside = std::hypot(qx, qy) - radius;
    bool inBox = x >= x0 - 1 && x <= x1 + 1 && y >= y0 - 1 && y <= y1 + 1;
    return inBox ? 1 - smooth(-0.75, 0.75, outside) : 0;
  }

 public:
  std::vector<unsigned char> bytes(int channels) const {
    std::vector<unsigned char> out;
    out.reserve(px_.size() * channels);
    for (const Rgba& p : px_) {
      const double v[4] = {p.r, p.g, p.b, p.a};
      for (int i = 0; i < channels; ++i) out.push_back(static_cast<unsigned char>(std::lround(std::clamp(v[i], 0.0, 255.0))));
    }
    return out;
  }
  // Copies `src` with its top-left corner at (x, y).
  void place(const Canvas& src, int x, int y) {
    for (int j = 0; j < src.h_; ++j)
      for (int i = 0; i < src.w_; ++i) {
        int tx = x + i, ty = y + j;
        if (tx >= 0 && ty >= 0 && tx < w_ && ty < h_) px_[static_cast<size_t>(ty) * w_ + tx] = src.px_[static_cast<size_t>(j) * src.w_ + i];
      }
  }

 private:
  int w_, h_;
  std::vector<Rgba> px_;
};

void appendToString(void* context, void* data, int size) {
  static_cast<std::string*>(context)->append(static_cast<const char*>(data), static_cast<size_t>(size));
}

std::string png(const Canvas& c) {
  std::string out;
  auto px = c.bytes(4);
  stbi_write_png_to_func(appendToString, &out, c.width(), c.height(), 4, px.data(), c.width() * 4);
  return out;
}

std::string jpeg(const Canvas& c) {
  std::string out;
  auto px = c.bytes(3);
  stbi_write_jpg_to_func(appendToString, &out, c.width(), c.height(), 3, px.data(), 90);
  return out;
}

// --- The pictures ---

// Dusk over hills: the loading screen's background, 16:9 so it covers wide and tall screens.
Canvas background() {
  Canvas c(1280, 720, {0, 0, 0, 255});
  const Rgba top{22, 30, 68}, horizon{226, 132, 78}, hillNear{28, 38, 40}, hillFar{62, 66, 92};
  c.paint([&](double x, double y) {
    Rgba sky = mix(top, horizon, std::pow(y / 460, 1.6));
    double sun = std::exp(-std::pow(std::hypot(x - 860, y - 430) / 120, 2));
    sky = mix(sky, Rgba{255, 214, 150}, sun * 0.8);
    double far = 430 + 40 * std::sin(x / 160) + 18 * std::sin(x / 47 + 1.3);
    double near = 520 + 55 * std::sin(x / 230 + 2.1) + 12 * std::sin(x / 31);
    if (y > near) return mix(hillNear, Rgba{12, 18, 20}, (y - near) / 200);
    if (y > far) return mix(hillFar, hillNear, (y - far) / 140);
    return sky;
  });
  return c;
}

// A shield emblem on a ribbon: the game's logo, drawn at the upper right of the background.
Canvas logo() {
  Canvas c(360, 170);
  c.roundRect(20, 70, 340, 130, 18, {120, 28, 32, 235});
  c.roundRect(26, 76, 334, 124, 14, {170, 44, 46, 255});
  c.paint([](double x, double y) {
    double dx = std::abs(x - 180), top = 12, bottom = 160;
    if (y < top || y > bottom) return Rgba{0, 0, 0, 0};
    double halfWidth = y < 90 ? 62 : 62 * std::sqrt(std::max(0.0, 1 - std::pow((y - 90) / 70, 2)));
    double edge = halfWidth - dx;
    if (edge < -1) return Rgba{0, 0, 0, 0};
    Rgba gold{236, 190, 84}, steel = mix(Rgba{70, 92, 140}, Rgba{36, 48, 88}, (y - top) / (bottom - top));
    Rgba fill = edge < 7 ? gold : steel;
    return Rgba{fill.r, fill.g, fill.b, 255 * std::clamp(edge + 1, 0.0, 1.0)};
  });
  c.disc(180, 82, 22, {236, 190, 84, 255});
  c.disc(180, 82, 14, {250, 236, 190, 255});
  return c;
}

// The bar's fill, stretched in nine slices between one-pixel caps. Deep greens, so the white
// percentage drawn over it stays readable up to its leading end.
Canvas barFill() {
  Canvas c(88, 19);
  c.paint([](double x, double y) {
    Rgba base = mix(Rgba{20, 80, 34}, Rgba{36, 112, 42}, x / 88);
    double shine = 1 - std::abs(y - 6) / 13;
    return mix(base, Rgba{255, 255, 235}, 0.08 * std::max(0.0, shine));
  });
  return c;
}

// A thin gold line with diamond ends, drawn just above the bar.
Canvas barDecoration() {
  Canvas c(640, 34);
  c.paint([](double x, double y) {
    double line = 1 - smooth(0.8, 1.8, std::abs(y - 17));
    double fade = smooth(0, 60, x) * smooth(0, 60, 640 - x);
    double diamond = 0;
    for (double cx : {14.0, 626.0}) diamond = std::max(diamond, 1 - smooth(9, 10.5, std::abs(x - cx) + std::abs(y - 17)));
    double a = std::max(line * fade, diamond);
    return Rgba{236, 196, 110, 230 * a};
  });
  return c;
}

// The bar's frame: a gold rim round an open middle, since it is drawn over the bar; the middle
// stretches.
Canvas barFrame() {
  Canvas c(166, 61);
  c.roundRing(2, 14, 164, 47, 12, 4, {224, 180, 92, 255});
  c.disc(20, 30.5, 10, {224, 180, 92, 255});
  c.disc(146, 30.5, 10, {224, 180, 92, 255});
  c.disc(20, 30.5, 5, {160, 40, 40, 255});
  c.disc(146, 30.5, 5, {160, 40, 40, 255});
  return c;
}

// The strip under the bar: darkens the bottom of the screen so the tips stay readable.
Canvas bottomStrip() {
  Canvas c(960, 110);
  c.paint([](double, double y) { return Rgba{0, 0, 0, 200 * smooth(0, 110, y)}; });
  return c;
}

// A rating badge for the corner; narrow enough that its left edge stays clear of the bar
// frame's end cap (which ends 150 units short of the right edge) on 16:9 and 4:3 screens.
Canvas cornerBadge() {
  Canvas c(120, 64);
  c.roundRect(2, 2, 118, 62, 10, {250, 250, 250, 255});
  c.roundRect(6, 6, 114, 58, 7, {46, 138, 78, 255});
  c.disc(32, 32, 18, {250, 250, 250, 255});
  c.disc(32, 32, 13, {46, 138, 78, 255});
  c.roundRect(59, 19, 107, 26, 3, {250, 250, 250, 255});
  c.roundRect(59, 38, 96, 45, 3, {250, 250, 250, 255});
  return c;
}

// The publisher's splash picture: an emblem on white.
Canvas splashPicture() {
  Canvas c(1280, 720, {255, 255, 255, 255});
  c.disc(640, 330, 150, {36, 66, 120, 255});
  c.disc(640, 330, 128, {255, 255, 255, 255});
  c.paint([](double x, double y) {
    // A lark's wing: a crescent inside the ring.
    double outer = std::hypot(x - 640, y - 330) - 110;
    double inner = std::hypot(x - 690, y - 300) - 100;
    double a = (1 - smooth(-0.75, 0.75, outer)) * smooth(-0.75, 0.75, inner);
    return Rgba{214, 148, 52, 255 * a};
  });
  c.roundRect(440, 530, 840, 546, 8, {36, 66, 120, 255});
  return c;
}

// One frame of the loading animation: twelve dots, the bright one at position `step`.
Canvas spinnerFrame(int step) {
  Canvas c(96, 96);
  const double pi = std::acos(-1.0);
  for (int i = 0; i < 12; ++i) {
    double angle = 2 * pi * i / 12 - pi / 2;
    int behind = ((step * 12 / 10) - i + 12) % 12;
    double glow = std::max(0.15, 1 - behind / 6.0);
    c.disc(48 + 34 * std::cos(angle), 48 + 34 * std::sin(angle), 4 + 3 * glow, {255, 236, 180, 255 * glow});
  }
  return c;
}

// --- The atlas ---

constexpr int kFrames = 10, kFrameSize = 96, kColumns = 5, kTextureW = 512, kTextureH = 256;

std::string atlasPlist() {
  std::ostringstream o;
  o << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n  <key>frames</key>\n  <dict>\n";
  for (int i = 0; i < kFrames; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "36/%04d.png", i + 1);
    int x = (i % kColumns) * kFrameSize, y = (i / kColumns) * kFrameSize;
    o << "    <key>" << name << "</key>\n    <dict>\n"
      << "      <key>frame</key><string>{{" << x << "," << y << "},{" << kFrameSize << "," << kFrameSize << "}}</string>\n"
      << "      <key>offset</key><string>{0,0}</string>\n"
      << "      <key>rotated</key><false/>\n"
      << "      <key>sourceColorRect</key><string>{{0,0},{" << kFrameSize << "," << kFrameSize << "}}</string>\n"
      << "      <key>sourceSize</key><string>{" << kFrameSize << "," << kFrameSize << "}</string>\n"
      << "    </dict>\n";
  }
  o << "  </dict>\n  <key>metadata</key>\n  <dict>\n"
    << "    <key>format</key><integer>2</integer>\n"
    << "    <key>realTextureFileName</key><string>36.pvr.ccz</string>\n"
    << "    <key>size</key><string>{" << kTextureW << "," << kTextureH << "}</string>\n"
    << "    <key>textureFileName</key><string>36.pvr.ccz</string>\n"
    << "  </dict>\n</dict>\n</plist>\n";
  return o.str();
}

void putLE(std::string& s, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void putBE(std::string& s, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// The atlas texture: an uncompressed RGBA8888 version-3 PVR image, zlib-compressed behind a
// 16-byte "CCZ!" header (compression 0 = zlib, version 2, uncompressed length big-endian).
std::string atlasTexture() {
  Canvas sheet(kTextureW, kTextureH);
  for (int i = 0; i < kFrames; ++i) sheet.place(spinnerFrame(i), (i % kColumns) * kFrameSize, (i / kColumns) * kFrameSize);
  std::string pvr;
  putLE(pvr, 0x03525650, 4);                                   // version
  putLE(pvr, 0, 4);                                            // flags
  putLE(pvr, 'r' | ('g' << 8) | ('b' << 16) | (uint64_t('a') << 24) | (0x08080808ull << 32), 8);
  putLE(pvr, 0, 4);                                            // colour space: linear
  putLE(pvr, 0, 4);                                            // channel type: unsigned byte, normalised
  putLE(pvr, kTextureH, 4);
  putLE(pvr, kTextureW, 4);
  putLE(pvr, 1, 4);  // depth
  putLE(pvr, 1, 4);  // surfaces
  putLE(pvr, 1, 4);  // faces
  putLE(pvr, 1, 4);  // mipmaps
  putLE(pvr, 0, 4);  // metadata size
  auto px = sheet.bytes(4);
  pvr.append(reinterpret_cast<const char*>(px.data()), px.size());

  uLongf packedSize = compressBound(static_cast<uLong>(pvr.size()));
  std::string packed(packedSize, '\0');
  if (compress2(reinterpret_cast<Bytef*>(packed.data()), &packedSize, reinterpret_cast<const Bytef*>(pvr.data()),
                static_cast<uLong>(pvr.size()), Z_BEST_COMPRESSION) != Z_OK)
    return "";
  packed.resize(packedSize);
  std::string out = "CCZ!";
  putBE(out, 0, 2);
  putBE(out, 2, 2);
  putBE(out, 0, 4);
  putBE(out, pvr.size(), 4);
  return out + packed;
}

// --- Output and self-check ---

bool writeAtomically(const fs::path& path, const std::string& data) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  std::string error;
  if (!ec && platform::atomicReplace(path.string(), data, &error)) return true;
  std::fprintf(stderr, "resgen: %s\n", ec ? ec.message().c_str() : error.c_str());
  return false;
}

struct Picture {
  const char* name;
  std::function<Canvas()> draw;
  bool asJpeg = false;
};

bool checkPicture(const std::string& name, const std::string& bytes, int w, int h) {
  auto size = engine::readImageSize(bytes);
  if (!size || size->width != w || size->height != h) {
    std::fprintf(stderr, "resgen: %s does not read back as %dx%d\n", name.c_str(), w, h);
    return false;
  }
  return true;
}

bool checkAtlas(const std::string& plist, const std::string& texture) {
  auto frames = engine::SpriteFrameCache::parse(plist, "image/ui/effect/36.plist");
  if (!frames || frames->size() != kFrames) {
    std::fprintf(stderr, "resgen: the atlas does not parse into %d frames\n", kFrames);
    return false;
  }
  for (int i = 0; i < kFrames; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "36/%04d.png", i + 1);
    auto hit = std::find_if(frames->begin(), frames->end(), [&](const auto& f) { return f.name == name; });
    if (hit == frames->end() || hit->texture != "image/ui/effect/36.pvr.ccz") {
      std::fprintf(stderr, "resgen: the atlas lacks %s on its texture\n", name);
      return false;
    }
  }
  if (texture.size() < 16 || texture.compare(0, 4, "CCZ!") != 0) {
    std::fprintf(stderr, "resgen: the atlas texture was not made\n");
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: resgen <res-folder>\n");
    return 2;
  }
  const fs::path root = argv[1];
  const std::vector<Picture> pictures = {
      {"image/ui/login/dldt.jpg", background, true},
      {"image/ui/login/logo.png", logo},
      {"image/ui/login/jdt-5.png", barFill},
      {"image/ui/login/jdt-1.png", barDecoration},
      {"image/ui/login/jdt-2.png", barFrame},
      {"image/ui/login/dldtbg.png", bottomStrip},
      {"image/ui/login/yjad.png", cornerBadge},
      {"splash_larkmoor_android.png", splashPicture},
  };
  bool ok = true;
  for (const auto& p : pictures) {
    Canvas c = p.draw();
    std::string bytes = p.asJpeg ? jpeg(c) : png(c);
    ok = checkPicture(p.name, bytes, c.width(), c.height()) && writeAtomically(root / p.name, bytes) && ok;
  }
  const std::string plist = atlasPlist(), texture = atlasTexture();
  ok = checkAtlas(plist, texture) && writeAtomically(root / "image/ui/effect/36.plist", plist) &&
       writeAtomically(root / "image/ui/effect/36.pvr.ccz", texture) && ok;
  if (!ok) {
    std::fprintf(stderr, "resgen: failed\n");
    return 1;
  }
  return 0;
}
