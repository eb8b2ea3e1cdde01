#pragma once
// `--screenshot T:FILE`: the frame drawn T seconds after start, written as a PNG of the frame
// size. Drawn off screen, so it needs no display. Main thread only.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "launcher/engine/director.h"
#include "launcher/platform/media/scene_renderer.h"

namespace launcher::media {

struct ScreenshotRequest {
  double seconds = 0;
  std::string file;
};

// Parses "T:FILE" (T in seconds, fractions allowed). nullopt for anything else.
std::optional<ScreenshotRequest> parseScreenshot(const std::string& text);

class Screenshots {
 public:
  using LogLine = std::function<void(const std::string&)>;
  // What the host draws over the scene (an open dialog), in frame pixels.
  using Overlay = std::function<void(SceneRenderer&, int width, int height)>;

  Screenshots(engine::Director& director, Fonts& fonts, std::vector<ScreenshotRequest> requests, LogLine log);
  // Schedules every request at `start` + T on the director's loop.
  void schedule(double start);
  void setOverlay(Overlay overlay) { overlay_ = std::move(overlay); }
  // Takes the requests whose time has not come yet, with the scene as it stands (the launch ended
  // first); each says so in the log.
  void finish(double now);

 private:
  void take(size_t index);

  engine::Director& director_;
  Fonts& fonts_;
  std::vector<ScreenshotRequest> requests_;
  std::vector<bool> taken_;
  std::vector<engine::TimerId> timers_;
  LogLine log_;
  Overlay overlay_;
  double start_ = 0;
  std::unique_ptr<OffscreenCanvas> canvas_;
};

}  // namespace launcher::media
