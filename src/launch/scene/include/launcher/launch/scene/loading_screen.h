#pragma once
// The loading screen of the update scene: background, logo, status label, loading animation,
// version label and corner picture; from the first progress on the bar, the tips and the bottom
// strip; and the presentation of update events with the speed text. Its timers (tips rotation,
// speed refresh, animation) run on its own nodes, untouched by the scene's stopPerformWithDelay.
// Main thread only.

#include <functional>
#include <memory>
#include <string>

#include "launcher/launch/core/life_token.h"
#include "launcher/launch/scene/scene_parts.h"
#include "launcher/launch/scene/tips.h"

namespace launcher::launch {

// What a one-line terminal display of the loading screen needs; published on every change.
struct LoadingProgress {
  std::string status;       // the status label's text
  bool hasBar = false;      // the progress bar is on screen (a download ran)
  double percent = 0;       // the bar's percentage, 0 to 100
  std::string percentText;  // "42.50% " as the label shows it; "" before the first progress event
  std::string speedText;    // "(128KB/s)"; "" before the first download start
  std::string tip;          // the tip under the bar; "" before the bar
};

class LoadingScreen {
 public:
  // `successDue` runs when "success" has been recorded and the success listener is due 1/30 s later.
  LoadingScreen(SceneContext context, std::function<void()> successDue);

  // Builds the screen; missing required pictures are logged and traced, and leave empty sprites.
  void build();
  // Shows `fraction` (a number, or a text holding one) x 100 percent on the bar; the first call
  // builds the bar group. A value that is no number is ignored.
  void setProgress(const platform::Value& fraction);
  // Presents one update event (the update handler's protocol). Malformed values change nothing.
  void handle(const std::string& state, const platform::Value& value);

  void setStatusObserver(std::function<void(const std::string&)> observer);
  void setProgressObserver(std::function<void(const LoadingProgress&)> observer);
  const LoadingProgress& progress() const { return progress_; }

  // Read-only views for the scene's host and tests.
  const std::shared_ptr<engine::Label>& statusLabel() const { return label_; }
  const std::shared_ptr<engine::LoadingBar>& progressBar() const { return bar_; }
  const std::string& speedText() const { return speedText_; }
  // Bytes counted since the last download start or status text; the downloaded count of the
  // latest progress event.
  double countedSpeed() const { return speed_; }
  double lastDownloaded() const { return lastDownloaded_; }

 private:
  std::shared_ptr<engine::Label> makeLabel(const std::string& text, float fontSize, engine::Color3 color);
  std::shared_ptr<engine::Sprite> makeRequiredSprite(const std::string& file);
  engine::Size requiredPictureSize(const std::string& file);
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
  void publishProgress();

  SceneContext ctx_;
  std::function<void()> successDue_;
  TipRandom random_;
  std::shared_ptr<engine::Label> label_;
  std::shared_ptr<engine::LoadingBar> bar_;
  std::shared_ptr<engine::Label> tipsLabel_;
  double speed_ = 0;
  double lastDownloaded_ = 0;
  std::string speedText_;
  platform::Value stateValue_;  // what recordState last gave the updater as its stateValue
  // What the speed refresh puts before the speed text: the last percentage or status text. Unlike
  // stateValue_ it keeps the percentage through "success", so the label keeps its numbers.
  std::string statusBase_;
  std::function<void(const std::string&)> statusObserver_;
  std::function<void(const LoadingProgress&)> progressObserver_;
  LoadingProgress progress_;
  LifeToken life_;
};

}  // namespace launcher::launch
