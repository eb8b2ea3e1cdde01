// libFuzzer target for the SHA-256 list parser: any bytes parse without a crash, an accepted list
// written back is the same text, and every path it lists is found.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "launcher/formats/sha_list.h"

namespace formats = launcher::formats;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto list = formats::parseShaList(text);
  if (!list) return 0;
  if (formats::shaListText(list->entries()) != text) std::abort();
  for (const auto& e : list->entries())
    if (list->find(e.path) != &e) std::abort();
  return 0;
}
