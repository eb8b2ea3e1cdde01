// The splash pictures shown on white when the update scene is entered, and the intro video.
#include <algorithm>

#include "engine/action.h"
#include "engine/director.h"
#include "launch/update_scene.h"

namespace launch {

namespace {

const char* const kVideoFile = "res/open.mp4";
constexpr double kSplashSeconds = 2.5;
constexpr int kSplashLayerZ = 9999;

// Calls a hook that is meant to run once per setting, then clears it.
void callAndClear(std::function<void()>& hook) {
  if (!hook) return;
  auto fn = hook;  // a copy: the hook may reassign the field while it runs
  fn();
  hook = nullptr;
}

}  // namespace

void UpdateScene::showSplash() {
  const platform::Value& images = services_.globals.get("SPLASHIMAGES");
  const bool more = images.isTable() && images.asTable() && !images.asTable()->array.empty();
  if (!more) {
    endSplashPhase();
    return;
  }
  if (splash) {
    splash->stopAllActions();
    splash->runAction(engine::Action::fadeOut(0.2));
    splash.reset();
  }
  if (!bglayer) {
    bglayer = std::make_shared<engine::LayerColor>(
        services_.director, engine::Color4{255, 255, 255, 255},
        engine::Size{static_cast<float>(display_.size.width), static_cast<float>(display_.size.height)});
    addChild(bglayer, kSplashLayerZ);
  }
  auto node = makeSplashNode();
  display_.align(*node, CENTER, display_.cx, display_.cy);
  bglayer->addChild(node);
  node->runAction(engine::Action::sequence(
      {engine::Action::wait(kSplashSeconds), engine::Action::call(guarded([](UpdateScene& s) { s.showSplash(); }))}));
  splash = node;
}

// Takes the first entry out of SPLASHIMAGES and makes its picture, fitted inside the screen. A
// splash view, when one is set up, stands in for the entry instead.
std::shared_ptr<engine::Node> UpdateScene::makeSplashNode() {
  const auto& list = services_.globals.get("SPLASHIMAGES").asTable()->array;
  std::string file = list.front().toText();
  services_.globals.set("SPLASHIMAGES", platform::Value::list(std::vector<platform::Value>(list.begin() + 1, list.end())));

  if (services_.globals.isOn("SPLASHVIEW") && splashViewMaker_) {
    if (auto view = splashViewMaker_()) return view;
  }
  auto picture = makeRequiredSprite(file);
  const engine::Size s = picture->contentSize();
  if (s.width > 0 && s.height > 0)
    picture->setScale(static_cast<float>(std::min(display_.width / s.width, display_.height / s.height)));
  return picture;
}

void UpdateScene::endSplashPhase() {
  if (bglayer) {
    removeChild(bglayer);
    bglayer.reset();
  }
  if (!onSplashEnd) return;
  showVideo();
  auto& dispatcher = services_.director.dispatcher();
  if (services_.globals.isOn("IS_DOWNLOAD_PACKAGE")) {
    dispatcher.removeAllListeners();
  } else {
    dispatcher.removeListenersForNode(this);
  }
  performWithDelay(onSplashEnd, 0.2);
}

void UpdateScene::showVideo() {
  if (playing || !services_.video.available()) return;
  if (!services_.files.isFileExist(kVideoFile) && !services_.files.isDirectoryExist(kVideoFile)) return;
  playing = true;
  performWithDelay(guarded([](UpdateScene& s) { s.startVideo(); }), 1.0 / 60);
}

void UpdateScene::startVideo() {
  auto player = services_.video.create(services_.director);
  if (!player) return;  // offered but not made: no video, and the hand-over does not wait
  auto run = std::make_shared<VideoRun>();

  player->setPosition({static_cast<float>(display_.cx), static_cast<float>(display_.cy)});
  player->setAnchorPoint({0.5f, 0.5f});
  player->setContentSize({static_cast<float>(display_.width), static_cast<float>(display_.height)});
  std::weak_ptr<UpdateScene> weak = self();
  player->setStateListener([weak, run](platform::VideoPlayer& p, int state) {
    if (auto scene = weak.lock()) scene->onVideoState(p, state, *run);
  });
  player->setKeepAspectRatioEnabled(false);
  player->setFullScreenEnabled(true);
  player->setFileName(kVideoFile);
  player->play();
  addChild(player);
  videoPlayer = player;

  // The watchdog restarts playback until the video is seen playing; no limit on the attempts.
  std::weak_ptr<platform::VideoPlayer> weakPlayer = player;
  auto check = guarded([weakPlayer, run](UpdateScene& s) {
    if (auto p = weakPlayer.lock()) s.checkVideo(*p, *run);
  });
  player->runAction(engine::Action::repeatForever(engine::Action::sequence(
      {engine::Action::wait(1.0 / 30), engine::Action::call(std::move(check)), engine::Action::wait(1)})));
}

void UpdateScene::checkVideo(platform::VideoPlayer& player, VideoRun& run) {
  if (videoPlayer && !run.started) {
    player.setFileName(kVideoFile);
    player.play();
    return;
  }
  player.stopAllActions();
  // Stopping the watchdog also stopped the pending removal of an ended player; without it the
  // player would stay over the loading screen.
  if (run.removeAt >= 0 && player.parent()) scheduleRemoval(player, run.removeAt);
  if (!run.started) {
    videoPlayer.reset();
    callAndClear(onVideoEnd);
  }
}

void UpdateScene::onVideoState(platform::VideoPlayer& player, int state, VideoRun& run) {
  auto report = [this](const char* event) {
    if (hooks_.sendReport) hooks_.sendReport(event, 2);
  };
  const auto target = services_.native.targetPlatform();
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
  endVideo(player, run);
}

void UpdateScene::endVideo(platform::VideoPlayer& player, VideoRun& run) {
  run.removeAt = services_.loop.now() + 0.1;
  scheduleRemoval(player, run.removeAt);
  videoPlayer.reset();
  callAndClear(onVideoEnd);
}

void UpdateScene::scheduleRemoval(platform::VideoPlayer& player, double at) {
  std::weak_ptr<engine::Node> weakPlayer = player.weak_from_this();
  double wait = std::max(0.0, at - services_.loop.now());
  player.runAction(engine::Action::sequence({engine::Action::wait(wait), engine::Action::call([weakPlayer] {
                                               if (auto p = weakPlayer.lock()) p->removeFromParent();
                                             })}));
}

}  // namespace launch
