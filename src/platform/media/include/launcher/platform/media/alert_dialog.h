#pragma once
// An alert drawn in the window: a dimmed screen, a box with the title, the message and one to
// three buttons in a row. The layout is fixed fractions of the output, so a click lands on the
// same button whatever the texts. Main thread only.

#include <SDL2/SDL.h>

#include <functional>
#include <string>
#include <vector>

#include "launcher/platform/media/scene_renderer.h"

namespace launcher::media {

class AlertDialog {
 public:
  AlertDialog(std::string title, std::string message, std::vector<std::string> buttons,
              std::function<void(int answer)> answered);

  // The box and the buttons in an output of `width` by `height` pixels.
  static SDL_FRect boxRect(int width, int height);
  static SDL_FRect buttonRect(int index, int count, int width, int height);  // index from 0

  void paint(SceneRenderer& renderer, int width, int height);
  // The 1-based button under (x, y), or 0.
  int buttonAt(float x, float y, int width, int height) const;
  int buttonCount() const { return static_cast<int>(buttons_.size()); }
  // Calls the answer callback once; later calls do nothing. 0 means no answer.
  void answer(int button);
  bool answered() const { return done_; }

 private:
  std::vector<std::string> wrap(SceneRenderer& renderer, const std::string& text, int pixels, float width) const;

  std::string title_, message_;
  std::vector<std::string> buttons_;
  std::function<void(int)> answered_;
  bool done_ = false;
  int pressed_ = 0;  // the button under a mouse press not yet released
  friend class Window;
};

}  // namespace launcher::media
