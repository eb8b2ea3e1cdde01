#include "launcher/launch/trust/server_config.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace launcher::launch {

using platform::Value;

namespace {

// Values the document has no business changing: where files are written, its own elements, and
// the rule the script framework calls. Its own request path (AREA_LIST_URL) it may move, as it may
// move HOSTS: under a key, the envelope of the document at the new path must name that path.
// Upper case (the only names a config child can form); the mixed-case settings are out of reach
// already. The screen configuration and the framework switches are the deployment's to tune and
// stay settable.
constexpr std::array<std::string_view, 5> kLauncherOwned = {
    "DOWNLOAD_PATH",                     // where every download is written
    "AREA_LIST",                         // the document's own areas element
    "RESOURCE",                          // the document's own resources element
    "SDKCONFIG",                         // the document's own sdkconfig element
    "CONFIG_SCREEN_AUTOSCALE_CALLBACK",  // a text would replace the rule the framework calls
};

std::string upperAscii(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// The first content item as a setting value: its text, or the element it begins with; "" if none.
Value firstItemValue(const XmlElement& e) {
  if (e.items.empty()) return Value("");
  if (const auto* text = std::get_if<std::string>(&e.items.front())) return Value(*text);
  return toValue(std::get<XmlElement>(e.items.front()));
}

void applyConfig(platform::Globals& g, const XmlElement& config, const RefusedSetting& refused) {
  for (const auto& child : config.items) {
    const auto* c = std::get_if<XmlElement>(&child);
    if (!c) continue;
    // Always upper case, so the mixed-case settings cannot be reached from here either.
    std::string name = upperAscii(c->label);
    if (!serverMaySet(name)) {
      if (refused) refused(name);
      continue;
    }
    g.set(name, firstItemValue(*c));
  }
  const Value& used = g.get("USEDSDK");
  if (used.isText()) g.set("USEDSDK", used.asText() == "1");
}

}  // namespace

bool serverMaySet(const std::string& name) {
  if (name.empty()) return false;
  return std::find(kLauncherOwned.begin(), kLauncherOwned.end(), name) == kLauncherOwned.end();
}

void applyServerConfiguration(platform::Globals& g, const std::vector<XmlItem>& items,
                              const RefusedSetting& refused) {
  for (const auto& item : items) {
    const auto* e = std::get_if<XmlElement>(&item);
    if (!e) continue;
    if (e->label == "areas") {
      g.set("AREA_LIST", toValue(*e));
    } else if (e->label == "resources") {
      g.set("RESOURCE", toValue(*e));
    } else if (e->label == "config") {
      applyConfig(g, *e, refused);
    } else if (e->label == "sdkconfig") {
      if (!g.get("SDKCONFIG").isTable()) g.set("SDKCONFIG", Value::table());
      auto table = g.get("SDKCONFIG").asTable();
      for (const auto& child : e->items) {
        const auto* c = std::get_if<XmlElement>(&child);
        if (c) table->fields[c->label] = firstItemValue(*c);
      }
    }
  }
}

}  // namespace launcher::launch
