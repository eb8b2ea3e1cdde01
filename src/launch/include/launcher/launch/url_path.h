#pragma once
// Relative file paths as URL paths: what a mirror is asked for.

#include <string>
#include <string_view>

namespace launch {

// `path` with every byte percent-encoded (upper-case hex) except "/" and the RFC 3986 unreserved
// characters (ASCII letters, digits, "-", ".", "_", "~"), so a name with a space, "#", "?", "%",
// a control character or UTF-8 text reaches the file of that name and no other.
std::string encodeUrlPath(std::string_view path);

}  // namespace launch
