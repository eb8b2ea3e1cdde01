#include "launch/update_scene.h"

#include <cstdio>

#include "engine/action.h"
#include "engine/director.h"
#include "launch/screen_config.h"

namespace launch {

UpdateScene::UpdateScene(Services& services, UpdateSceneHooks hooks, Display display)
    : engine::Scene(services.director), services_(services), hooks_(std::move(hooks)), display_(std::move(display)) {}

// Works only on a scene owned by a shared_ptr, so it must not be called from the constructor.
std::shared_ptr<UpdateScene> UpdateScene::self() {
  return std::static_pointer_cast<UpdateScene>(shared_from_this());
}

std::function<void()> UpdateScene::guarded(std::function<void(UpdateScene&)> fn) {
  std::weak_ptr<UpdateScene> weak = self();
  return [weak, fn = std::move(fn)] {
    if (auto scene = weak.lock()) fn(*scene);
  };
}

std::shared_ptr<UpdateScene> UpdateScene::addListener(std::function<void()> listener) {
  _succHandler = std::move(listener);
  return self();
}

void UpdateScene::performWithDelay(std::function<void()> callback, double seconds) {
  if (left_) return;
  runAction(engine::Action::sequence({engine::Action::wait(seconds), engine::Action::call(std::move(callback))}));
}

void UpdateScene::stopPerformWithDelay() { stopAllActions(); }

void UpdateScene::_sceneHandler(const std::string& event) {
  auto asStep = [this](void (UpdateScene::*step)()) {
    bool outer = stepCall_;
    stepCall_ = true;
    (this->*step)();
    stepCall_ = outer;
  };
  if (event == "enter") {
    asStep(&UpdateScene::onEnter);
  } else if (event == "exit") {
    asStep(&UpdateScene::onExit);
    if (services_.globals.isOn("DEBUG_MEM")) writeMemoryReport();
  } else if (event == "cleanup") {
    onCleanup();
  }
}

void UpdateScene::onEnter() {
  if (!stepCall_) {
    engine::Scene::onEnter();
    return;
  }
  stepCall_ = false;  // whatever the steps set off is a graph call again
  setEventListener();
  _addUI();
  showSplash();
}

void UpdateScene::onExit() {
  if (!stepCall_) {
    engine::Scene::onExit();
    return;
  }
  stepCall_ = false;
  if (hooks_.updaterClean) hooks_.updaterClean();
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
  std::function<void()> advance = guarded([](UpdateScene& s) { s.showSplash(); });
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

void UpdateScene::setStatusObserver(std::function<void(const std::string&)> observer) {
  statusObserver_ = std::move(observer);
  if (_label) _label->setTextObserver(statusObserver_);
}

void UpdateScene::setProgressObserver(std::function<void(const LoadingProgress&)> observer) {
  progressObserver_ = std::move(observer);
}

void UpdateScene::publishProgress() {
  progress_.status = _label ? _label->text() : "";
  progress_.hasBar = barbg != nullptr;
  progress_.percent = barbg ? barbg->percent() : 0;
  progress_.speedText = speedTxt;
  progress_.tip = tipsLabel_ ? tipsLabel_->text() : "";
  if (progressObserver_) progressObserver_(progress_);
}

std::shared_ptr<UpdateScene> loadUpdateScene(Services& services, UpdateSceneHooks hooks) {
  platform::Globals& globals = services.globals;
  // The rule reads the globals when it is called, which is after the other overload has loaded the
  // screen configuration into them.
  AutoscaleCallback configRule = [&globals](double w, double h) {
    ScaleFactors f = screenAutoscale(globals, w, h);
    return std::make_pair(f.x, f.y);
  };
  return loadUpdateScene(services, std::move(hooks), configRule);
}

std::shared_ptr<UpdateScene> loadUpdateScene(Services& services, UpdateSceneHooks hooks,
                                             const AutoscaleCallback& autoscale) {
  // Has to come before computeDisplay(), which works from the same globals.
  loadScreenConfig(services.globals);
  Display display = computeDisplay(services.director, services.globals, autoscale, &services.log);
  auto scene = std::make_shared<UpdateScene>(services, std::move(hooks), std::move(display));
  scene->setName("updateScene");
  // The handler lives in the scene it points at, so a plain pointer cannot outlive its target.
  UpdateScene* raw = scene.get();
  scene->setLifecycleHandler([raw](const std::string& event) { raw->_sceneHandler(event); });
  return scene;
}

}  // namespace launch
