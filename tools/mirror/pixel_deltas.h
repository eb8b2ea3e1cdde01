#pragma once
// Pixel deltas for `mirror publish` (formats/pixel_delta.h): a PNG edit re-encodes the whole IDAT
// stream, so a byte delta of two versions copies almost nothing, while their decoded image data
// differ only where the pixels do. A pixel delta is made only when the publisher can encode the
// new image back to the new file byte for byte with this host's zlib and one of a few parameter
// sets, and only after the launcher's own decoder rebuilt the file from it exactly.

#include <optional>
#include <string>
#include <string_view>

#include "launcher/formats/pixel_delta.h"
#include "launcher/platform/pixel_patcher.h"

namespace launcher::mirror {

// The zlib parameters and IDAT split with which `png`'s image (its view) deflates to exactly its
// IDAT data, or nullopt when no parameter set tried does. The parameters tried are those whose
// stream header matches the one the file has: its window, and the levels and strategies that
// write its level flag; each with mem level 8 and 9.
std::optional<formats::PixelDeltaHeader> reproducibleEncoding(const platform::PngImageView& png);

// The pixel delta that rebuilds `result` from `base`; "" when either is no PNG of the form a
// pixel delta takes, a view would pass platform::PixelPatcher::kMaxView, `result`'s encoding is
// not reproduced, or the rebuild through the launcher's decoder is not `result` byte for byte.
std::string makePixelDelta(std::string_view base, std::string_view result);

}  // namespace launcher::mirror
