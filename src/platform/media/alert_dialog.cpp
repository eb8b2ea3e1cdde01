/*
 * Lays out, draws and hit-tests a message box, and hands one answer to a callback. Drawing and
 * hit-testing both get their rectangles from buttonRect, so they agree as long as they are given
 * the same output size. No layout is stored: each paint wraps the message anew with the renderer's
 * text measure. Buttons are counted from 1 everywhere but in buttonRect, which counts from 0.
 */
#include "launcher/platform/media/alert_dialog.h"

#include <algorithm>

namespace launcher::media {

namespace {

// Bytes of the UTF-8 character that starts at `s[i]`.
size_t charLength(const std::string& s, size_t i) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  // The high bits of the first byte give the length: 0xE4 >> 4 is 14, so three bytes. A stray
  // continuation byte counts as one, which keeps wrap moving forward.
  size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
  return std::min(n, s.size() - i);
}

}  // namespace

AlertDialog::AlertDialog(std::string title, std::string message, std::vector<std::string> buttons,
                         std::function<void(int)> answered)
    : title_(std::move(title)), message_(std::move(message)), buttons_(std::move(buttons)),
      answered_(std::move(answered)) {
  if (buttons_.size() > 3) buttons_.resize(3);
}

SDL_FRect AlertDialog::boxRect(int width, int height) {
  const float w = static_cast<float>(width) * 0.6f, h = static_cast<float>(height) * 0.5f;
  return {(static_cast<float>(width) - w) / 2, (static_cast<float>(height) - h) / 2, w, h};
}

SDL_FRect AlertDialog::buttonRect(int index, int count, int width, int height) {
  const SDL_FRect box = boxRect(width, height);
  // A count of 0 would divide by zero. Each button takes the middle 80% of its slot: in a box 600
  // wide with three buttons, slots are 200 and buttons 160, with 20 free on either side.
  const float slot = box.w / static_cast<float>(std::max(count, 1));
  const float bw = slot * 0.8f, bh = box.h * 0.2f;
  return {box.x + slot * static_cast<float>(index) + (slot - bw) / 2, box.y + box.h * 0.72f, bw, bh};
}

int AlertDialog::buttonAt(float x, float y, int width, int height) const {
  for (int i = 0; i < buttonCount(); ++i) {
    const SDL_FRect r = buttonRect(i, buttonCount(), width, height);
    if (x >= r.x && x < r.x + r.w && y >= r.y && y < r.y + r.h) return i + 1;
  }
  return 0;
}

void AlertDialog::answer(int button) {
  if (done_) return;
  // Set before the callback runs, so a callback that answers again returns at once.
  done_ = true;
  if (answered_) answered_(button);
}

// Breaks at spaces where there are some and anywhere between characters otherwise, as
// Chinese text is written.
std::vector<std::string> AlertDialog::wrap(SceneRenderer& r, const std::string& text, int pixels, float width) const {
  std::vector<std::string> lines;
  std::string line;
  for (size_t i = 0; i < text.size();) {
    const size_t n = charLength(text, i);
    const std::string ch = text.substr(i, n);
    i += n;
    if (ch == "\n") {
      lines.push_back(line);
      line.clear();
      continue;
    }
    // A character wider than the whole width still goes on an empty line, so no empty lines are
    // pushed for it.
    if (!line.empty() && static_cast<float>(r.textSize(line + ch, pixels).x) > width) {
      lines.push_back(line);
      line = ch == " " ? "" : ch;
      continue;
    }
    line += ch;
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}

void AlertDialog::paint(SceneRenderer& r, int width, int height) {
  // Sizes are given for an output 540 high; at 1080 the unit is 2 and the title 52 pixels.
  const float unit = static_cast<float>(height) / 540.0f;
  r.fillRect({0, 0, static_cast<float>(width), static_cast<float>(height)}, {0, 0, 0, 150});
  const SDL_FRect box = boxRect(width, height);
  r.fillRect({box.x - 3 * unit, box.y - 3 * unit, box.w + 6 * unit, box.h + 6 * unit}, {224, 180, 92, 255});
  r.fillRect(box, {36, 30, 44, 255});

  const int titlePx = static_cast<int>(26 * unit), textPx = static_cast<int>(20 * unit);
  const SDL_Point titleSize = r.textSize(title_, titlePx);
  r.drawText(title_, titlePx, box.x + (box.w - static_cast<float>(titleSize.x)) / 2, box.y + 14 * unit,
             {255, 236, 180, 255});
  float y = box.y + 14 * unit + static_cast<float>(titlePx) * 1.6f;
  const float bottom = box.y + box.h * 0.70f;
  for (const auto& line : wrap(r, message_, textPx, box.w - 40 * unit)) {
    // Lines that would run into the buttons, which start at 0.72 of the box height, are left out.
    if (y + static_cast<float>(textPx) * 1.3f > bottom) break;
    r.drawText(line, textPx, box.x + 20 * unit, y, {255, 255, 255, 255});
    y += static_cast<float>(textPx) * 1.35f;
  }
  for (int i = 0; i < buttonCount(); ++i) {
    const SDL_FRect b = buttonRect(i, buttonCount(), width, height);
    const bool down = pressed_ == i + 1;
    r.fillRect(b, down ? SDL_Color{150, 110, 50, 255} : SDL_Color{190, 140, 60, 255});
    const std::string label = std::to_string(i + 1) + ". " + buttons_[static_cast<size_t>(i)];
    const SDL_Point size = r.textSize(label, textPx);
    r.drawText(label, textPx, b.x + (b.w - static_cast<float>(size.x)) / 2, b.y + (b.h - static_cast<float>(size.y)) / 2,
               {255, 255, 255, 255});
  }
}

}  // namespace launcher::media
