#pragma once
// The splash phase of the update scene: the pictures of SPLASHIMAGES on a white layer, each for
// 2.5 s or until the next touch ends, then the phase's end. Main thread only.

#include <functional>
#include <memory>

#include "launcher/launch/core/life_token.h"
#include "launcher/launch/scene/scene_parts.h"

namespace launcher::launch {

class SplashPhase {
 public:
  // `ended` runs each time a step finds the list used up, after the white layer has gone.
  SplashPhase(SceneContext context, std::function<void()> ended);

  // One step: the next picture of SPLASHIMAGES, or the phase's end when the list is empty.
  void show();
  // Makes the view shown in place of a picture while SPLASHVIEW is on; each view stands for one
  // entry of SPLASHIMAGES. Without a maker the pictures are shown.
  void setViewMaker(std::function<std::shared_ptr<engine::Node>()> maker) { viewMaker_ = std::move(maker); }

  // The picture (or view) last shown, and the white layer holding them; null when none.
  const std::shared_ptr<engine::Node>& current() const { return splash_; }
  const std::shared_ptr<engine::LayerColor>& layer() const { return layer_; }

 private:
  std::shared_ptr<engine::Node> makeNode();

  SceneContext ctx_;
  std::function<void()> ended_;
  std::function<std::shared_ptr<engine::Node>()> viewMaker_;
  std::shared_ptr<engine::Node> splash_;
  std::shared_ptr<engine::LayerColor> layer_;
  LifeToken life_;
};

}  // namespace launcher::launch
