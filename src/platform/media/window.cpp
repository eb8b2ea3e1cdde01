/*
 * Shows the running scene in an SDL window and turns mouse, finger and key events into touches or
 * dialog answers. run alternates between due timers, drawing and waiting for events; dirty_ asks
 * for a frame, and redrawAll_ makes that frame cover the whole window instead of the changed
 * areas. Dialogs wait in a queue whose front is painted over the scene and takes the input while
 * it is open. A constructor step that fails leaves its message in error_.
 */
#include "launcher/platform/media/window.h"

#include <algorithm>
#include <cmath>

namespace launcher::media {

Window::Window(engine::Director& director, Fonts& fonts, Options options, LogLine log)
    : director_(director), fonts_(fonts), options_(std::move(options)), log_(std::move(log)) {
  if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
    error_ = std::string("no display: ") + SDL_GetError();
    return;
  }
  videoStarted_ = true;
  // SDL falls back to drivers that show nothing; a window nobody can see is no window.
  const std::string driver = SDL_GetCurrentVideoDriver() ? SDL_GetCurrentVideoDriver() : "";
  // A driver named through SDL_VIDEODRIVER is accepted even when it shows nothing.
  if ((driver == "offscreen" || driver == "dummy") && !SDL_getenv("SDL_VIDEODRIVER")) {
    error_ = "no display (SDL found only its " + driver + " driver)";
    return;
  }
  double scale = options_.scale;
  if (scale <= 0) {
    // Starts as the frame's own size, so a query that fails and leaves it alone gives a scale of
    // 0.9.
    SDL_Rect usable{0, 0, options_.frameWidth, options_.frameHeight};
    SDL_GetDisplayUsableBounds(0, &usable);
    // Shrinks to 90% of the usable area but does not enlarge: a 960x640 frame on 1280x600 gives
    // min(1, 1.2, 0.84375), a window of 810x540.
    scale = std::min({1.0, 0.9 * usable.w / options_.frameWidth, 0.9 * usable.h / options_.frameHeight});
  }
  width_ = std::max(1, static_cast<int>(std::lround(options_.frameWidth * scale)));
  height_ = std::max(1, static_cast<int>(std::lround(options_.frameHeight * scale)));
  // A touch is delivered once, as a touch: the mouse events SDL would make of it are ignored below.
  SDL_SetHint(SDL_HINT_MOUSE_TOUCH_EVENTS, "0");
  window_ = SDL_CreateWindow(options_.title.c_str(), SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, width_, height_,
                             SDL_WINDOW_SHOWN);
  if (!window_) {
    error_ = std::string("cannot open a window: ") + SDL_GetError();
    return;
  }
  if (!makeRenderer()) return;
  wakeEvent_ = SDL_RegisterEvents(1);
}

// Draws into the window's surface, which keeps what was drawn, so a frame redraws only what changed.
bool Window::makeRenderer() {
  // Runs again after a size change, because SDL's earlier window surface is invalid by then. The
  // scene renderer was built on renderer_, so it goes first.
  scene_.reset();
  if (renderer_) SDL_DestroyRenderer(renderer_);
  renderer_ = nullptr;
  // The plain X11 (or Wayland) framebuffer: one backed by an OpenGL renderer would redraw the whole
  // window for every changed part.
  SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
  SDL_Surface* surface = SDL_GetWindowSurface(window_);
  if (surface) renderer_ = SDL_CreateSoftwareRenderer(surface);
  if (!renderer_) {
    error_ = std::string("cannot draw in the window: ") + SDL_GetError();
    return false;
  }
  // The surface may differ from the size asked for; layout and touch mapping must follow the real
  // one.
  width_ = surface->w;
  height_ = surface->h;
  scene_ = std::make_unique<SceneRenderer>(renderer_, director_, fonts_);
  redrawAll_ = true;
  // The new surface holds nothing drawn earlier, so there is no old layout to compare with.
  shown_.clear();
  return true;
}

Window::~Window() {
  // Takes things down in the reverse order of their making; the checks cover a constructor that
  // returned early.
  scene_.reset();
  if (renderer_) SDL_DestroyRenderer(renderer_);
  if (window_) SDL_DestroyWindow(window_);
  if (videoStarted_) SDL_QuitSubSystem(SDL_INIT_VIDEO);
}

