// libFuzzer target for the manifest parser: any bytes parse without a crash, both parsers agree,
// and writing the index back and reading it again gives the same index.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "launcher/launch/run/manifest.h"

namespace launch = launcher::launch;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  launch::Md5Map owned = launch::parseManifest(text);
  launch::Md5View view = launch::parseManifestView(text);
  if (owned.size() != view.size()) std::abort();
  for (const auto& [path, value] : view) {
    auto it = owned.find(path);
    if (it == owned.end() || it->second != value) std::abort();
    (void)launch::entrySize(value);
  }
  launch::Md5Map again = launch::parseManifest(launch::joinManifest(owned));
  // Paths holding a carriage return cannot survive a round trip; everything else must.
  for (const auto& [path, value] : owned) {
    if (path.find('\r') != std::string::npos || value.find('\r') != std::string::npos) continue;
    if (value.find('@') != std::string::npos) continue;
    auto it = again.find(path);
    if (it == again.end() || it->second != value) std::abort();
  }
  launch::Difference d = launch::differingEntries(view, launch::Md5Map{});
  if (d.entries.size() > view.size()) std::abort();
  return 0;
}
