#pragma once
// The few pieces of JSON the launcher writes itself (report bodies): strings and numbers.

#include <string>
#include <string_view>

namespace launcher::launch {

// `text` as a JSON string in double quotes. Only the quotation mark, the reverse solidus and the
// control characters below U+0020 are escaped; every other byte, UTF-8 included, passes unchanged.
std::string jsonString(std::string_view text);

// A number as the script runtime prints it: up to 14 significant digits, trailing zeros dropped,
// no decimal point when whole (3, 0.5, 1e+15). Not-a-number and the infinities, which JSON cannot
// carry, are written as null.
std::string jsonNumber(double number);

}  // namespace launcher::launch