void Window::run(engine::EventLoop& loop, const std::function<void()>& onClose) {
  if (!ok()) return;
  const Uint32 wake = wakeEvent_;
  // The pushed event ends SDL_WaitEventTimeout, so the loop looks at its timers again. SDL allows
  // the push from another thread.
  loop.setWakeHook([wake] {
    SDL_Event e{};
    e.type = wake;
    SDL_PushEvent(&e);
  });
  double nextFrame = loop.now();
  while (!loop.stopped()) {
    if (loop.runDue() > 0) dirty_ = true;
    if (loop.stopped()) break;
    const double interval = director_.animationInterval() > 0 ? director_.animationInterval() : 1.0 / 60;
    const double now = loop.now();
    if (dirty_ && now >= nextFrame) {
      draw();
      dirty_ = false;
      // Frames sit on multiples of the interval, so a late one is skipped rather than made up:
      // with 0.05 s, a frame at 1.23 sets the next to 1.25.
      nextFrame = (std::floor(now / interval) + 1) * interval;
    }
    // Sleep until the next timer, or the next frame when something is waiting to be shown.
    double until = loop.nextDeadline();
    if (dirty_) until = std::min(until, nextFrame);
    // An overdue deadline becomes 0, and the one-hour cap keeps a distant one within an int of
    // milliseconds.
    const double wait = std::clamp(until - loop.now(), 0.0, 3600.0);
    SDL_Event e;
    // Rounded up, since 0.4 ms cut to 0 would make the loop spin until the timer is due.
    if (SDL_WaitEventTimeout(&e, static_cast<int>(std::ceil(wait * 1000)))) {
      // Waiting events are handled together, so a burst of moves costs one frame.
      handle(e, onClose);
      while (!loop.stopped() && SDL_PollEvent(&e)) handle(e, onClose);
    }
  }
  loop.setWakeHook(nullptr);
  closeDialogs();
}

void Window::handle(const SDL_Event& e, const std::function<void()>& onClose) {
  using Phase = engine::EventDispatcher::Phase;
  switch (e.type) {
    case SDL_QUIT:
      // A close can arrive both as a window event and as SDL_QUIT; closed_ lets onClose run once.
      if (!closed_) {
        closed_ = true;
        if (onClose) onClose();
      }
      return;
    case SDL_WINDOWEVENT:
      if (e.window.event == SDL_WINDOWEVENT_CLOSE) {
        SDL_Event quit{};
        quit.type = SDL_QUIT;
        handle(quit, onClose);
      }
      if (e.window.event == SDL_WINDOWEVENT_SIZE_CHANGED) makeRenderer();
      dirty_ = redrawAll_ = true;  // exposed, resized or moved: draw it all again
      return;
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP:
      if (e.button.which == SDL_TOUCH_MOUSEID || e.button.button != SDL_BUTTON_LEFT) return;
      if (!dialogs_.empty()) {
        dialogPointer(e.type == SDL_MOUSEBUTTONDOWN, static_cast<float>(e.button.x), static_cast<float>(e.button.y));
        return;
      }
      mouseDown_ = e.type == SDL_MOUSEBUTTONDOWN;
      // The mouse is touch 0.
      pointer(mouseDown_ ? Phase::Began : Phase::Ended, 0, static_cast<float>(e.button.x), static_cast<float>(e.button.y));
      return;
    case SDL_MOUSEMOTION:
      if (e.motion.which == SDL_TOUCH_MOUSEID || !mouseDown_ || !dialogs_.empty()) return;
      pointer(Phase::Moved, 0, static_cast<float>(e.motion.x), static_cast<float>(e.motion.y));
      return;
    case SDL_FINGERDOWN:
    case SDL_FINGERUP:
    case SDL_FINGERMOTION: {
      // SDL gives finger positions as fractions of the window: 0.25 across 800 pixels is 200.
      const float x = e.tfinger.x * static_cast<float>(width_), y = e.tfinger.y * static_cast<float>(height_);
      if (!dialogs_.empty()) {
        if (e.type != SDL_FINGERMOTION) dialogPointer(e.type == SDL_FINGERDOWN, x, y);
        return;
      }
      const Phase phase = e.type == SDL_FINGERDOWN ? Phase::Began : e.type == SDL_FINGERUP ? Phase::Ended : Phase::Moved;
      // Finger id 0 becomes touch 1, apart from the mouse's 0.
      pointer(phase, static_cast<int>(e.tfinger.fingerId & 0x7fffffff) + 1, x, y);
      return;
    }
    case SDL_KEYDOWN:
      if (!dialogs_.empty()) dialogKey(e.key.keysym.sym);
      return;
    default:
      return;  // the wake-up event only ends the wait
  }
}

