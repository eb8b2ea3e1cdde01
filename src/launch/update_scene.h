#pragma once
// The update scene: the one scene on screen while the launcher works. It shows the splash
// pictures and the intro video, then the loading screen with the status label, and, during a
// download, the progress bar, the speed and rotating tips. It is also the launcher's timer: every
// wait and retry of the controller and the updater is a delayed call run on the scene itself, so
// stopPerformWithDelay cancels exactly those, while the scene's own timers (splash, tips, speed
// refresh, video watchdog, loading animation) run on its children and go on.
//
// Main thread only. Fields use the names the controller and the updater know them by.

#include <functional>
#include <memory>
#include <string>

#include "engine/node.h"
#include "launch/delayed_calls.h"
#include "launch/display.h"
#include "launch/services.h"
#include "launch/tips.h"
#include "platform/value.h"
#include "platform/video.h"

namespace launch {

// What the scene needs of the updater and of the reports. Every hook is optional.
struct UpdateSceneHooks {
  std::function<void()> updaterClean;              // when the scene exits
  std::function<double()> downloadSpeed;           // bytes per second, for the speed text
  std::function<void()> updateFinalResInfo;        // on "success", before the success listener
  // The name of the latest update event and the value the status label builds on.
  std::function<void(const std::string& state, const platform::Value& value)> recordState;
  std::function<void(const std::string& event, int level)> sendReport;
};

// What a one-line terminal display of the loading screen needs; published on every change.
struct LoadingProgress {
  std::string status;       // the status label's text
  bool hasBar = false;      // the progress bar is on screen (a download ran)
  double percent = 0;       // the bar's percentage, 0 to 100
  std::string percentText;  // "42.50% " as the label shows it; "" before the first progress event
  std::string speedText;    // "(128KB/s)"; "" before the first download start
  std::string tip;          // the tip under the bar; "" before the bar
};

class UpdateScene : public engine::Scene, public DelayedCalls {
 public:
  // Use loadUpdateScene(); the display record must come from the director it was computed on.
  UpdateScene(Services& services, UpdateSceneHooks hooks, Display display);

  // --- Fields ---
  std::function<void()> _succHandler;  // the success listener, cleared once it ran
  std::function<void()> onSplashEnd;   // set by the controller; called 0.2 s after the splash phase
  std::function<void()> onVideoEnd;    // set by the controller at hand-over; called once, then cleared
  std::shared_ptr<platform::VideoPlayer> videoPlayer;  // present while the intro video is on screen
  bool playing = false;                // the intro video was started; never reset
  std::shared_ptr<engine::Node> splash;           // the splash picture (or view) last shown
  std::shared_ptr<engine::LayerColor> bglayer;    // the white layer holding the splash pictures
  std::shared_ptr<engine::Label> _label;          // the status label
  std::shared_ptr<engine::LoadingBar> barbg;      // the progress bar, made by the first progress
  double speed = 0;      // bytes counted since the last download start or status text
  double lastSpeed = 0;  // the downloaded count of the previous progress event
  std::string speedTxt;  // "(128KB/s)"

  // --- Core ---
  // Stores the success listener, replacing an earlier one; returns this scene.
  std::shared_ptr<UpdateScene> addListener(std::function<void()> listener);
  // Runs `callback` once after `seconds`, as an action of the scene itself. Ignored once the
  // scene has been left: a left scene runs nothing.
  void performWithDelay(std::function<void()> callback, double seconds) override;
  // Cancels every pending delayed call; timers of the scene's children go on.
  void stopPerformWithDelay() override;
  // The lifecycle handler: "enter", "exit" (plus the memory report when DEBUG_MEM is on) and
  // "cleanup"; other notifications are ignored.
  void _sceneHandler(const std::string& event);
  // Called by the director these are the graph's lifecycle entry points, which notify
  // _sceneHandler; called by _sceneHandler they run the scene's own entry and exit steps.
  void onEnter() override;
  void onExit() override;
  // Unregisters the lifecycle handler.
  void onCleanup();
  // Installs the touch listener whose touches-ended advances the splash phase.
  void setEventListener();

  // --- Loading screen and progress ---
  // Builds the loading screen: background, logo, status label, loading animation, version label
  // and, when its picture loads, the corner picture.
  void _addUI();
  // Shows `fraction` (a number, or a text holding one) x 100 percent on the bar; the first call
  // builds the bar, its decoration and frame, the tips label and the bottom strip. A value that is
  // no number is ignored.
  void setProgress(const platform::Value& fraction);
  // The update handler. `value` is a text, or for "progress" a table whose array holds the bytes
  // stored and the bytes to store. Malformed values change nothing on screen.
  void _updateHandler(const std::string& state, const platform::Value& value);

