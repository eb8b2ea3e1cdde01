/*
 * Writes single JSON strings and numbers as text, byte by byte and without checking that the input
 * is valid UTF-8.
 */
#include "launcher/launch/core/json_text.h"

#include <cmath>

#include "launcher/formats/hex.h"
#include "launcher/platform/value.h"

namespace launcher::launch {

namespace {

// `c` must be unsigned: as a signed char, UTF-8 bytes from 0x80 up would be negative and pass the
// test for control characters below.
void appendEscaped(std::string& out, unsigned char c) {
  switch (c) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    default: break;
  }
  if (c < 0x20) {
    out += "\\u00";
    formats::appendHex(out, std::string_view(reinterpret_cast<const char*>(&c), 1));
    return;
  }
  out += static_cast<char>(c);
}

}  // namespace

std::string jsonString(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (char c : text) appendEscaped(out, static_cast<unsigned char>(c));
  out += '"';
  return out;
}

std::string jsonNumber(double number) {
  if (!std::isfinite(number)) return "null";
  return platform::formatNumber(number);
}

}  // namespace launcher::launch
