#include "launcher/launch/scene/display.h"

#include <cmath>
#include <cstdio>
#include <string>
#include <tuple>

namespace launcher::launch {

namespace {

const std::vector<engine::Vec2> kAnchorPoints = {
    {0.5f, 0.5f}, {0, 1}, {0.5f, 1}, {1, 1}, {0, 0.5f}, {1, 0.5f}, {0, 0}, {1, 0}, {0.5f, 0},
};

double number(const platform::Globals& g, const char* name, double fallback) {
  double v = 0;
  return g.get(name).toNumber(&v) ? v : fallback;
}

// The design size may come as text from the server configuration: one that is no positive
// finite number gives the packaged size.
double designSize(const platform::Globals& g, const char* name, double fallback) {
  const double v = number(g, name, fallback);
  return std::isfinite(v) && v > 0 ? v : fallback;
}

std::string fixed2(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return buf;
}

void logDisplay(platform::Log& log, const platform::Globals& g, const Display& d) {
  log.write("# CONFIG_SCREEN_AUTOSCALE      = " + g.text("CONFIG_SCREEN_AUTOSCALE"));
  log.write("# CONFIG_SCREEN_WIDTH          = " + fixed2(number(g, "CONFIG_SCREEN_WIDTH", 0)));
  log.write("# CONFIG_SCREEN_HEIGHT         = " + fixed2(number(g, "CONFIG_SCREEN_HEIGHT", 0)));
  log.write("# display.widthInPixels        = " + fixed2(d.widthInPixels));
  log.write("# display.heightInPixels       = " + fixed2(d.heightInPixels));
  log.write("# display.contentScaleFactor   = " + fixed2(d.contentScaleFactor));
  log.write("# display.width                = " + fixed2(d.width));
  log.write("# display.height               = " + fixed2(d.height));
  log.write("# display.cx                   = " + fixed2(d.cx));
  log.write("# display.cy                   = " + fixed2(d.cy));
  log.write("# display.left                 = " + fixed2(d.left));
  log.write("# display.right                = " + fixed2(d.right));
  log.write("# display.top                  = " + fixed2(d.top));
  log.write("# display.bottom               = " + fixed2(d.bottom));
  log.write("# display.c_left               = " + fixed2(d.c_left));
  log.write("# display.c_right              = " + fixed2(d.c_right));
  log.write("# display.c_top                = " + fixed2(d.c_top));
  log.write("# display.c_bottom             = " + fixed2(d.c_bottom));
}

}  // namespace

void Display::align(engine::Node& node, int anchor, std::optional<engine::Vec2> position) const {
  if (anchor < 1 || anchor > static_cast<int>(ANCHOR_POINTS.size())) return;
  node.setAnchorPoint(ANCHOR_POINTS[static_cast<size_t>(anchor - 1)]);
  if (position) node.setPosition(*position);
}

Display computeDisplay(engine::Director& director, platform::Globals& g, const AutoscaleCallback& autoscale,
                       platform::Log* log) {
  Display d;
  const engine::Size frame = director.frameSize();
  const double fw = frame.width, fh = frame.height;
  d.sizeInPixels = {fw, fh};

  double designW = designSize(g, "CONFIG_SCREEN_WIDTH", 960);
  double designH = designSize(g, "CONFIG_SCREEN_HEIGHT", 540);
  double scale = 1;
  if (fw > 0 && fh > 0 && designW > 0 && designH > 0) {
    double sx = fw / designW, sy = fh / designH;
    if (autoscale) {
      if (auto factors = autoscale(fw, fh)) std::tie(sx, sy) = *factors;
    }
    const platform::Value& mode = g.get("CONFIG_SCREEN_AUTOSCALE");
    const std::string modeText = mode.isText() ? mode.asText() : "";
    if (modeText == "FIXED_WIDTH" && sx > 0) {
      scale = sx;
      designH = fh / scale;
      g.set("CONFIG_SCREEN_HEIGHT", designH);
    } else if (modeText == "FIXED_HEIGHT" && sy > 0) {
      scale = sy;
      designW = fw / scale;
      g.set("CONFIG_SCREEN_WIDTH", designW);
    }
  }

  director.setDisplayStats(g.isOn("DEBUG_FPS"));
  director.setAnimationInterval(1.0 / 30);
  director.setDesignResolutionSize(static_cast<float>(designW), static_cast<float>(designH),
                                   engine::ResolutionPolicy::NoBorder);

  const engine::Size win = director.winSize();
  d.contentScaleFactor = scale;
  d.size = {win.width, win.height};
  d.width = win.width;
  d.height = win.height;
  d.cx = d.width / 2;
  d.cy = d.height / 2;
  d.c_left = -d.width / 2;
  d.c_right = d.width / 2;
  d.c_top = d.height / 2;
  d.c_bottom = -d.height / 2;
  d.left = 0;
  d.right = d.width;
  d.top = d.height;
  d.bottom = 0;
  d.widthInPixels = fw;
  d.heightInPixels = fh;
  if (log) logDisplay(*log, g, d);
  d.ANCHOR_POINTS = kAnchorPoints;
  return d;
}

}  // namespace launcher::launch
