#pragma once
// The director: frame size, design resolution, frame interval and the running scene. Scene
// switches take effect at the next frame boundary, never inside the caller's step.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "launcher/engine/event_loop.h"
#include "launcher/engine/node.h"
#include "launcher/engine/sprite_frames.h"
#include "launcher/engine/touch.h"

namespace launcher::engine {

enum class ResolutionPolicy { ExactFit, NoBorder, ShowAll, FixedHeight, FixedWidth };

class Director {
 public:
  // Reads a packaged or downloaded file by relative name; nullopt when it is missing.
  using ResourceReader = std::function<std::optional<std::string>(const std::string& name)>;

  explicit Director(EventLoop& loop);
  Director(const Director&) = delete;
  Director& operator=(const Director&) = delete;

  EventLoop& loop() const { return loop_; }
  EventDispatcher& dispatcher() { return dispatcher_; }
  SpriteFrameCache& spriteFrames() { return frames_; }

  void setResourceReader(ResourceReader r) { reader_ = std::move(r); }
  std::optional<std::string> readResource(const std::string& name) const;

  void setFrameSize(Size s) { frameSize_ = s; }
  Size frameSize() const { return frameSize_; }
  void setAnimationInterval(double seconds) { interval_ = seconds; }
  double animationInterval() const { return interval_; }
  void setDisplayStats(bool on) { displayStats_ = on; }
  bool displayStats() const { return displayStats_; }
  void setDesignResolutionSize(float w, float h, ResolutionPolicy policy);
  Size designResolutionSize() const { return design_; }
  ResolutionPolicy resolutionPolicy() const { return policy_; }
  // The visible size in design units.
  Size winSize() const { return design_; }

  // Pictures. A missing file gives a sprite of size 0 and is remembered in missingFiles().
  std::shared_ptr<Sprite> makeSprite(const std::string& file);
  std::optional<Size> imageSize(const std::string& file);
  // Why imageSize(file) gives nothing: "missing" (no such file), "unreadable" (not a picture it
  // reads), "too_large" (over the decoding limits of image_info.h); "" when it gives a size.
  std::string pictureProblem(const std::string& file) const;
  const std::vector<std::string>& cachedTextures() const { return textures_; }
  const std::vector<std::string>& missingFiles() const { return missing_; }

  // Scene switching; both apply at the next frame boundary.
  void runWithScene(std::shared_ptr<Scene> scene);
  void replaceScene(std::shared_ptr<Scene> scene);
  std::shared_ptr<Scene> runningScene() const { return running_; }
  // Called after each scene switch (the desktop host dumps and mirrors the scene).
  void setSceneObserver(std::function<void(Scene&)> o) { sceneObserver_ = std::move(o); }

  // Ends the main loop; the engine object stays usable for inspection.
  void stopMainLoop();
  // Leaves the running scene (exit, cleanup) so no timed action survives a shutdown.
  void purge();

 private:
  void scheduleSwitch();
  void applySwitch();

  EventLoop& loop_;
  EventDispatcher dispatcher_;
  SpriteFrameCache frames_;
  ResourceReader reader_;
  Size frameSize_{1920, 1080};
  double interval_ = 1.0 / 60;
  bool displayStats_ = false;
  Size design_{960, 540};
  ResolutionPolicy policy_ = ResolutionPolicy::NoBorder;
  std::shared_ptr<Scene> running_, next_;
  TimerId switchTimer_ = 0;
  std::function<void(Scene&)> sceneObserver_;
  std::vector<std::string> textures_, missing_;
};

}  // namespace launcher::engine
