/*
 * Players log requests and pass hand-made states to their listener; the service shares ownership
 * of each player, so a test can inspect one its caller has released.
 */
#include "launcher/platform/fake/fake_video.h"

namespace launcher::platform {

void FakeVideoPlayer::setFileName(const std::string& file) {
  file_ = file;
  calls.push_back("file:" + file);
}

void FakeVideoPlayer::play() {
  ++plays;
  calls.push_back("play");
}

bool FakeVideoPlayer::deliver(int state) {
  if (!listener_) return false;
  auto listener = listener_;  // the listener may replace itself
  listener(*this, state);
  return true;
}

std::shared_ptr<VideoPlayer> FakeVideoService::create(engine::Director& director) {
  // A null result adds nothing to players, so latest() still gives the previous player.
  if (!offered || createGivesNull) return nullptr;
  auto player = std::make_shared<FakeVideoPlayer>(director);
  players.push_back(player);
  return player;
}

}  // namespace launcher::platform
