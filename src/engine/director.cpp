/*
 * Measures pictures through the injected reader and moves the program from one scene to the next.
 * A scene request only stores the scene in next_ and arms one timer on the event loop. When that
 * fires, the old scene is exited and cleaned up before the new one enters, and the observer is
 * told last. Purging drops a pending switch along with the running scene.
 */
#include "launcher/engine/director.h"

#include <algorithm>
#include <cmath>

#include "launcher/engine/image_info.h"

namespace launcher::engine {

Director::Director(EventLoop& loop) : loop_(loop), frames_(*this) {}

std::optional<std::string> Director::readResource(const std::string& name) const {
  if (!reader_) return std::nullopt;
  return reader_(name);
}

void Director::setDesignResolutionSize(float w, float h, ResolutionPolicy policy) {
  design_ = {w, h};
  policy_ = policy;
}

std::optional<Size> Director::imageSize(const std::string& file) {
  auto bytes = readResource(file);
  if (!bytes) return std::nullopt;
  auto size = readImageSize(*bytes);
  if (size && std::find(textures_.begin(), textures_.end(), file) == textures_.end()) textures_.push_back(file);
  return size;
}

std::string Director::pictureProblem(const std::string& file) const {
  auto bytes = readResource(file);
  if (!bytes) return "missing";
  PictureCheck check = PictureCheck::Ok;
  readImageSize(*bytes, &check);
  switch (check) {
    case PictureCheck::Ok:
      return "";
    case PictureCheck::TooLarge:
      return "too_large";
    case PictureCheck::Unreadable:
      break;
  }
  return "unreadable";
}

std::shared_ptr<Sprite> Director::makeSprite(const std::string& file) {
  auto size = imageSize(file);
  if (!size) {
    // Repeats are kept, and a file that exists but cannot be measured lands here too.
    missing_.push_back(file);
    return std::make_shared<Sprite>(*this, file, Size{0, 0});
  }
  return std::make_shared<Sprite>(*this, file, *size);
}

void Director::runWithScene(std::shared_ptr<Scene> scene) {
  next_ = std::move(scene);
  scheduleSwitch();
}

void Director::replaceScene(std::shared_ptr<Scene> scene) {
  next_ = std::move(scene);
  scheduleSwitch();
}

void Director::scheduleSwitch() {
  // One armed timer serves later requests as well: the last scene stored before it fires wins.
  if (switchTimer_) return;
  // The next frame boundary after now, frames counted from the clock's origin.
  double now = loop_.now();
  double frame = interval_ > 0 ? interval_ : 1.0 / 60;
  // With a 0.25 s interval, 0.6 gives (2 + 1) * 0.25 = 0.75; 0.5, exactly on a boundary, also
  // gives 0.75.
  double boundary = (std::floor(now / frame) + 1) * frame;
  switchTimer_ = loop_.scheduleAt(boundary, [this] {
    // Cleared first so that a scene callback asking for another switch can arm a new timer.
    switchTimer_ = 0;
    applySwitch();
  });
}

void Director::applySwitch() {
  if (!next_) return;
  auto incoming = std::move(next_);
  next_.reset();
  if (running_ == incoming) return;
  if (running_) {
    auto outgoing = running_;
    outgoing->onExitTransitionDidStart();
    outgoing->onExit();
    outgoing->cleanup();
  }
  running_ = incoming;
  running_->onEnter();
  running_->onEnterTransitionDidFinish();
  if (sceneObserver_) sceneObserver_(*running_);
}

void Director::stopMainLoop() { loop_.stop(); }

void Director::purge() {
  if (switchTimer_) loop_.cancel(switchTimer_);
  switchTimer_ = 0;
  next_.reset();
  if (running_) {
    auto outgoing = std::move(running_);
    // Emptied before the callbacks, so runningScene() is null while they run, unlike in
    // applySwitch().
    running_.reset();
    outgoing->onExitTransitionDidStart();
    outgoing->onExit();
    outgoing->cleanup();
  }
  dispatcher_.removeAllListeners();
}

}  // namespace launcher::engine
