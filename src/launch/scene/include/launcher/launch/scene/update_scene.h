#pragma once
// The update scene: the one scene on screen while the launcher works. Its core is the lifecycle,
// the touch listener that advances the splash phase, the success listener and the launcher's
// timer: every wait and retry of the controller and the updater is a delayed call run on the scene
// itself, so stopPerformWithDelay cancels exactly those. The pieces it is made of, the loading
// screen, the splash phase and the intro video, run their own timers on their own nodes, which
// that cancel leaves alone.
//
// Main thread only. The operations keep the names the controller and the updater know them by.

#include <functional>
#include <memory>
#include <string>

#include "launcher/engine/node.h"
#include "launcher/launch/core/delayed_calls.h"
#include "launcher/launch/core/services.h"
#include "launcher/launch/scene/display.h"
#include "launcher/launch/scene/intro_video.h"
#include "launcher/launch/scene/loading_screen.h"
#include "launcher/launch/scene/scene_parts.h"
#include "launcher/launch/scene/splash.h"
#include "launcher/platform/value.h"

namespace launcher::launch {

class UpdateScene : public engine::Scene, public DelayedCalls {
 public:
  // Use loadUpdateScene(); the display record must come from the director it was computed on.
  UpdateScene(Services& services, UpdateSceneHooks hooks, Display display);

  // --- Core ---
  // Stores the success listener, replacing an earlier one; returns this scene.
  std::shared_ptr<UpdateScene> addListener(std::function<void()> listener);
  bool hasSuccessListener() const { return static_cast<bool>(succHandler_); }
  // Runs `callback` once after `seconds`, as an action of the scene itself. Ignored once the
  // scene has been left: a left scene runs nothing.
  void performWithDelay(std::function<void()> callback, double seconds) override;
  // Cancels every pending delayed call; timers of the scene's pieces go on.
  void stopPerformWithDelay() override;
  // The lifecycle handler: "enter", "exit" (plus the memory report when DEBUG_MEM is on) and
  // "cleanup"; other notifications are ignored.
  void _sceneHandler(const std::string& event);
  // The scene's own steps on "enter" (touch listener, loading screen, first splash step) and on
  // "exit" (the updater's clean); the graph's onEnter/onExit only notify the handler.
  void enterSteps();
  void exitSteps();
  // Unregisters the lifecycle handler.
  void onCleanup();
  // Installs the touch listener whose touches-ended advances the splash phase.
  void setEventListener();
  // The controller's hook, called 0.2 s after the splash phase ends; without one the phase's end
  // only removes the white layer.
  void setSplashEndHandler(std::function<void()> handler) { splashEnd_ = std::move(handler); }

  // --- The pieces, under the names the other components call ---
  void _addUI() { loading_.build(); }
  void setProgress(const platform::Value& fraction) { loading_.setProgress(fraction); }
  // The update handler. `value` is a text, or for "progress" a table whose array holds the bytes
  // stored and the bytes to store.
  void _updateHandler(const std::string& state, const platform::Value& value) { loading_.handle(state, value); }
  void showSplash() { splash_.show(); }
  void showVideo() { video_.show(); }

  LoadingScreen& loading() { return loading_; }
  const LoadingScreen& loading() const { return loading_; }
  SplashPhase& splashPhase() { return splash_; }
  const SplashPhase& splashPhase() const { return splash_; }
  IntroVideo& video() { return video_; }
  const IntroVideo& video() const { return video_; }

  // --- For the host ---
  void setStatusObserver(std::function<void(const std::string&)> observer) {
    loading_.setStatusObserver(std::move(observer));
  }
  void setProgressObserver(std::function<void(const LoadingProgress&)> observer) {
    loading_.setProgressObserver(std::move(observer));
  }
  const LoadingProgress& progress() const { return loading_.progress(); }
  void setSplashViewMaker(std::function<std::shared_ptr<engine::Node>()> maker) {
    splash_.setViewMaker(std::move(maker));
  }

  void cleanup() override;

 private:
  std::shared_ptr<UpdateScene> self();
  void endSplashPhase();
  void runSuccessListener();
  void writeMemoryReport();

  Services& services_;
  UpdateSceneHooks hooks_;
  Display display_;
  LoadingScreen loading_;
  SplashPhase splash_;
  IntroVideo video_;
  std::function<void()> succHandler_;  // the success listener, cleared once it ran
  std::function<void()> splashEnd_;
  bool left_ = false;  // cleaned up: delayed calls are no longer taken
  LifeToken life_;
};

// Loading the scene module: loads the screen configuration (once per process), computes the
// screen metrics and sets the frame rate and design resolution on the director, then makes the
// scene named "updateScene" with its lifecycle handler registered. Each call makes a new scene.
// `autoscale` is the auto-scale rule as it stands at this load (empty: none); without it, the
// configuration's own rule.
std::shared_ptr<UpdateScene> loadUpdateScene(Services& services, UpdateSceneHooks hooks,
                                             const AutoscaleCallback& autoscale);
std::shared_ptr<UpdateScene> loadUpdateScene(Services& services, UpdateSceneHooks hooks);

}  // namespace launcher::launch
