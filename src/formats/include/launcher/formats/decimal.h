#pragma once
// Numbers in text: whole numbers as the signed and line-based documents write them, and any
// number as the script runtime reads it. Any thread; no state.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace launcher::formats {

// The value of `text` when it is a whole number in its one decimal spelling: digits only, no
// sign, no leading zero but "0" itself, at most `maxDigits` digits (at most 19); nullopt
// otherwise, so every number has exactly one accepted spelling.
std::optional<uint64_t> plainDecimal(std::string_view text, size_t maxDigits);

// The number in `text` as the script runtime's tonumber reads it: surrounding white space, a
// decimal with an exponent, "inf" or "nan", or a hexadecimal "0x" whole number. The text ends at
// its first NUL, as the runtime's C reader sees it. False (and `*out` untouched) for anything else.
bool scriptNumber(const std::string& text, double* out);

}  // namespace launcher::formats
