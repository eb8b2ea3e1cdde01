#pragma once
// The scene dump as a JSON value, for tests that look into it.

#include <nlohmann/json.hpp>

#include "launcher/engine/scene_dump.h"

namespace launcher::testing_support {

inline nlohmann::json sceneJson(const engine::Node& node) { return nlohmann::json::parse(engine::dumpSceneText(node)); }

}  // namespace launcher::testing_support
