/*
 * Writes and reads a list with one line of SHA-256 digest, size and path per entry under a magic
 * line, and looks entries up by path. Writer and reader hold to the same caps, path rule and
 * strictly ascending order. A single bad entry fails the whole list: the writer then returns an
 * empty string, the reader nullopt. The order must hold for every ShaList, because the lookup is a
 * binary search.
 */
#include "launcher/formats/sha_list.h"

#include <algorithm>

#include "launcher/formats/decimal.h"
#include "launcher/formats/manifest_format.h"

namespace launcher::formats {

namespace {

int lowerHexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Digits only, no leading zero but "0" itself, at most kMaxShaListSize.
std::optional<uint64_t> sizeOf(std::string_view text) {
  const auto n = plainDecimal(text, 16);
  if (!n || *n > kMaxShaListSize) return std::nullopt;
  return n;
}

bool isListablePath(std::string_view path) {
  return !path.empty() && path.size() <= kMaxShaListPathBytes && canCarryPath(path);
}

std::optional<ShaListEntry> parseLine(std::string_view line) {
  // The shortest line is 64 digits, a space, one size digit, a space and one path character, 68 in
  // all; this also keeps line[64] in range.
  if (line.size() > kMaxShaListLineBytes || line.size() < 64 + 1 + 1 + 1 + 1 || line[64] != ' ') return std::nullopt;
  const auto digest = sha256FromHex(line.substr(0, 64));
  // The first space after the size ends it; later spaces stay in the path and are left to
  // isListablePath to judge.
  const size_t space = line.find(' ', 65);
  if (!digest || space == std::string_view::npos) return std::nullopt;
  const auto size = sizeOf(line.substr(65, space - 65));
  const std::string_view path = line.substr(space + 1);
  if (!size || !isListablePath(path)) return std::nullopt;
  return ShaListEntry{std::string(path), *size, *digest};
}

}  // namespace

const ShaListEntry* ShaList::find(std::string_view path) const {
  const auto it = std::lower_bound(entries_.begin(), entries_.end(), path,
                                   [](const ShaListEntry& e, std::string_view p) { return e.path < p; });
  // lower_bound gives the first path not below the wanted one, which may be a different path,
  // hence the comparison. The pointer refers into entries_ and is good only while the list lives.
  return it != entries_.end() && it->path == path ? &*it : nullptr;
}

std::string sha256HexOf(const std::array<uint8_t, 32>& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (uint8_t b : digest) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

std::optional<std::array<uint8_t, 32>> sha256FromHex(std::string_view hex) {
  if (hex.size() != 64) return std::nullopt;
  std::array<uint8_t, 32> out{};
  for (size_t i = 0; i < 32; ++i) {
    const int high = lowerHexValue(hex[2 * i]);
    const int low = lowerHexValue(hex[2 * i + 1]);
    // Uppercase digits also give -1, so a digest has one accepted spelling.
    if (high < 0 || low < 0) return std::nullopt;
    // "af" gives 10 * 16 + 15 = 175.
    out[i] = static_cast<uint8_t>(high * 16 + low);
  }
  return out;
}

std::string shaListText(const std::vector<ShaListEntry>& entries) {
  if (entries.size() > kMaxShaListEntries) return "";
  std::string out(kShaListMagic);
  out += '\n';
  for (size_t i = 0; i < entries.size(); ++i) {
    const ShaListEntry& e = entries[i];
    // Entries are not sorted here: the caller must pass them in order, and an equal neighbour
    // fails just as a smaller one does.
    if (!isListablePath(e.path) || e.size > kMaxShaListSize || (i > 0 && !(entries[i - 1].path < e.path))) return "";
    out += sha256HexOf(e.sha256) + " " + std::to_string(e.size) + " " + e.path + "\n";
    if (out.size() > kMaxShaListBytes) return "";
  }
  return out;
}

std::optional<ShaList> parseShaList(std::string_view text) {
  if (text.size() > kMaxShaListBytes) return std::nullopt;
  if (text.substr(0, kShaListMagic.size()) != kShaListMagic) return std::nullopt;
  text.remove_prefix(kShaListMagic.size());
  if (text.empty() || text.front() != '\n') return std::nullopt;
  text.remove_prefix(1);
  std::vector<ShaListEntry> entries;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    // The cap is tested only while text remains, so a list of exactly kMaxShaListEntries still
    // passes.
    if (end == std::string_view::npos || entries.size() >= kMaxShaListEntries) return std::nullopt;
    auto entry = parseLine(text.substr(0, end));
    // Ascending and unique: one reading, and the order find() relies on.
    if (!entry || (!entries.empty() && !(entries.back().path < entry->path))) return std::nullopt;
    entries.push_back(std::move(*entry));
    text.remove_prefix(end + 1);
  }
  return ShaList(std::move(entries));
}

std::string shaListName(std::string_view manifestName) { return std::string(manifestName) + ".sha256"; }

std::string compressedShaListName(std::string_view manifestName) {
  return shaListName(manifestName) + std::string(kCompressedShaListSuffix);
}

}  // namespace launcher::formats
