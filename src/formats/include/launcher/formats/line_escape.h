#pragma once
// One value per line, tab-separated: the stores that keep texts in lines escape the backslash,
// the tab and the line ends, so any text survives a round trip.
#include <optional>
#include <string>
#include <string_view>

namespace launcher::formats {

std::string escapeLineText(std::string_view text);
// Nothing for a text with a dangling or unknown escape.
std::optional<std::string> unescapeLineText(std::string_view text);

}  // namespace launcher::formats
