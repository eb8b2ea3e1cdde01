/*
 * Builds the update scene and drives it from enter to cleanup. loadUpdateScene loads the screen
 * settings, computes the display and routes the engine's lifecycle events to _sceneHandler.
 * Entering installs the touch listener, adds the UI and starts the splash; endSplashPhase then
 * asks for the video and schedules the splashEnd_ hand-over. The callback given to loading_ leads,
 * one short delay later, to the success listener. Delays run as actions on the scene itself, and
 * none can be scheduled once cleanup has set left_.
 */
#include "launcher/launch/scene/update_scene.h"

#include <cstdio>

#include "launcher/engine/action.h"
#include "launcher/engine/director.h"
#include "launcher/launch/scene/screen_config.h"

namespace launcher::launch {

// services_, hooks_ and display_ must be declared ahead of loading_, splash_ and video_, which are
// built from them: C++ initialises members in declaration order, whatever the order of this list.
UpdateScene::UpdateScene(Services& services, UpdateSceneHooks hooks, Display display)
    : engine::Scene(services.director),
      services_(services),
      hooks_(std::move(hooks)),
      display_(std::move(display)),
      loading_(SceneContext{services_, hooks_, display_, *this, *this},
               [this] { performWithDelay(life_.guard([this] { runSuccessListener(); }), 1.0 / 30); }),
      splash_(SceneContext{services_, hooks_, display_, *this, *this}, [this] { endSplashPhase(); }),
      video_(SceneContext{services_, hooks_, display_, *this, *this}) {}

// Needs a shared_ptr that already owns the scene, so it cannot be used from the constructor.
std::shared_ptr<UpdateScene> UpdateScene::self() {
  return std::static_pointer_cast<UpdateScene>(shared_from_this());
}

std::shared_ptr<UpdateScene> UpdateScene::addListener(std::function<void()> listener) {
  succHandler_ = std::move(listener);
  return self();
}

void UpdateScene::performWithDelay(std::function<void()> callback, double seconds) {
  // After cleanup a request is dropped silently and its callback does not run.
  if (left_) return;
  runAction(engine::Action::sequence({engine::Action::wait(seconds), engine::Action::call(std::move(callback))}));
}

// Stops every action running on the scene, not just the waits that performWithDelay started.
void UpdateScene::stopPerformWithDelay() { stopAllActions(); }

void UpdateScene::_sceneHandler(const std::string& event) {
  if (event == "enter") {
    enterSteps();
  } else if (event == "exit") {
    exitSteps();
    if (services_.globals.isOn("DEBUG_MEM")) writeMemoryReport();
  } else if (event == "cleanup") {
    onCleanup();
  }
}

void UpdateScene::enterSteps() {
  setEventListener();
  _addUI();
  showSplash();
}

void UpdateScene::exitSteps() {
  if (hooks_.updaterClean) hooks_.updaterClean();
}

void UpdateScene::endSplashPhase() {
  // With no splashEnd_ set nothing follows: no video is asked for and the touch listeners stay.
  if (!splashEnd_) return;
  showVideo();
  auto& dispatcher = services_.director.dispatcher();
  if (services_.globals.isOn("IS_DOWNLOAD_PACKAGE")) {
    // This drops the listeners of other nodes too, while the other branch touches only those tied
    // to this scene.
    dispatcher.removeAllListeners();
  } else {
    dispatcher.removeListenersForNode(this);
  }
  performWithDelay(splashEnd_, 0.2);
}

void UpdateScene::runSuccessListener() {
  if (!succHandler_) return;
  auto listener = succHandler_;  // a copy: the listener may set another one while it runs
  listener();
  succHandler_ = nullptr;
}

void UpdateScene::onCleanup() { clearLifecycleHandler(); }

void UpdateScene::cleanup() {
  engine::Scene::cleanup();
  left_ = true;
}

void UpdateScene::setEventListener() {
  engine::TouchListener listener;
  listener.began = [](const std::vector<engine::Touch>&) {};
  listener.moved = [](const std::vector<engine::Touch>&) {};
  // A finished touch calls the same showSplash that entering the scene does.
  std::function<void()> advance = life_.guard([this] { showSplash(); });
  listener.ended = [advance](const std::vector<engine::Touch>&) { advance(); };
  services_.director.dispatcher().addListenerWithSceneGraphPriority(std::move(listener), this);
}

void UpdateScene::writeMemoryReport() {
  const std::string rule(40, '-');
  char line[96];
  std::snprintf(line, sizeof line, "script memory in use: %.2f KB", services_.script.memoryInUseKb());
  services_.log.write(rule);
  services_.log.write(line);
  std::string textures = "cached textures:";
  for (const auto& t : services_.director.cachedTextures()) textures += "\n  " + t;
  services_.log.write(textures);
  services_.log.write(rule);
}

std::shared_ptr<UpdateScene> loadUpdateScene(Services& services, UpdateSceneHooks hooks) {
  platform::Globals& globals = services.globals;
  AutoscaleCallback configRule = [&globals](double w, double h) {
    ScaleFactors f = screenAutoscale(globals, w, h);
    return std::make_pair(f.x, f.y);
  };
  return loadUpdateScene(services, std::move(hooks), configRule);
}

std::shared_ptr<UpdateScene> loadUpdateScene(Services& services, UpdateSceneHooks hooks,
                                             const AutoscaleCallback& autoscale) {
  // Must precede computeDisplay, which is given the same globals.
  loadScreenConfig(services.globals);
  Display display = computeDisplay(services.director, services.globals, autoscale, &services.log);
  auto scene = std::make_shared<UpdateScene>(services, std::move(hooks), std::move(display));
  scene->setName("updateScene");
  // The handler lives in the scene it points at, so a plain pointer cannot outlive its target.
  UpdateScene* raw = scene.get();
  scene->setLifecycleHandler([raw](const std::string& event) { raw->_sceneHandler(event); });
  return scene;
}

}  // namespace launcher::launch
