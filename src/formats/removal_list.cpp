/*
 * Reads and writes a text list of path@value lines under a magic first line. The reader walks the
 * text once and gives up at the first broken rule, so a caller gets the whole list or none of it.
 * The writer sorts by path and drops repeats, which is the strictly ascending order the reader
 * demands. It applies none of the reader's other checks, so its caller must pass entries that
 * already meet them.
 */
#include "launcher/formats/removal_list.h"

#include <algorithm>

#include "launcher/formats/decimal.h"
#include "launcher/formats/hex.h"
#include "launcher/formats/manifest_format.h"

namespace launcher::formats {

namespace {

bool isEntryValue(std::string_view value) {
  // 32 hex digits, the underscore and one size digit make 34 the shortest value; testing the
  // length first keeps value[32] in range.
  if (value.size() < 34 || value[32] != '_') return false;
  return isLowerHexText(value.substr(0, 32), 32) && plainDecimal(value.substr(33), 19).has_value();
}

std::nullopt_t refuse(std::string* error, const std::string& why) {
  if (error) *error = why;
  return std::nullopt;
}

}  // namespace

std::optional<std::vector<RemovalEntry>> parseRemovalList(std::string_view text, std::string* error) {
  if (text.size() > kMaxRemovalListBytes) return refuse(error, "over the size cap");
  if (text.substr(0, kRemovalListMagic.size()) != kRemovalListMagic || text.size() == kRemovalListMagic.size() ||
      text[kRemovalListMagic.size()] != '\n')
    return refuse(error, "not a removal list");
  std::vector<RemovalEntry> entries;
  size_t at = kRemovalListMagic.size() + 1;
  while (at < text.size()) {
    const size_t end = text.find('\n', at);
    if (end == std::string_view::npos) return refuse(error, "the last line has no line feed");
    const std::string_view line = text.substr(at, end - at);
    at = end + 1;
    // The last "@" splits the line, so a path may hold one itself: "a@b@<value>" gives the path
    // "a@b". A valid value never contains "@".
    const size_t sign = line.rfind('@');
    if (sign == std::string_view::npos || sign == 0) return refuse(error, "a line is no path@value");
    const std::string_view path = line.substr(0, sign), value = line.substr(sign + 1);
    if (path.size() > kMaxRemovalPathBytes || !canCarryPath(path)) return refuse(error, "a path no manifest can carry");
    if (!isEntryValue(value)) return refuse(error, "a value that is no md5_size");
    if (!entries.empty() && entries.back().path >= path) return refuse(error, "paths out of order or listed twice");
    if (entries.size() == kMaxRemovalListEntries) return refuse(error, "over the entry cap");
    entries.push_back({std::string(path), std::string(value)});
  }
  return entries;
}

std::string removalListText(std::vector<RemovalEntry> entries) {
  std::sort(entries.begin(), entries.end(), [](const RemovalEntry& a, const RemovalEntry& b) { return a.path < b.path; });
  // Only neighbours are compared, so the sort has to come first.
  entries.erase(std::unique(entries.begin(), entries.end(),
                            [](const RemovalEntry& a, const RemovalEntry& b) { return a.path == b.path; }),
                entries.end());
  std::string text(kRemovalListMagic);
  text += '\n';
  for (const auto& e : entries) text += e.path + "@" + e.value + "\n";
  return text;
}

}  // namespace launcher::formats
