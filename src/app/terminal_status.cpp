#include "app/terminal_status.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdint>
#include <iterator>
#include <utility>

namespace launcher::app {

namespace {
const platform::Value* field(const platform::Trace::Fields& fields, const char* name) {
  for (const auto& [k, v] : fields)
    if (k == name) return &v;
  return nullptr;
}

std::string bar(double fraction, int width) {
  // Adding 0.5 rounds to the nearest cell: 0.42 of 30 is 12.6, plus 0.5 is 13.1, so 13 cells are
  // filled. A fraction above 1 still draws only `width` cells.
  int filled = static_cast<int>(fraction * width + 0.5);
  std::string s = "[";
  for (int i = 0; i < width; ++i) s += i < filled ? '#' : '.';
  return s + "]";
}

// The code point starting at s[i] and its length in bytes; a malformed byte stands for itself.
std::pair<uint32_t, size_t> decode(const std::string& s, size_t i) {
  const auto byte = [&s](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = byte(i);
  // The high bits of the first byte give the length: 0xE4 shifted right by 4 is 14, so three
  // bytes. A stray continuation byte matches nothing and gives 0.
  size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  if (n == 0 || i + n > s.size()) return {0xFFFD, 1};
  // The mask drops the length bits, then each further byte adds six: E4 B8 AD gives 4, 0x138 and
  // finally 0x4E2D.
  uint32_t cp = n == 1 ? c : c & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return {0xFFFD, 1};
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  return {cp, n};
}

struct Range {
  uint32_t first, last;
};
bool within(uint32_t cp, const Range* ranges, size_t count) {
  for (size_t i = 0; i < count; ++i)
    if (cp >= ranges[i].first && cp <= ranges[i].last) return true;
  return false;
}

// The wide and full-width blocks of East Asian scripts (what terminals draw in two cells).
constexpr Range kWide[] = {
    {0x1100, 0x115F}, {0x231A, 0x231B}, {0x2329, 0x232A}, {0x2E80, 0x303E}, {0x3041, 0x33FF},
    {0x3400, 0x4DBF}, {0x4E00, 0x9FFF}, {0xA000, 0xA4CF}, {0xA960, 0xA97F}, {0xAC00, 0xD7A3},
    {0xF900, 0xFAFF}, {0xFE10, 0xFE19}, {0xFE30, 0xFE6F}, {0xFF00, 0xFF60}, {0xFFE0, 0xFFE6},
    {0x1F300, 0x1F64F}, {0x1F900, 0x1F9FF}, {0x20000, 0x2FFFD}, {0x30000, 0x3FFFD},
};
// Combining marks and zero-width characters, drawn over the character before.
constexpr Range kZero[] = {
    {0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD}, {0x0610, 0x061A}, {0x064B, 0x065F},
    {0x200B, 0x200F}, {0x2028, 0x202E}, {0x2060, 0x2064}, {0x20D0, 0x20FF}, {0x302A, 0x302D},
    {0x3099, 0x309A}, {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F}, {0xFEFF, 0xFEFF},
};

int columnsOf(uint32_t cp) {
  if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) return 0;
  // Tested before the wide ranges because some marks, such as 0x3099, lie inside them and would
  // otherwise count as two columns.
  if (within(cp, kZero, std::size(kZero))) return 0;
  if (within(cp, kWide, std::size(kWide))) return 2;
  return 1;
}

// Returns 0 when `out` is not a terminal or reports no width; show then leaves the line uncut.
int columnsOfTerminal(std::FILE* out) {
  winsize size{};
  if (::ioctl(::fileno(out), TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 0;
}
}  // namespace

int terminalColumns(const std::string& utf8) {
  int columns = 0;
  for (size_t i = 0; i < utf8.size();) {
    auto [cp, n] = decode(utf8, i);
    columns += columnsOf(cp);
    i += n;
  }
  return columns;
}

std::string fitColumns(const std::string& utf8, int columns) {
  int used = 0;
  for (size_t i = 0; i < utf8.size();) {
    auto [cp, n] = decode(utf8, i);
    used += columnsOf(cp);
    // The cut falls before the character that overflows: a two-column character after "a" does not
    // fit in 2 columns, so only "a" is kept. Combining marks add nothing and stay with their
    // letter.
    if (used > columns) return utf8.substr(0, i);
    i += n;
  }
  return utf8;
}

TerminalStatus::TerminalStatus(platform::Trace& next, bool terminal, std::FILE* out, Width width)
    : next_(next), terminal_(terminal), out_(out), width_(std::move(width)) {
  if (!width_) width_ = [out] { return columnsOfTerminal(out); };
}

void TerminalStatus::show(const std::string& line, bool inPlace) {
  if (terminal_ && inPlace) {
    // One column short of the width: a line that fills the last column leaves some terminals
    // waiting to wrap, and the next redraw would land one row down.
    // A line break inside would end the line that the next redraw overwrites.
    std::string flat = line;
    for (char& c : flat)
      if (c == '\n' || c == '\r' || c == '\t') c = ' ';
    // Asked at each redraw, so a resized terminal takes effect on the next one.
    const int width = width_();
    const std::string fitted = width > 1 ? fitColumns(flat, width - 1) : flat;
    // Returns to the first column and clears to the end of the line, so a shorter text leaves
    // nothing of the longer one before it.
    std::fprintf(out_, "\r\033[K%s", fitted.c_str());
    lineOpen_ = true;
  } else {
    if (lineOpen_) std::fputc('\n', out_);
    lineOpen_ = false;
    std::fprintf(out_, "%s\n", line.c_str());
  }
  std::fflush(out_);
}

void TerminalStatus::finish() {
  if (lineOpen_) std::fputc('\n', out_);
  lineOpen_ = false;
  std::fflush(out_);
}

void TerminalStatus::record(const std::string& event, const Fields& fields) {
  // Forwarded first and for every event, including those not shown here.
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
    // Stored even when empty, so a label that returns after a blank one is printed again.
    lastStatus_ = status;
    return;
  }
  int whole = static_cast<int>(percent);
  // A terminal is redrawn on every call, because speed and tip can change within one percent.
  if (!terminal_ && whole == lastPercent_) return;
  lastPercent_ = whole;
  show(bar(percent / 100, 30) + " " + percentText + speedText + "  " + tip, true);
}

}  // namespace launcher::app
