/*
 * Plain value types for positions, sizes and rectangles, zero by default and compared exactly,
 * field by field.
 */
#pragma once

namespace launcher::engine {

struct Vec2 {
  float x = 0, y = 0;
  bool operator==(const Vec2&) const = default;
};
struct Size {
  float width = 0, height = 0;
  bool operator==(const Size&) const = default;
};
struct Rect {
  float x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Rect&) const = default;
};

}  // namespace launcher::engine
