#pragma once
// The intro video of the update scene: "res/open.mp4" full screen, started at most once per
// scene, with a watchdog that restarts playback until the video is seen playing. Main thread only.

#include <functional>
#include <memory>

#include "launcher/launch/core/life_token.h"
#include "launcher/launch/scene/scene_parts.h"
#include "launcher/platform/video.h"

namespace launcher::launch {

class IntroVideo {
 public:
  explicit IntroVideo(SceneContext context) : ctx_(context) {}

  // Starts the video 1/60 s later, at most once, when the platform has a player and the file exists.
  void show();
  // Runs once when the video ends (or turns out never to play), then is dropped.
  void setEndHandler(std::function<void()> handler) { endHandler_ = std::move(handler); }
  bool hasEndHandler() const { return static_cast<bool>(endHandler_); }

  // Whether show() started it (never reset); the player while the video is on screen.
  bool started() const { return playing_; }
  const std::shared_ptr<platform::VideoPlayer>& player() const { return player_; }

 private:
  // One start of the video: whether it was seen playing (or ended other than by a stop), and
  // when the ended player leaves the scene (negative while it has not ended).
  struct Run {
    bool started = false;
    double removeAt = -1;
  };
  void start();
  void check(platform::VideoPlayer& player, Run& run);
  void onState(platform::VideoPlayer& player, int state, Run& run);
  void end(platform::VideoPlayer& player, Run& run);
  void scheduleRemoval(platform::VideoPlayer& player, double at);
  void runEndHandler();

  SceneContext ctx_;
  std::function<void()> endHandler_;
  std::shared_ptr<platform::VideoPlayer> player_;
  bool playing_ = false;
  LifeToken life_;
};

}  // namespace launcher::launch
