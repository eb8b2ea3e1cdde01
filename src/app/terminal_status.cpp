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
  if (event == "tip") {
    if (const auto* t = field(fields, "text")) tip_ = t->toText();
    return;
  }
  if (event == "alert") {
    const auto* title = field(fields, "title");
    const auto* message = field(fields, "message");
    show("[" + (title ? title->toText() : "") + "] " + (message ? message->toText() : ""), false);
    return;
  }
  if (event == "gamestart") {
    show("game client starting", false);
    return;
  }
  if (event != "update") return;
  const auto* name = field(fields, "name");
  const auto* value = field(fields, "value");
  if (!name || !value) return;
  if (name->toText() == "progress" && value->isTable() && value->asTable()->array.size() >= 2) {
    double done = value->asTable()->array[0].isNumber() ? value->asTable()->array[0].asNumber() : 0;
    double total = value->asTable()->array[1].isNumber() ? value->asTable()->array[1].asNumber() : 0;
    double fraction = total > 0 ? done / total : 1;
    if (fraction > 1) fraction = 1;
    int percent = static_cast<int>(fraction * 100);
    if (!terminal_ && percent == lastPercent) return;
    lastPercent = percent;
    char text[96];
    std::snprintf(text, sizeof text, " %6.2f%% %.0f/%.0f KB  ", fraction * 100, done / 1024, total / 1024);
    show(bar(fraction, 30) + text + tip_, true);
    return;
  }
  show(name->toText() + ": " + value->toText(), false);
}

}  // namespace app
