#include "launcher/launch/core/text.h"

namespace launcher::launch {

namespace {
bool isTrimmed(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
}  // namespace

std::optional<std::vector<std::string>> split(std::string_view text, std::string_view sep) {
  if (sep.empty()) return std::nullopt;
  std::vector<std::string> pieces;
  size_t pos = 0;
  for (;;) {
    size_t hit = text.find(sep, pos);
    if (hit == std::string_view::npos) break;
    pieces.emplace_back(text.substr(pos, hit - pos));
    pos = hit + sep.size();
  }
  pieces.emplace_back(text.substr(pos));
  return pieces;
}

std::string ltrim(std::string_view text) {
  size_t b = 0;
  while (b < text.size() && isTrimmed(text[b])) ++b;
  return std::string(text.substr(b));
}

std::string trim(std::string_view text) {
  size_t b = 0, e = text.size();
  while (b < e && isTrimmed(text[b])) ++b;
  while (e > b && isTrimmed(text[e - 1])) --e;
  return std::string(text.substr(b, e - b));
}

}  // namespace launcher::launch
