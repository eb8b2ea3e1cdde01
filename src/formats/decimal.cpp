#include "launcher/formats/decimal.h"

namespace launcher::formats {

std::optional<uint64_t> plainDecimal(std::string_view text, size_t maxDigits) {
  if (text.empty() || text.size() > maxDigits || maxDigits > 19 || (text.size() > 1 && text[0] == '0'))
    return std::nullopt;
  uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  return n;
}

}  // namespace launcher::formats
