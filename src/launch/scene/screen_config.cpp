/*
 * Stores the default screen settings in the globals once, and reads the design size back from
 * there each time the scale rule runs. A design size changed after the load therefore counts from
 * the next call on.
 */
#include "launcher/launch/scene/screen_config.h"

#include <cmath>

namespace launcher::launch {

namespace {

double positiveNumber(const platform::Globals& g, const char* name, double fallback) {
  double v = 0;
  return g.get(name).toNumber(&v) && std::isfinite(v) && v > 0 ? v : fallback;
}

}  // namespace

bool loadScreenConfig(platform::Globals& g) {
  if (g.isOn(kScreenConfigLoaded)) return false;
  g.set("DEBUG", 1);
  g.set("DEBUG_FPS", false);
  g.set("DEBUG_MEM", false);
  g.set("LOAD_DEPRECATED_API", false);
  g.set("LOAD_SHORTCODES_API", true);
  g.set("USE_SCRIPT_FRAMEWORK", true);
  g.set("CONFIG_SCREEN_ORIENTATION", "landscape");
  g.set("CONFIG_SCREEN_WIDTH", 960);
  g.set("CONFIG_SCREEN_HEIGHT", 540);
  g.set(kScreenConfigLoaded, true);
  return true;
}

ScaleFactors screenAutoscale(platform::Globals& g, double w, double h) {
  const double designW = positiveNumber(g, "CONFIG_SCREEN_WIDTH", 960);
  const double designH = positiveNumber(g, "CONFIG_SCREEN_HEIGHT", 540);
  // Against 960 by 540, a 1920 by 1080 frame ties and gets "FIXED_HEIGHT" with factors 2 and 2;
  // 1024 by 768 is narrower and gets "FIXED_WIDTH".
  g.set("CONFIG_SCREEN_AUTOSCALE", w / h >= designW / designH ? "FIXED_HEIGHT" : "FIXED_WIDTH");
  return {w / designW, h / designH};
}

}  // namespace launcher::launch
