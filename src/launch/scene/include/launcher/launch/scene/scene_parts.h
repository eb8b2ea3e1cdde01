#pragma once
// What the pieces of the update scene (the loading screen, the splash phase, the intro video)
// share: the scene's hooks into the updater and the reports, the display record, the scene node
// they add their nodes to, and the scene's delayed calls. Main thread only.

#include <functional>
#include <memory>
#include <string>

#include "launcher/engine/node.h"
#include "launcher/launch/core/delayed_calls.h"
#include "launcher/launch/core/services.h"
#include "launcher/launch/scene/display.h"
#include "launcher/platform/value.h"

namespace launcher::launch {

// What the scene needs of the updater and of the reports. Every hook is optional.
struct UpdateSceneHooks {
  std::function<void()> updaterClean;              // when the scene exits
  std::function<double()> downloadSpeed;           // bytes per second, for the speed text
  std::function<void()> updateFinalResInfo;        // on "success", before the success listener
  // The name of the latest update event and the value the status label builds on.
  std::function<void(const std::string& state, const platform::Value& value)> recordState;
  std::function<void(const std::string& event, int level)> sendReport;
};

// The scene as its pieces see it; every reference outlives the pieces.
struct SceneContext {
  Services& services;
  const UpdateSceneHooks& hooks;
  const Display& display;
  engine::Scene& scene;
  DelayedCalls& delays;
};

// A picture the scene requires: when it is missing, an empty sprite of size 0 stands in, so the rest
// of the screen and every timer still work, and the gap is logged and traced.
std::shared_ptr<engine::Sprite> makeRequiredSprite(const SceneContext& context, const std::string& file);
void reportMissing(const SceneContext& context, const std::string& what, const std::string& file);

}  // namespace launcher::launch
