#pragma once
// Screen metrics of the update scene: the design size adapted to the screen, the frame rate and
// design resolution set on the director, and the display record every position of the scene is
// given in (origin bottom-left, y up).

#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "launcher/engine/director.h"
#include "launcher/engine/node.h"
#include "launcher/platform/globals.h"

namespace launcher::launch {

// Positions (from 1) in Display::anchorPoints; each alias has the value of its pair.
enum Anchor : int {
  CENTER = 1,
  LEFT_TOP = 2, TOP_LEFT = 2,
  CENTER_TOP = 3, TOP_CENTER = 3,
  RIGHT_TOP = 4, TOP_RIGHT = 4,
  CENTER_LEFT = 5, LEFT_CENTER = 5,
  CENTER_RIGHT = 6, RIGHT_CENTER = 6,
  BOTTOM_LEFT = 7, LEFT_BOTTOM = 7,
  BOTTOM_RIGHT = 8, RIGHT_BOTTOM = 8,
  BOTTOM_CENTER = 9, CENTER_BOTTOM = 9,
};

struct DisplaySize {
  double width = 0, height = 0;
};

struct Display {
  DisplaySize sizeInPixels;
  double contentScaleFactor = 1;
  DisplaySize size;
  double width = 0, height = 0;
  double cx = 0, cy = 0;
  double c_left = 0, c_right = 0, c_top = 0, c_bottom = 0;
  double left = 0, right = 0, top = 0, bottom = 0;
  double widthInPixels = 0, heightInPixels = 0;
  std::vector<engine::Vec2> ANCHOR_POINTS;

  // Sets the node's anchor point to ANCHOR_POINTS[anchor]; with a position, also moves the node
  // there. An anchor outside 1..9 changes nothing.
  void align(engine::Node& node, int anchor, std::optional<engine::Vec2> position = std::nullopt) const;
  void align(engine::Node& node, int anchor, double x, double y) const {
    align(node, anchor, engine::Vec2{static_cast<float>(x), static_cast<float>(y)});
  }
};

// Returns the horizontal and vertical scale for a frame in pixels and sets CONFIG_SCREEN_AUTOSCALE;
// nullopt when it gave no usable factors, which counts as no rule.
using AutoscaleCallback = std::function<std::optional<std::pair<double, double>>(double w, double h)>;

// Reads the frame size from the director, adapts CONFIG_SCREEN_WIDTH or CONFIG_SCREEN_HEIGHT by
// CONFIG_SCREEN_AUTOSCALE (after running `autoscale` when given), switches the frame statistics to
// DEBUG_FPS, sets 30 frames per second and the no-border design resolution, logs the result and
// returns the record. A frame without area keeps the scale 1 and the configured design size.
Display computeDisplay(engine::Director& director, platform::Globals& globals, const AutoscaleCallback& autoscale,
                       platform::Log* log = nullptr);

}  // namespace launcher::launch
