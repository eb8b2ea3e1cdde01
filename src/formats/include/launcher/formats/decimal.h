#pragma once
// Whole numbers as the signed and line-based documents write them. Any thread; no state.

#include <cstdint>
#include <optional>
#include <string_view>

namespace launcher::formats {

// The value of `text` when it is a whole number in its one decimal spelling: digits only, no
// sign, no leading zero but "0" itself, at most `maxDigits` digits (at most 19); nullopt
// otherwise, so every number has exactly one accepted spelling.
std::optional<uint64_t> plainDecimal(std::string_view text, size_t maxDigits);

}  // namespace launcher::formats
