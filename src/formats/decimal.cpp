/*
 * Reads numbers from text in two ways: a strict one with a single spelling per value, and a
 * lenient one that follows the script runtime.
 */
#include "launcher/formats/decimal.h"

#include <cerrno>
#include <cstdlib>

namespace launcher::formats {

std::optional<uint64_t> plainDecimal(std::string_view text, size_t maxDigits) {
  // Nineteen nines are still below 2^64, so the sum below cannot overflow.
  if (text.empty() || text.size() > maxDigits || maxDigits > 19 || (text.size() > 1 && text[0] == '0'))
    return std::nullopt;
  uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  return n;
}

bool scriptNumber(const std::string& text, double* out) {
  const char* begin = text.c_str();
  while (*begin == ' ' || (*begin >= '\t' && *begin <= '\r')) ++begin;
  if (*begin == '\0') return false;
  char* end = nullptr;
  errno = 0;
  double d;
  if (begin[0] == '0' && (begin[1] == 'x' || begin[1] == 'X')) {
    // Whole numbers only: "0x1p4" stops at the "p" and is refused below.
    d = static_cast<double>(std::strtoull(begin, &end, 16));
  } else {
    d = std::strtod(begin, &end);
  }
  if (end == begin) return false;
  while (*end == ' ' || (*end >= '\t' && *end <= '\r')) ++end;
  if (*end != '\0') return false;
  *out = d;
  return true;
}

}  // namespace launcher::formats
