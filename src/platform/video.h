#pragma once
// Full-screen video playback. Desktop hosts have none (create() gives nullptr); tests use a fake.
// Main thread only; state notifications arrive on the main thread.

#include <functional>
#include <memory>
#include <string>

namespace platform {

class VideoPlayer {
 public:
  virtual ~VideoPlayer() = default;
};

class VideoService {
 public:
  virtual ~VideoService() = default;
  // nullptr when the platform has no video player.
  virtual std::unique_ptr<VideoPlayer> create() = 0;
};

}  // namespace platform
