#pragma once
// The small part of HTTP/1.1 that `mirror serve` speaks: request heads, target paths, status lines.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace launcher::mirror {

struct RequestHead {
  std::string method;
  std::string target;  // as sent, query included
  std::string path;    // target without query or fragment, still percent-encoded
  int minorVersion = 1;
  std::vector<std::pair<std::string, std::string>> headers;

  // First value of a header, matched without regard to case; "" when absent.
  std::string header(std::string_view name) const;
  bool keepAlive() const;
};

// Parses the head up to (not including) the blank line. nullopt for anything malformed.
std::optional<RequestHead> parseRequestHead(std::string_view head);

// The relative file path a request path names, or nullopt when it could reach outside the served
// folder: "." or ".." segments, empty segments, backslashes, NUL or bad percent escapes.
// "/" gives "".
std::optional<std::string> safeRelativePath(std::string_view path);

const char* reasonPhrase(int status);
// Whether a response with this status carries a body at all.
bool statusHasBody(int status);
std::string contentTypeFor(std::string_view path);

}  // namespace launcher::mirror
