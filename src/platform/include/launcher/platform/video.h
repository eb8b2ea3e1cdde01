#pragma once
// Full-screen video playback. The player is a node of the scene graph: it is positioned, sized and
// added to a scene like any other node and shown over the app while it is on a running scene.
// Desktop hosts have none (available() is false, create() gives nullptr); tests use a fake.
// Main thread only; state notifications arrive on the main thread, between other work.

#include <functional>
#include <memory>
#include <string>

#include "launcher/engine/node.h"

namespace launcher::platform {

// State codes a player notifies. Platforms may send other codes; listeners must accept them.
enum VideoState : int { kVideoPlaying = 0, kVideoPaused = 1, kVideoStopped = 2, kVideoCompleted = 3 };

class VideoPlayer : public engine::Node {
 public:
  // Receives the player and the state code.
  using StateListener = std::function<void(VideoPlayer& player, int state)>;

  explicit VideoPlayer(engine::Director& d) : engine::Node(d) {}
  std::string kind() const override { return "video_player"; }

  // The file to play, looked up through the file search list. Takes effect at the next play().
  virtual void setFileName(const std::string& file) = 0;
  virtual const std::string& fileName() const = 0;
  // Starts (or restarts) playback of the file set last; state changes arrive later.
  virtual void play() = 0;
  // Stops playback; a platform may notify kVideoStopped afterwards.
  virtual void stop() = 0;
  // Off: the picture is stretched to the player's content size.
  virtual void setKeepAspectRatioEnabled(bool on) = 0;
  // On: the player covers the whole screen whatever its content size.
  virtual void setFullScreenEnabled(bool on) = 0;
  // Replaces the state listener; an empty one silences the player.
  virtual void setStateListener(StateListener listener) = 0;
};

class VideoService {
 public:
  virtual ~VideoService() = default;
  // Whether this platform can play video at all; decided before any player is made.
  virtual bool available() const = 0;
  // A new, stopped player; nullptr when the platform has no video player.
  virtual std::shared_ptr<VideoPlayer> create(engine::Director& director) = 0;
};

}  // namespace launcher::platform
