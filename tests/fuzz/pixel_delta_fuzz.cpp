// libFuzzer target for what a pixel delta rebuild parses: the delta's header line and the PNG
// layout of a base, and the scanline filters. Any bytes parse without a crash; an accepted header
// written back reads the same; a layout's parts lie inside the file, in order; scanlines that
// unfilter filter back to the same bytes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "launcher/formats/pixel_delta.h"

namespace formats = launcher::formats;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto header = formats::parsePixelDeltaHeader(text)) {
    const std::string again = formats::pixelDeltaHeaderText(header->first);
    if (again != text.substr(0, header->second)) std::abort();
  }
  if (const auto layout = formats::parsePngLayout(text)) {
    if (layout->idat.empty() || layout->headEnd > layout->tailStart || layout->tailStart > size) std::abort();
    size_t at = layout->headEnd;
    for (const auto idat : layout->idat) {
      if (idat.data() < text.data() + at || idat.data() + idat.size() > text.data() + layout->tailStart) std::abort();
      at = static_cast<size_t>(idat.data() + idat.size() - text.data());
    }
    formats::evenIdatChunkSize(*layout);
  }
  // The input's IHDR names the scanlines; the input itself, repeated, is their filtered bytes.
  const auto lines = formats::pngScanlinesOf(text);
  if (lines && lines->size() <= (uint64_t{1} << 16)) {
    std::string filtered;
    while (filtered.size() < lines->size()) filtered.append(text);
    filtered.resize(static_cast<size_t>(lines->size()));
    std::string raw = filtered;
    if (formats::unfilterScanlines(raw.data(), raw.size(), *lines)) {
      formats::ScanlineFilter filter(*lines);
      std::string again;
      const bool fed = filter.feed(raw, [&](std::string_view piece) {
        again.append(piece);
        return true;
      });
      if (!fed || !filter.complete() || again != filtered) std::abort();
    }
  }
  return 0;
}
