#pragma once
// The desktop host's window: shows the running scene at the director's frame interval, turns
// mouse presses and SDL touches into the engine's touch events at the matching design-space
// point, and shows alerts as modal dialogs. It runs the main loop itself, idling in SDL's event
// queue until the next timer, frame or post, and redraws (in software, into the window's own
// surface) only the parts of a frame that changed, so an idle window costs next to nothing and
// the spinning loading animation little.
// Main thread only.

#include <SDL2/SDL.h>

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "launcher/engine/director.h"
#include "launcher/engine/event_loop.h"
#include "launcher/platform/media/alert_dialog.h"
#include "launcher/platform/media/fonts.h"
#include "launcher/platform/media/scene_renderer.h"

namespace launcher::media {

class Window {
 public:
  using LogLine = std::function<void(const std::string&)>;
  struct Options {
    int frameWidth = 1920, frameHeight = 1080;
    double scale = 0;  // window pixels per frame pixel; 0 fits the frame on the desktop
    std::string title = "launcher";
  };

  // Opens the window; ok() is false (and error() says why) when there is no display.
  Window(engine::Director& director, Fonts& fonts, Options options, LogLine log);
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  bool ok() const { return window_ != nullptr && renderer_ != nullptr; }
  const std::string& error() const { return error_; }

  // Runs `loop` until it stops. Closing the window calls `onClose` (which is to stop the loop),
  // then answers every open dialog with 0.
  void run(engine::EventLoop& loop, const std::function<void()>& onClose);

  // Queues a dialog; the first one queued is shown and takes the clicks and number keys.
  void showDialog(const std::string& title, const std::string& message, const std::vector<std::string>& buttons,
                  std::function<void(int answer)> answered);
  // Paints the dialog on screen, if any, over what `renderer` drew (screenshots use it too).
  void paintOverlay(SceneRenderer& renderer, int width, int height);

 private:
  void handle(const SDL_Event& e, const std::function<void()>& onClose);
  void pointer(engine::EventDispatcher::Phase phase, int id, float x, float y);
  void dialogPointer(bool down, float x, float y);
  void dialogKey(SDL_Keycode key);
  void draw();
  bool makeRenderer();
  void closeDialogs();
  // Window pixels to design space.
  engine::Vec2 toDesign(float x, float y) const;

  engine::Director& director_;
  Fonts& fonts_;
  Options options_;
  LogLine log_;
  std::string error_;
  bool videoStarted_ = false;
  SDL_Window* window_ = nullptr;
  SDL_Renderer* renderer_ = nullptr;
  std::unique_ptr<SceneRenderer> scene_;
  std::deque<std::unique_ptr<AlertDialog>> dialogs_;
  Uint32 wakeEvent_ = 0;
  bool dirty_ = true;
  bool redrawAll_ = true;  // exposed, resized, or a dialog changed
  std::vector<SceneRenderer::Item> shown_;
  bool mouseDown_ = false;
  bool closed_ = false;
  int width_ = 0, height_ = 0;
};

}  // namespace launcher::media
