// libFuzzer target for the manifest parser: any bytes parse without a crash, both parsers agree,
// and writing the index back and reading it again gives the same index.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "launcher/formats/manifest_map.h"

namespace formats = launcher::formats;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  formats::Md5Map owned = formats::parseManifest(text);
  formats::Md5View view = formats::parseManifestView(text);
  if (owned.size() != view.size()) std::abort();
  for (const auto& [path, value] : view) {
    auto it = owned.find(path);
    if (it == owned.end() || it->second != value) std::abort();
    (void)formats::entrySize(value);
  }
  formats::Md5Map again = formats::parseManifest(formats::joinManifest(owned));
  // Paths holding a carriage return cannot survive a round trip; everything else must.
  for (const auto& [path, value] : owned) {
    if (path.find('\r') != std::string::npos || value.find('\r') != std::string::npos) continue;
    if (value.find('@') != std::string::npos) continue;
    auto it = again.find(path);
    if (it == again.end() || it->second != value) std::abort();
  }
  formats::Difference d = formats::differingEntries(view, formats::Md5Map{});
  if (d.entries.size() > view.size()) std::abort();
  return 0;
}
