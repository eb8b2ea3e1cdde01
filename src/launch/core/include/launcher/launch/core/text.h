#pragma once
// The launcher's own text helpers. They differ on purpose from the game client's StringUtil.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace launcher::launch {

// Cuts `text` at every plain occurrence of `sep`, keeping empty pieces; nullopt for an empty separator.
std::optional<std::vector<std::string>> split(std::string_view text, std::string_view sep);
// Without leading and trailing runs of space, tab, line feed and carriage return.
std::string trim(std::string_view text);
// Without the leading run only.
std::string ltrim(std::string_view text);

}  // namespace launcher::launch
