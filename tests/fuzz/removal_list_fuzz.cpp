// libFuzzer target for the removal list parser: any bytes parse without a crash, and an accepted
// list written back is the same text.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "launcher/formats/removal_list.h"

namespace formats = launcher::formats;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto entries = formats::parseRemovalList(text);
  if (!entries) return 0;
  if (formats::removalListText(*entries) != text) std::abort();
  return 0;
}
