#pragma once
// The removal list that `mirror rollback` writes beside each manifest of the version it publishes
// ("<manifest>.remove", with its own signed envelope): the files a device must no longer hold,
// each with the exact manifest value an earlier release of the mirror shipped it under.
//
//   launcher-remove-v1\n
//   <path>@<md5>_<size>\n       one per file, paths in ascending byte order
//
// A device removes a listed file only where its local index holds that very value and the file
// on the disk still has that content, and only when the new manifest does not name the path: a
// file the game client wrote, or one the device got elsewhere, is never touched. Anything else
// (another header, a missing last line feed, a path listed twice or out of order, a value that is
// no md5_size, a line or list over the caps) is refused whole. Any thread; no state.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace launcher::formats {

inline constexpr std::string_view kRemovalListMagic = "launcher-remove-v1";
// Beside the manifest: "<manifest>.remove".
inline constexpr std::string_view kRemovalListSuffix = ".remove";
inline constexpr size_t kMaxRemovalListEntries = 100000;
inline constexpr size_t kMaxRemovalListBytes = size_t{16} << 20;
inline constexpr size_t kMaxRemovalPathBytes = 4096;

struct RemovalEntry {
  std::string path;
  std::string value;  // md5 "_" size, as the manifest and the local index write it
  bool operator==(const RemovalEntry&) const = default;
};

// The entries, or nullopt with the reason in *error.
std::optional<std::vector<RemovalEntry>> parseRemovalList(std::string_view text, std::string* error = nullptr);

// The list's text for `entries` (sorted and deduplicated here).
std::string removalListText(std::vector<RemovalEntry> entries);

}  // namespace launcher::formats