engine::Vec2 Window::toDesign(float x, float y) const {
  return engine::designPointAt(director_, width_, height_, x, y);
}

void Window::pointer(engine::EventDispatcher::Phase phase, int id, float x, float y) {
  director_.dispatcher().dispatch(phase, {engine::Touch{id, toDesign(x, y)}});
  dirty_ = true;
}

void Window::dialogPointer(bool down, float x, float y) {
  // Needs an open dialog, which handle checks. A press notes the button and a release on that same
  // button answers; sliding off it cancels. Button numbers start at 1, and 0 means none was hit.
  AlertDialog& d = *dialogs_.front();
  const int hit = d.buttonAt(x, y, width_, height_);
  dirty_ = redrawAll_ = true;
  if (down) {
    d.pressed_ = hit;
    return;
  }
  const bool same = hit != 0 && hit == d.pressed_;
  d.pressed_ = 0;
  if (same) {
    // Taken off the queue before answering, so the callback can call showDialog without disturbing
    // this dialog.
    auto done = std::move(dialogs_.front());
    dialogs_.pop_front();
    done->answer(hit);
  }
}

void Window::dialogKey(SDL_Keycode key) {
  int n = 0;
  if (key >= SDLK_1 && key <= SDLK_3) n = static_cast<int>(key - SDLK_1) + 1;
  if (key >= SDLK_KP_1 && key <= SDLK_KP_3) n = static_cast<int>(key - SDLK_KP_1) + 1;
  // With two buttons, the key 3 is ignored and the dialog stays open.
  if (n == 0 || n > dialogs_.front()->buttonCount()) return;
  auto done = std::move(dialogs_.front());
  dialogs_.pop_front();
  dirty_ = redrawAll_ = true;
  done->answer(n);
}

void Window::showDialog(const std::string& title, const std::string& message, const std::vector<std::string>& buttons,
                        std::function<void(int)> answered) {
  // Joins the end of the queue and shows once the dialogs before it are answered.
  dialogs_.push_back(std::make_unique<AlertDialog>(title, message, buttons, std::move(answered)));
  dirty_ = redrawAll_ = true;
}

void Window::paintOverlay(SceneRenderer& renderer, int width, int height) {
  if (!dialogs_.empty()) dialogs_.front()->paint(renderer, width, height);
}

void Window::draw() {
  const engine::Node* root = director_.runningScene().get();
  std::vector<SceneRenderer::Item> now = scene_->layout(root, width_, height_);
  // shown_ describes the scene without dialogs, so a dialog change has to set redrawAll_ to reach
  // the screen.
  const std::vector<SDL_Rect> areas =
      redrawAll_ ? std::vector<SDL_Rect>{{0, 0, width_, height_}} : changedAreas(shown_, now, width_, height_);
  shown_ = std::move(now);
  redrawAll_ = false;
  if (areas.empty()) return;
  for (const SDL_Rect& r : areas) {
    // The scene is drawn once per area, and the clip leaves the pixels outside that area as they
    // were.
    SDL_RenderSetClipRect(renderer_, &r);
    scene_->draw(root, width_, height_);
    paintOverlay(*scene_, width_, height_);
  }
  SDL_RenderSetClipRect(renderer_, nullptr);
  // SDL may hold drawing commands back; they must reach the surface before it is copied to the
  // window.
  SDL_RenderFlush(renderer_);
  SDL_UpdateWindowSurfaceRects(window_, areas.data(), static_cast<int>(areas.size()));
}

void Window::closeDialogs() {
  // Moved aside first, so an answer that opens a dialog does not change the list being walked. The
  // 0 tells the callback that no button was chosen.
  auto open = std::move(dialogs_);
  dialogs_.clear();
  for (auto& d : open) d->answer(0);
}

}  // namespace launcher::media
