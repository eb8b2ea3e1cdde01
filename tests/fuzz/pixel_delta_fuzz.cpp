// libFuzzer target for what a pixel delta rebuild parses: the delta's header line and the PNG
// layout of a base. Any bytes parse without a crash; an accepted header written back reads the
// same; a layout's parts lie inside the file, in order.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "launcher/formats/pixel_delta.h"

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
  return 0;
}
