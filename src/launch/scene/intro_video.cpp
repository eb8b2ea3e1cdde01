#include "launcher/launch/scene/intro_video.h"

#include <algorithm>

#include "launcher/engine/action.h"
#include "launcher/engine/director.h"

namespace launcher::launch {

namespace {
const char* const kVideoFile = "res/open.mp4";
}  // namespace

void IntroVideo::show() {
  Services& s = ctx_.services;
  if (playing_ || !s.video.available()) return;
  if (!s.files.isFileExist(kVideoFile) && !s.files.isDirectoryExist(kVideoFile)) return;
  playing_ = true;
  ctx_.delays.performWithDelay(life_.guard([this] { start(); }), 1.0 / 60);
}

void IntroVideo::runEndHandler() {
  if (!endHandler_) return;
  auto fn = endHandler_;  // a copy: the handler may set another one while it runs
  fn();
  endHandler_ = nullptr;
}

void IntroVideo::start() {
  const Display& d = ctx_.display;
  auto player = ctx_.services.video.create(ctx_.services.director);
  if (!player) return;  // offered but not made: no video, and the hand-over does not wait
  auto run = std::make_shared<Run>();

  player->setPosition({static_cast<float>(d.cx), static_cast<float>(d.cy)});
  player->setAnchorPoint({0.5f, 0.5f});
  player->setContentSize({static_cast<float>(d.width), static_cast<float>(d.height)});
  player->setStateListener(
      life_.guard([this, run](platform::VideoPlayer& p, int state) { onState(p, state, *run); }));
  player->setKeepAspectRatioEnabled(false);
  player->setFullScreenEnabled(true);
  player->setFileName(kVideoFile);
  player->play();
  ctx_.scene.addChild(player);
  player_ = player;

  // The watchdog restarts playback until the video is seen playing; no limit on the attempts.
  std::weak_ptr<platform::VideoPlayer> weakPlayer = player;
  auto watch = life_.guard([this, weakPlayer, run] {
    if (auto p = weakPlayer.lock()) check(*p, *run);
  });
  player->runAction(engine::Action::repeatForever(engine::Action::sequence(
      {engine::Action::wait(1.0 / 30), engine::Action::call(std::move(watch)), engine::Action::wait(1)})));
}

void IntroVideo::check(platform::VideoPlayer& player, Run& run) {
  if (player_ && !run.started) {
    player.setFileName(kVideoFile);
    player.play();
    return;
  }
  player.stopAllActions();
  // Stopping the watchdog also stopped the pending removal of an ended player; without it the
  // player would stay over the loading screen.
  if (run.removeAt >= 0 && player.parent()) scheduleRemoval(player, run.removeAt);
  if (!run.started) {
    player_.reset();
    runEndHandler();
  }
}

void IntroVideo::onState(platform::VideoPlayer& player, int state, Run& run) {
  auto report = [this](const char* event) {
    if (ctx_.hooks.sendReport) ctx_.hooks.sendReport(event, 2);
  };
  const auto target = ctx_.services.native.targetPlatform();
  const bool iosDevice = target == platform::TargetPlatform::IPhone || target == platform::TargetPlatform::IPad;
  switch (state) {
    case platform::kVideoPlaying:
      report("playvideo");
      run.started = true;
      return;
    case platform::kVideoPaused:
      if (iosDevice) return;  // there a pause is not an end: the video stays on screen
      run.started = true;
      break;
    case platform::kVideoStopped:
      report("playvideoover");
      break;
    case platform::kVideoCompleted:
      report("playvideoover");
      run.started = true;
      break;
    default:
      run.started = true;
      break;
  }
  end(player, run);
}

void IntroVideo::end(platform::VideoPlayer& player, Run& run) {
  run.removeAt = ctx_.services.loop.now() + 0.1;
  scheduleRemoval(player, run.removeAt);
  player_.reset();
  runEndHandler();
}

void IntroVideo::scheduleRemoval(platform::VideoPlayer& player, double at) {
  std::weak_ptr<engine::Node> weakPlayer = player.weak_from_this();
  double wait = std::max(0.0, at - ctx_.services.loop.now());
  player.runAction(engine::Action::sequence({engine::Action::wait(wait), engine::Action::call([weakPlayer] {
                                               if (auto p = weakPlayer.lock()) p->removeFromParent();
                                             })}));
}

}  // namespace launcher::launch
