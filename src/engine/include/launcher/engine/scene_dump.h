#pragma once
// The scene graph as JSON, for layout checks and the desktop host's --dump-scene: every node with
// its kind, picture file or text, geometry, z, opacity, visibility and children in drawing order.

#include <string>

#include "launcher/engine/node.h"

namespace launcher::engine {

// Indented JSON text ending with a line break, one object per node: "kind", "name" (when set),
// "position" {x,y}, "anchor" {x,y}, "size" {width,height}, "scale" {x,y}, "z", "opacity",
// "visible", the kind's own fields ("file", "text", "font", "fontSize", "color", "capInsets",
// "percent", "direction") and "children" in drawing order. Bytes that are not UTF-8 in a text
// become U+FFFD rather than failing the dump.
std::string dumpSceneText(const Node& node);

}  // namespace launcher::engine
