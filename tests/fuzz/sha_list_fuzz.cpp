// libFuzzer target for the SHA-256 list parser, in both forms a mirror serves: the bytes read as
// the plain list and as the compressed one (one zlib stream of it). Any bytes parse without a
// crash; an accepted plain list written back is the same text and every path it lists is found;
// an accepted compressed list is exactly the list of the stream's inflated text.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "launcher/formats/sha_list.h"
#include "launcher/launch/run/sha_list_body.h"
#include "launcher/platform/inflate.h"

namespace formats = launcher::formats;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto packed = launcher::launch::readShaListBody(text, true)) {
    const auto inflated = launcher::platform::inflateWhole(text, formats::kMaxShaListBytes);
    if (!inflated || formats::shaListText(packed->entries()) != *inflated) std::abort();
  }
  const auto list = launcher::launch::readShaListBody(text, false);
  if (!list) return 0;
  if (formats::shaListText(list->entries()) != text) std::abort();
  for (const auto& e : list->entries())
    if (list->find(e.path) != &e) std::abort();
  return 0;
}
