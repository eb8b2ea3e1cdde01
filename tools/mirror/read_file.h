#pragma once
// The tools read whole files from the publisher's own trees.
#include <filesystem>
#include <optional>
#include <string>

namespace launcher::mirror {

// Nothing when the file cannot be opened or read to its end.
std::optional<std::string> readWholeFile(const std::filesystem::path& path);

// The same into `out`, for callers that go on with a flag.
inline bool readWhole(const std::filesystem::path& path, std::string* out) {
  auto bytes = readWholeFile(path);
  if (bytes) *out = std::move(*bytes);
  return bytes.has_value();
}

}  // namespace launcher::mirror
