// libFuzzer target for the key chain reader (a key-change document is a chain of one): any bytes
// parse without a crash, and a chain that reads writes back to exactly the same text, link by
// link, with keys that differ.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "launcher/formats/key_change.h"

namespace formats = launcher::formats;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto chain = formats::parseKeyChain(text)) {
    if (chain->empty() || chain->size() > formats::kMaxKeyChainLinks) std::abort();
    std::string written;
    for (const auto& link : *chain) {
      if (formats::keyChangeMessage(link.fields) != link.message) std::abort();
      if (link.fields.fromHex == link.fields.toHex || link.signature.size() != 64) std::abort();
      written += formats::keyChangeText(link.message, link.signature);
    }
    if (written != text) std::abort();
    if (formats::parseKeyChange(text).has_value() != (chain->size() == 1 && size <= formats::kMaxKeyChangeBytes))
      std::abort();
  } else if (formats::parseKeyChange(text)) {
    std::abort();
  }
  return 0;
}
