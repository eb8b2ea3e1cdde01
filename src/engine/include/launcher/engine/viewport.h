#pragma once
// Where the director's design space lands on an output of some pixels, by its resolution policy:
// what a renderer draws with and what a touch in output pixels hits.

#include "launcher/engine/director.h"
#include "launcher/engine/geometry.h"

namespace launcher::engine {

// x' = offsetX + x * scale, y' = height - (offsetY + y * scale).
struct Viewport {
  float scale = 1, offsetX = 0, offsetY = 0;
  int width = 0, height = 0;
};
Viewport viewportFor(const Director& director, int width, int height);

// The design point under output pixel (x, y), counted from the output's top-left corner.
Vec2 designPointAt(const Director& director, int width, int height, float x, float y);

}  // namespace launcher::engine
