// libFuzzer target for applying a server configuration document: any bytes that parse apply
// without a crash, and whatever the document says, the launcher's own values stay as they were
// and only names the server may set change.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "launcher/launch/trust/server_config.h"

namespace launch = launcher::launch;
namespace platform = launcher::platform;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  launch::XmlCollectResult doc = launch::collect(std::string(text));
  if (!doc.ok()) return 0;
  platform::Globals g;
  g.set("DOWNLOAD_PATH", "/w/1.0.5cached_res/");
  g.set("AREA_LIST_URL", "/arealist_b_1.0.5.xml?_t=1");
  g.set("CONFIG_SCREEN_WIDTH", 960);
  g.set("AppVersion", "1.0.5");
  g.set("ResourcePublicKey", "k");
  const auto before = g.all();
  launch::applyServerConfiguration(g, doc.items, [](const std::string& name) {
    if (launch::serverMaySet(name)) std::abort();  // refused only what it may not set
  });
  for (const char* own : {"DOWNLOAD_PATH", "AREA_LIST_URL", "CONFIG_SCREEN_WIDTH", "AppVersion", "ResourcePublicKey"})
    if (!(g.get(own) == before.at(own))) std::abort();
  for (const auto& [name, value] : g.all()) {
    auto it = before.find(name);
    if (it != before.end() && it->second == value) continue;
    const bool element = name == "AREA_LIST" || name == "RESOURCE" || name == "SDKCONFIG";
    if (!element && !launch::serverMaySet(name)) std::abort();
  }
  return 0;
}
