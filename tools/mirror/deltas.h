#pragma once
// The deltas of `mirror publish --deltas-from N`: for every file of a manifest that changed, a
// patch from each of the last N other contents that earlier versions of the mirror published
// under its path, so a device that holds one of them fetches the patch instead of the file.
//
// Layout, beside the version folder OUT/<resversion>/:
//   OUT/<resversion>.deltas/<base md5>/<path>      a delta (platform/desktop/zstd_patcher.h)
//   OUT/<resversion>.deltas/<manifest>.index       the delta index (formats/delta_index.h)
//   OUT/<resversion>.deltas/<manifest>.index.sig   with a key, its envelope, bound like a manifest's
// A delta rebuilds the content as the device stores it: text files ("lua", "txt", "plist") are
// diffed inflated, since a diff of two compressed streams saves nothing. A delta is kept only when
// it is at most kKeepPercent of the file as served, and only after the publisher rebuilt the file
// from it byte for byte.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "launcher/formats/delta_index.h"
#include "launcher/platform/delta_patch.h"
#include "publish.h"

namespace launcher::mirror {

inline constexpr int kDefaultDeltasFrom = 3;
inline constexpr uint64_t kKeepPercent = 70;

// What a device at one earlier version downloads for this manifest.
struct PreviousVersionCost {
  std::string version;
  uint64_t files = 0;          // entries that differ from that version's
  uint64_t wholeBytes = 0;     // fetched whole
  uint64_t withDeltaBytes = 0; // deltas where offered, whole files elsewhere
  uint64_t deltas = 0;         // entries fetched as deltas
};

struct DeltaRun {
  std::vector<formats::DeltaOffer> offers;
  std::vector<PreviousVersionCost> costs;  // newest first
};

// Whether a delta from one base is offered: Kept (a byte delta); KeptPixels (a pixel delta, for
// two PNGs: pixel_deltas.h); NotSmaller (above kKeepPercent of the file as served); BaseMissing
// (the base's content is gone or is not the md5 its manifest named); Unsound (a byte delta does
// not rebuild the result: a fault of the library, which stops the publish).
enum class DeltaChoice { Kept, KeptPixels, NotSmaller, BaseMissing, Unsound };

// The delta that rebuilds `result` from `base`; "" when the library fails.
std::string makeDelta(std::string_view base, std::string_view result);
// Whether `delta` rebuilds exactly `result` from `base` through `patcher`, the launcher's own
// decoder: a publisher offers only what a device will rebuild byte for byte.
bool rebuildsExactly(platform::DeltaPatcher& patcher, std::string_view base, std::string_view delta,
                     std::string_view result);
// Whether a delta of `deltaSize` bytes is worth offering for a file of `servedSize` bytes.
bool worthOffering(uint64_t deltaSize, uint64_t servedSize);
// The choice for one base (nullptr: none could be read) of `result` (stored content), served as
// `servedSize` bytes; with Kept or KeptPixels, `delta` holds it. A pixel delta is kept only when it
// is at most kKeepPercent of what the device would fetch otherwise: the byte delta where that is
// kept, the file elsewhere.
DeltaChoice chooseDelta(const std::string* base, std::string_view baseMd5, std::string_view result,
                        uint64_t servedSize, std::string* delta);

// The deltas of the manifest `manifestName` of version `resversion` (whose files `files` are
// already written below OUT/<resversion>/) from the earlier versions below `out`, written below
// the delta folder. `from` 0 makes none. False with `error` set when a file cannot be read or
// written; earlier versions that cannot be read are passed over.
bool makeDeltas(const std::filesystem::path& out, const std::string& resversion, const std::string& manifestName,
                const std::vector<PublishedFile>& files, int from, DeltaRun* run, std::string* error);

}  // namespace launcher::mirror
