#pragma once
// A video service for tests: players record what they were asked, and a test delivers state
// notifications through deliver().

#include <memory>
#include <string>
#include <vector>

#include "launcher/platform/video.h"

namespace launcher::platform {

class FakeVideoPlayer final : public VideoPlayer {
 public:
  explicit FakeVideoPlayer(engine::Director& d) : VideoPlayer(d) {}

  void setFileName(const std::string& file) override;
  const std::string& fileName() const override { return file_; }
  void play() override;
  void stop() override { ++stops; }
  void setKeepAspectRatioEnabled(bool on) override { keepAspectRatio = on; }
  void setFullScreenEnabled(bool on) override { fullScreen = on; }
  void setStateListener(StateListener listener) override { listener_ = std::move(listener); }

  // Calls the state listener as the platform would. False when no listener is set.
  bool deliver(int state);

  // What was asked, in order: "file:<name>" and "play".
  std::vector<std::string> calls;
  int plays = 0;
  int stops = 0;
  bool keepAspectRatio = true;
  bool fullScreen = false;

 private:
  std::string file_;
  StateListener listener_;
};

class FakeVideoService final : public VideoService {
 public:
  bool offered = true;        // what available() says
  bool createGivesNull = false;  // a platform that offers video but then makes no player

  bool available() const override { return offered; }
  std::shared_ptr<VideoPlayer> create(engine::Director& director) override;

  // Every player made, oldest first; the latest is the one on screen.
  std::vector<std::shared_ptr<FakeVideoPlayer>> players;
  FakeVideoPlayer* latest() const { return players.empty() ? nullptr : players.back().get(); }
};

}  // namespace launcher::platform
