#pragma once
// Relative file paths as URL paths: what a mirror is asked for.

#include <optional>
#include <string>
#include <string_view>

namespace launcher::launch {

// `path` with every byte percent-encoded (upper-case hex) except "/" and the RFC 3986 unreserved
// characters (ASCII letters, digits, "-", ".", "_", "~"), so a name with a space, "#", "?", "%",
// a control character or UTF-8 text reaches the file of that name and no other.
std::string encodeUrlPath(std::string_view path);

// The scheme, host and port of an http or https URL as "scheme://host:port", scheme and host in
// lower case and the port spelled out (80, 443 by default); nullopt for anything else, including
// an authority with a backslash, a space or a control byte, whose host clients read differently.
std::optional<std::string> urlOrigin(std::string_view url);

}  // namespace launcher::launch
