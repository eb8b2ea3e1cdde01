/*
 * Writes a node and its subtree as indented JSON text for reading or comparing. dumpNode recurses
 * through the children in their stored order and lets addKindFields add what is particular to a
 * node type. The JSON objects sort their keys by name, so the order of the assignments does not
 * show in the output.
 */
#include "launcher/engine/scene_dump.h"

#include <nlohmann/json.hpp>

namespace launcher::engine {

namespace {

using nlohmann::json;

json point(Vec2 p) { return {{"x", p.x}, {"y", p.y}}; }
json size(Size s) { return {{"width", s.width}, {"height", s.height}}; }
json rect(Rect r) { return {{"x", r.x}, {"y", r.y}, {"width", r.width}, {"height", r.height}}; }

void addKindFields(const Node& node, json& out) {
  // The first matching type wins, so a type derived from one of these must be tested before its
  // base. A plain node or a scene matches none and gets only the common fields.
  if (auto* sprite = dynamic_cast<const Sprite*>(&node)) {
    out["file"] = sprite->file();
    if (sprite->flippedX()) out["flippedX"] = true;
  } else if (auto* label = dynamic_cast<const Label*>(&node)) {
    out["text"] = label->text();
    out["font"] = label->fontName();
    out["fontSize"] = label->fontSize();
    Color3 c = label->color();
    out["color"] = {c.r, c.g, c.b};
  } else if (auto* layer = dynamic_cast<const LayerColor*>(&node)) {
    Color4 c = layer->color();
    out["color"] = {c.r, c.g, c.b, c.a};
  } else if (auto* nine = dynamic_cast<const Scale9Sprite*>(&node)) {
    out["file"] = nine->file();
    out["capInsets"] = rect(nine->capInsets());
  } else if (auto* bar = dynamic_cast<const LoadingBar*>(&node)) {
    out["file"] = bar->file();
    out["percent"] = bar->percent();
    out["direction"] = bar->direction() == LoadingBar::Direction::Left ? "left" : "right";
    // Insets appear only when they are in use, as flippedX does above.
    if (bar->scale9Enabled()) out["capInsets"] = rect(bar->capInsets());
  }
}

json dumpNode(const Node& node) {
  json out;
  out["kind"] = node.kind();
  if (!node.name().empty()) out["name"] = node.name();
  addKindFields(node, out);
  out["position"] = point(node.position());
  out["anchor"] = point(node.anchorPoint());
  out["size"] = size(node.contentSize());
  out["scale"] = {{"x", node.scaleX()}, {"y", node.scaleY()}};
  out["z"] = node.localZOrder();
  out["opacity"] = node.opacity();
  out["visible"] = node.visible();
  // Starts as an array, so a leaf writes [] and not null.
  json kids = json::array();
  for (const auto& c : node.children()) kids.push_back(dumpNode(*c));
  out["children"] = std::move(kids);
  return out;
}

}  // namespace

// Invalid UTF-8 in a name or text is written as the replacement character; the default handler
// would throw.
std::string dumpSceneText(const Node& node) { return dumpNode(node).dump(2, ' ', false, json::error_handler_t::replace) + "\n"; }

}  // namespace launcher::engine