  // --- Splash and intro video ---
  // One step of the splash phase (the next picture of SPLASHIMAGES), or its end when the list is
  // empty: the white layer goes, the video starts, touches stop and onSplashEnd runs 0.2 s later.
  void showSplash();
  // Starts the intro video "res/open.mp4" 1/60 s later, at most once per scene, when the platform
  // has a player and the file exists.
  void showVideo();

  // --- For the host ---
  // Called with the status label's text whenever it changes.
  void setStatusObserver(std::function<void(const std::string&)> observer);
  // Called with the whole loading state whenever any of it changes.
  void setProgressObserver(std::function<void(const LoadingProgress&)> observer);
  const LoadingProgress& progress() const { return progress_; }
  // Makes the view shown in place of a splash picture while SPLASHVIEW is on. Each view stands for
  // one entry of SPLASHIMAGES, so the phase still ends when the list is used up. Without a maker
  // the pictures are shown.
  void setSplashViewMaker(std::function<std::shared_ptr<engine::Node>()> maker) { splashViewMaker_ = std::move(maker); }

  void cleanup() override;

 private:
  std::shared_ptr<UpdateScene> self();
  // A callback that runs `fn` on this scene only while the scene is alive.
  std::function<void()> guarded(std::function<void(UpdateScene&)> fn);

  std::shared_ptr<engine::Label> makeLabel(const std::string& text, float fontSize, engine::Color3 color);
  std::shared_ptr<engine::Sprite> makeRequiredSprite(const std::string& file);
  engine::Size requiredPictureSize(const std::string& file);
  void reportMissing(const std::string& what, const std::string& file);
  void addLoadingAnimation();
  void addVersionLabel();
  void addCornerPicture();
  void buildProgressGroup();
  void addTipsLabel();
  std::string drawTip();
  void showProgress(double downloaded, double total);
  void startSpeedRefresh();
  std::string buildSpeedText() const;
  void showStatus(const std::string& text);
  void recordState(const std::string& state);
  void runSuccessListener();
  void publishProgress();

  void endSplashPhase();
  std::shared_ptr<engine::Node> makeSplashNode();
  // One start of the intro video: whether it was seen playing (or ended other than by a stop),
  // and when the ended player leaves the scene (negative while it has not ended).
  struct VideoRun {
    bool started = false;
    double removeAt = -1;
  };
  void startVideo();
  void checkVideo(platform::VideoPlayer& player, VideoRun& run);
  void onVideoState(platform::VideoPlayer& player, int state, VideoRun& run);
  void endVideo(platform::VideoPlayer& player, VideoRun& run);
  void scheduleRemoval(platform::VideoPlayer& player, double at);
  void writeMemoryReport();

  Services& services_;
  UpdateSceneHooks hooks_;
  Display display_;
  TipRandom random_;
  std::shared_ptr<engine::Label> tipsLabel_;
  platform::Value stateValue_;  // what recordState last gave the updater as its stateValue
  // What the speed refresh puts before the speed text: the last percentage or status text. Unlike
  // stateValue_ it keeps the percentage through "success", so the label keeps its numbers.
  std::string statusBase_;
  std::function<void(const std::string&)> statusObserver_;
  std::function<void(const LoadingProgress&)> progressObserver_;
  std::function<std::shared_ptr<engine::Node>()> splashViewMaker_;
  LoadingProgress progress_;
  bool stepCall_ = false;  // _sceneHandler is calling onEnter/onExit for the scene's own steps
  bool left_ = false;      // cleaned up: delayed calls are no longer taken
};

// Loading the scene module: loads the screen configuration (once per process), computes the
// screen metrics and sets the frame rate and design resolution on the director, then makes the
// scene named "updateScene" with its lifecycle handler registered. Each call makes a new scene.
// `autoscale` is the auto-scale rule as it stands at this load (empty: none); without it, the
// configuration's own rule.
std::shared_ptr<UpdateScene> loadUpdateScene(Services& services, UpdateSceneHooks hooks,
                                             const AutoscaleCallback& autoscale);
std::shared_ptr<UpdateScene> loadUpdateScene(Services& services, UpdateSceneHooks hooks);

}  // namespace launch
