/*
 * Draws the running scene into PNG files at requested numbers of seconds after a start time.
 * schedule sets a loop timer for each request; finish cancels the timers that have not fired and
 * takes those pictures at once; both ways end in take. Requests, timers and taken flags share one
 * index, so schedule must run once before finish.
 */
#include "launcher/platform/media/screenshots.h"

#include <cmath>
#include <cstdlib>

#include "launcher/platform/desktop/desktop_files.h"

namespace launcher::media {

// Splits at the first colon, so later ones stay in the file name: "2.5:a:b.png" gives 2.5 and
// "a:b.png".
std::optional<ScreenshotRequest> parseScreenshot(const std::string& text) {
  const size_t colon = text.find(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) return std::nullopt;
  const std::string number = text.substr(0, colon);
  char* end = nullptr;
  const double seconds = std::strtod(number.c_str(), &end);
  // strtod stops at the first character it can't use and also reads "inf" and "nan", hence the
  // checks on the end and on finiteness.
  if (end != number.c_str() + number.size() || !std::isfinite(seconds) || seconds < 0) return std::nullopt;
  return ScreenshotRequest{seconds, text.substr(colon + 1)};
}

Screenshots::Screenshots(engine::Director& director, Fonts& fonts, std::vector<ScreenshotRequest> requests, LogLine log)
    : director_(director), fonts_(fonts), requests_(std::move(requests)), taken_(requests_.size(), false),
      log_(std::move(log)) {}

void Screenshots::schedule(double start) {
  start_ = start;
  for (size_t i = 0; i < requests_.size(); ++i)
    timers_.push_back(director_.loop().scheduleAt(start + requests_[i].seconds, [this, i] { take(i); }));
}

void Screenshots::finish(double now) {
  for (size_t i = 0; i < requests_.size(); ++i) {
    if (taken_[i]) continue;
    director_.loop().cancel(timers_[i]);
    if (log_) {
      char when[64];
      std::snprintf(when, sizeof when, "%.2f", now - start_);
      log_("screenshot " + requests_[i].file + ": the launch ended at " + when + " s, before its time; drew the last frame");
    }
    take(i);
  }
}

void Screenshots::take(size_t index) {
  // Set before drawing, so finish does not retry a picture that failed.
  taken_[index] = true;
  const engine::Size frame = director_.frameSize();
  const int w = static_cast<int>(std::lround(frame.width)), h = static_cast<int>(std::lround(frame.height));
  // Made for the first picture and kept, so later pictures use that size too.
  if (!canvas_) canvas_ = std::make_unique<OffscreenCanvas>(director_, fonts_, w, h);
  const std::string& file = requests_[index].file;
  auto picture = canvas_->ok() ? canvas_->render(director_.runningScene().get(), overlay_) : std::nullopt;
  std::string png = picture ? encodePng(*picture) : std::string();
  if (png.empty()) {
    if (log_) log_("screenshot " + file + ": the frame could not be drawn");
    return;
  }
  if (!platform::atomicReplace(file, png) && log_) log_("screenshot " + file + ": cannot write the file");
}

}  // namespace launcher::media
