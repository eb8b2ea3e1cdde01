#pragma once
// The screen configuration: debug switches, the design size and the auto-scale rule, as
// process-wide globals. Loaded once per process, when the update scene is first made; later loads
// (a self-update) leave every value as it stands, so a design size adapted to the screen stays.

#include "launcher/platform/globals.h"

namespace launcher::launch {

// Name of the loaded flag kept in the globals.
inline constexpr const char* kScreenConfigLoaded = "screenConfigLoaded";

// Assigns DEBUG, DEBUG_FPS, DEBUG_MEM, LOAD_DEPRECATED_API, LOAD_SHORTCODES_API,
// USE_SCRIPT_FRAMEWORK, CONFIG_SCREEN_ORIENTATION, CONFIG_SCREEN_WIDTH and CONFIG_SCREEN_HEIGHT and
// sets the loaded flag. Returns false, changing nothing, when the flag is already set.
bool loadScreenConfig(platform::Globals& globals);

struct ScaleFactors {
  double x = 1, y = 1;
};

// The auto-scale rule (CONFIG_SCREEN_AUTOSCALE_CALLBACK). Given the frame size in pixels, sets
// CONFIG_SCREEN_AUTOSCALE to "FIXED_HEIGHT" when w / h is at least CONFIG_SCREEN_WIDTH /
// CONFIG_SCREEN_HEIGHT (read at this call), else "FIXED_WIDTH", and returns w / CONFIG_SCREEN_WIDTH
// and h / CONFIG_SCREEN_HEIGHT unrounded. A design size that is not a positive number counts as
// 960 by 540.
ScaleFactors screenAutoscale(platform::Globals& globals, double w, double h);

}  // namespace launcher::launch
