// The splash pictures shown on white when the update scene is entered.
#include "launcher/launch/scene/splash.h"

#include <algorithm>

#include "launcher/engine/action.h"
#include "launcher/engine/director.h"

namespace launcher::launch {

namespace {
constexpr double kSplashSeconds = 2.5;
constexpr int kSplashLayerZ = 9999;
}  // namespace

SplashPhase::SplashPhase(SceneContext context, std::function<void()> ended) : ctx_(context), ended_(std::move(ended)) {}

void SplashPhase::show() {
  const platform::Value& images = ctx_.services.globals.get("SPLASHIMAGES");
  const bool more = images.isTable() && images.asTable() && !images.asTable()->array.empty();
  if (!more) {
    if (layer_) {
      ctx_.scene.removeChild(layer_);
      layer_.reset();
    }
    ended_();
    return;
  }
  if (splash_) {
    splash_->stopAllActions();
    splash_->runAction(engine::Action::fadeOut(0.2));
    splash_.reset();
  }
  const Display& d = ctx_.display;
  if (!layer_) {
    layer_ = std::make_shared<engine::LayerColor>(
        ctx_.services.director, engine::Color4{255, 255, 255, 255},
        engine::Size{static_cast<float>(d.size.width), static_cast<float>(d.size.height)});
    ctx_.scene.addChild(layer_, kSplashLayerZ);
  }
  auto node = makeNode();
  d.align(*node, CENTER, d.cx, d.cy);
  layer_->addChild(node);
  node->runAction(engine::Action::sequence(
      {engine::Action::wait(kSplashSeconds), engine::Action::call(life_.guard([this] { show(); }))}));
  splash_ = node;
}

// Takes the first entry out of SPLASHIMAGES and makes its picture, fitted inside the screen. A
// splash view, when one is set up, stands in for the entry instead.
std::shared_ptr<engine::Node> SplashPhase::makeNode() {
  platform::Globals& globals = ctx_.services.globals;
  const auto& list = globals.get("SPLASHIMAGES").asTable()->array;
  std::string file = list.front().toText();
  globals.set("SPLASHIMAGES", platform::Value::list(std::vector<platform::Value>(list.begin() + 1, list.end())));

  if (globals.isOn("SPLASHVIEW") && viewMaker_) {
    if (auto view = viewMaker_()) return view;
  }
  auto picture = makeRequiredSprite(ctx_, file);
  const engine::Size s = picture->contentSize();
  const Display& d = ctx_.display;
  if (s.width > 0 && s.height > 0)
    picture->setScale(static_cast<float>(std::min(d.width / s.width, d.height / s.height)));
  return picture;
}

}  // namespace launcher::launch
