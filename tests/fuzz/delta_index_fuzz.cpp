// libFuzzer target for the delta index parser: any bytes parse without a crash, and an accepted
// index written back reads as the same offers.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "launcher/formats/delta_index.h"

namespace formats = launcher::formats;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto offers = formats::parseDeltaIndex(text);
  if (!offers) return 0;
  const std::string again = formats::deltaIndexText(*offers);
  if (again != text) std::abort();
  if (formats::parseDeltaIndex(again) != offers) std::abort();
  return 0;
}
