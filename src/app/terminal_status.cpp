#include "app/terminal_status.h"

#include <cstdio>

namespace app {

namespace {
const platform::Value* field(const platform::Trace::Fields& fields, const char* name) {
  for (const auto& [k, v] : fields)
    if (k == name) return &v;
  return nullptr;
}

std::string bar(double fraction, int width) {
  int filled = static_cast<int>(fraction * width + 0.5);
  std::string s = "[";
  for (int i = 0; i < width; ++i) s += i < filled ? '#' : '.';
  return s + "]";
}
}  // namespace

void TerminalStatus::show(const std::string& line, bool inPlace) {
  if (terminal_ && inPlace) {
    std::fprintf(stdout, "\r\033[K%s", line.c_str());
    lineOpen_ = true;
  } else {
    if (lineOpen_) std::fputc('\n', stdout);
    lineOpen_ = false;
    std::fprintf(stdout, "%s\n", line.c_str());
  }
  std::fflush(stdout);
}

void TerminalStatus::finish() {
  if (lineOpen_) std::fputc('\n', stdout);
  lineOpen_ = false;
  std::fflush(stdout);
}

void TerminalStatus::record(const std::string& event, const Fields& fields) {
  next_.record(event, fields);
  if (event == "alert") {
    const auto* title = field(fields, "title");
    const auto* message = field(fields, "message");
    show("[" + (title ? title->toText() : "") + "] " + (message ? message->toText() : ""), false);
  } else if (event == "gamestart") {
    show("game client starting", false);
  }
}

void TerminalStatus::onProgress(const std::string& status, bool hasBar, double percent,
                                const std::string& percentText, const std::string& speedText, const std::string& tip) {
  if (!hasBar) {
    if (status != lastStatus_ && !status.empty()) show(status, false);
    lastStatus_ = status;
    return;
  }
  int whole = static_cast<int>(percent);
  if (!terminal_ && whole == lastPercent_) return;
  lastPercent_ = whole;
  show(bar(percent / 100, 30) + " " + percentText + speedText + "  " + tip, true);
}

}  // namespace app
