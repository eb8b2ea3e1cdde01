#include "launcher/launch/core/xml_util.h"

#include <memory>
#include <utility>

namespace launcher::launch {

namespace {

platform::Value elementShell(const XmlElement& e, platform::Table** table) {
  auto t = std::make_shared<platform::Table>();
  t->fields["label"] = platform::Value(e.label);
  auto xarg = std::make_shared<platform::Table>();
  for (const auto& [name, value] : e.xarg) xarg->fields[name] = platform::Value(value);
  t->fields["xarg"] = platform::Value(std::move(xarg));
  if (e.empty) t->fields["empty"] = platform::Value(1);
  *table = t.get();
  return platform::Value(std::move(t));
}

platform::Value convert(const std::vector<XmlItem>& rootItems, const XmlElement* rootElement) {
  platform::Table* rootTable = nullptr;
  platform::Value root;
  if (rootElement) {
    root = elementShell(*rootElement, &rootTable);
  } else {
    auto t = std::make_shared<platform::Table>();
    rootTable = t.get();
    root = platform::Value(std::move(t));
  }
  std::vector<std::pair<const std::vector<XmlItem>*, platform::Table*>> work{{&rootItems, rootTable}};
  while (!work.empty()) {
    auto [items, table] = work.back();
    work.pop_back();
    table->array.reserve(items->size());
    for (const XmlItem& item : *items) {
      if (const auto* text = std::get_if<std::string>(&item)) {
        table->array.emplace_back(*text);
        continue;
      }
      const auto& child = std::get<XmlElement>(item);
      platform::Table* childTable = nullptr;
      table->array.push_back(elementShell(child, &childTable));
      work.emplace_back(&child.items, childTable);
    }
  }
  return root;
}

}  // namespace

platform::Value toValue(const XmlElement& element) { return convert(element.items, &element); }

platform::Value toValue(const std::vector<XmlItem>& items) { return convert(items, nullptr); }

}  // namespace launcher::launch
