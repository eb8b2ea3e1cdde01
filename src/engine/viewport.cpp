/*
 * Fits the design space to an output by one scale factor and centres it, and maps output pixels
 * back through the same numbers.
 */
#include "launcher/engine/viewport.h"

#include <algorithm>

namespace launcher::engine {

Viewport viewportFor(const Director& director, int width, int height) {
  Viewport v;
  v.width = width;
  v.height = height;
  const Size design = director.designResolutionSize();
  // An empty size keeps scale 1 and no offset, so designPointAt does not divide by zero.
  if (design.width <= 0 || design.height <= 0 || width <= 0 || height <= 0) return v;
  const float sx = static_cast<float>(width) / design.width, sy = static_cast<float>(height) / design.height;
  switch (director.resolutionPolicy()) {
    case ResolutionPolicy::ShowAll: v.scale = std::min(sx, sy); break;
    case ResolutionPolicy::FixedHeight: v.scale = sy; break;
    case ResolutionPolicy::FixedWidth: v.scale = sx; break;
    case ResolutionPolicy::ExactFit:  // one scale per axis has no single factor; the larger one keeps the picture whole
    case ResolutionPolicy::NoBorder: v.scale = std::max(sx, sy); break;
  }
  // Design 960x640 on 1920x1080 has factors 2 and 1.6875. ShowAll takes 1.6875 and leaves 150
  // pixels at each side; NoBorder takes 2, and offsetY is -100, cropping top and bottom.
  v.offsetX = (static_cast<float>(width) - design.width * v.scale) / 2;
  v.offsetY = (static_cast<float>(height) - design.height * v.scale) / 2;
  return v;
}

Vec2 designPointAt(const Director& director, int width, int height, float x, float y) {
  const Viewport v = viewportFor(director, width, height);
  return {(x - v.offsetX) / v.scale, (static_cast<float>(height) - y - v.offsetY) / v.scale};
}

}  // namespace launcher::engine
