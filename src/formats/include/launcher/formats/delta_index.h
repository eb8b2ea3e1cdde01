#pragma once
// The delta index that the publisher writes beside a manifest: which deltas it offers, each a
// patch that rebuilds one entry's stored content from a content the device may already hold.
//
//   launcher-deltas-v1\n
//   <path>@<base md5>@<result md5>@<delta size>@<result size>@<delta sha256>\n          (a byte delta)
//   <path>@<base md5>@<result md5>@<delta size>@<result size>@<delta sha256>@pixels\n   (a pixel delta)
//
// The path is the manifest path (it cannot hold "@" or a line break); the md5s are 32 lower-case
// hex characters of the stored contents (text files: inflated) before and after; the sizes are
// bytes of the delta as served and of the rebuilt content as stored; the SHA-256 (64 lower-case
// hex) names the delta's bytes, so a signed index vouches for every delta it lists. Anything
// else (another header, a field too many or too few, a kind but "pixels", a number with a sign or
// a leading zero, a pair of path and base listed twice) is refused whole. Any thread; no state.
//
// A byte delta's line has no kind field, so an index without pixel deltas is the one that
// launchers from before pixel deltas read. Such a launcher refuses an index with a pixel line
// whole and fetches whole files that run: more bytes, never a wrong file. A field those launchers
// would skip cannot exist in their grammar, and a pixel delta read as a byte delta would fail only
// after its download.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace launcher::formats {

inline constexpr std::string_view kDeltaIndexMagic = "launcher-deltas-v1";
// A bigger index is no index: a few lines per changed file stay far below it.
inline constexpr size_t kMaxDeltaIndexBytes = size_t{16} << 20;

// How a delta rebuilds its result: Bytes, a patch of the stored content itself
// (platform/desktop/zstd_patcher.h); Pixels, a patch of a PNG's decoded image data that is encoded
// again (platform/pixel_patcher.h).
enum class DeltaKind { Bytes, Pixels };

struct DeltaOffer {
  std::string path;
  std::string baseMd5;
  std::string resultMd5;
  uint64_t deltaSize = 0;
  uint64_t resultSize = 0;
  std::string deltaSha256;
  DeltaKind kind = DeltaKind::Bytes;
  bool operator==(const DeltaOffer&) const = default;
};

// The index text of `offers`, in their order; "" when one cannot be written (a path that an
// entry cannot carry, a digest of the wrong form).
std::string deltaIndexText(const std::vector<DeltaOffer>& offers);
// The offers of an index, or nullopt when `text` is not exactly one.
std::optional<std::vector<DeltaOffer>> parseDeltaIndex(std::string_view text);

// Where a delta lives below the delta folder: the base md5, then the path, so two bases of one
// path never share a name.
std::string deltaRelativePath(std::string_view path, std::string_view baseMd5);
// The delta folder of a version folder, its sibling: "<resversion>.deltas".
std::string deltaFolderName(std::string_view resversion);
// The index of a manifest, in the delta folder: "<manifest name>.index".
std::string deltaIndexName(std::string_view manifestName);

}  // namespace launcher::formats
