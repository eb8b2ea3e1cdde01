/*
 * Asks the director for a sprite and takes a content size of 0 as the sign that its picture is
 * missing; the gap then goes to both the log and the trace with the same reason.
 */
#include "launcher/launch/scene/scene_parts.h"

#include "launcher/engine/director.h"

namespace launcher::launch {

void reportMissing(const SceneContext& context, const std::string& what, const std::string& file) {
  // The director is asked only about pictures; an atlas is not one.
  std::string reason = what == "atlas" ? "unreadable" : context.services.director.pictureProblem(file);
  if (reason.empty()) reason = "unreadable";
  context.services.log.write("update scene: missing " + what + " " + file + " (" + reason + ")");
  context.services.trace.record("scene_missing", {{"what", what}, {"file", file}, {"reason", reason}});
}

std::shared_ptr<engine::Sprite> makeRequiredSprite(const SceneContext& context, const std::string& file) {
  auto sprite = context.services.director.makeSprite(file);
  if (sprite->contentSize() == engine::Size{}) reportMissing(context, "picture", file);
  return sprite;
}

}  // namespace launcher::launch
