#pragma once
// The SHA-256 list that the publisher writes beside a signed manifest ("<manifest>.sha256", with
// its own signed envelope): for each entry of the manifest the size and SHA-256 of the content
// the device stores, so a signed run checks every stored file against a digest that cannot be
// forged the way an MD5 can.
//
//   launcher-sha256-v1\n
//   <sha256> <size> <path>\n       one per manifest entry, paths in ascending byte order
//
// The SHA-256 is 64 lower-case hex characters and the size a decimal count of bytes (no sign, no
// leading zero, at most 2^53), both of the stored content: for the text kinds ("lua", "txt",
// "plist", served deflated) the inflated bytes, the same bytes the manifest's md5 covers. The
// path is the manifest path (what an entry can carry: no "@", line break, backslash or NUL) and
// runs to the end of its line, spaces included. Anything else (another header, a missing last
// line feed, a path listed twice or out of order, a line or list over the caps) is refused whole,
// so the signed text has one reading. Any thread; no state.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace launcher::formats {

inline constexpr std::string_view kShaListMagic = "launcher-sha256-v1";
// A path longer than a device can store (4095 bytes with the folder) is never stored anyway.
inline constexpr size_t kMaxShaListPathBytes = 4096;
// 64 hex, a space, 16 digits, a space, the path.
inline constexpr size_t kMaxShaListLineBytes = 64 + 1 + 16 + 1 + kMaxShaListPathBytes;
// A list names one entry per manifest entry. The launcher takes manifests up to 16 MiB, and an
// entry needs at least 37 bytes (a 1-byte path, "@", 32 md5 hex, "_", a digit, the separator), so
// no acceptable manifest holds more than 453,438 entries. A list line is 32 bytes longer than its
// manifest entry, so the list of any acceptable manifest stays below 16 MiB + 460,000 x 32 bytes,
// under 32 MiB. A real tree of 100,000 files makes a list of about 10 MB.
inline constexpr size_t kMaxShaListEntries = 460000;
inline constexpr size_t kMaxShaListBytes = size_t{32} << 20;
// The largest size a manifest names exactly (launch/manifest.h).
inline constexpr uint64_t kMaxShaListSize = uint64_t{1} << 53;

struct ShaListEntry {
  std::string path;
  uint64_t size = 0;
  std::array<uint8_t, 32> sha256{};
  bool operator==(const ShaListEntry&) const = default;
};

class ShaList {
 public:
  ShaList() = default;
  // `entries` must be in strictly ascending path order (what parseShaList gives).
  explicit ShaList(std::vector<ShaListEntry> entries) : entries_(std::move(entries)) {}
  // The entry of `path`, or nullptr when the list does not name it.
  const ShaListEntry* find(std::string_view path) const;
  const std::vector<ShaListEntry>& entries() const { return entries_; }
  bool operator==(const ShaList&) const = default;

 private:
  std::vector<ShaListEntry> entries_;
};

// The list text of `entries`; "" when they cannot be written (a path an entry cannot carry or
// over the cap, paths not strictly ascending, a size over the cap, over the caps in count or bytes).
std::string shaListText(const std::vector<ShaListEntry>& entries);
// The list, or nullopt when `text` is not exactly one.
std::optional<ShaList> parseShaList(std::string_view text);

// 64 lower-case hex characters of a digest, and back (nullopt unless 64 lower-case hex).
std::string sha256HexOf(const std::array<uint8_t, 32>& digest);
std::optional<std::array<uint8_t, 32>> sha256FromHex(std::string_view hex);

// The list of a manifest, beside it in the version folder: "<manifest name>.sha256".
std::string shaListName(std::string_view manifestName);

// The same list as one zlib stream, the manifest's own compression, about a third of the plain
// list's bytes or less: "<manifest name>.sha256.zip", beside the plain list (which launchers that
// predate it read, so the publisher writes both). It is signed like the manifest, the envelope
// with its size ("<name>.sized.sig") read first and no byte read past that size. A launcher asks
// for it only for a version the server configuration's resources element lists in this
// attribute (comma-separated versions); the inflated text must be exactly one plain list.
inline constexpr std::string_view kCompressedShaListSuffix = ".zip";
inline constexpr const char* kCompressedShaListAttribute = "sha256zip";
std::string compressedShaListName(std::string_view manifestName);

}  // namespace launcher::formats
