/*
 * Converts script values to and from text and numbers, compares them, and looks up and tears down
 * tables. A Value keeps one kind of content at a time in v_, with tables behind a shared pointer.
 * toText relies on formatNumber for numbers, while toNumber reads text through the shared decimal
 * parser. The Table destructor empties values through takeTable.
 */
#include "launcher/platform/value.h"

#include <cmath>
#include <cstdio>

#include "launcher/formats/decimal.h"

namespace launcher::platform {

Value Value::list(std::vector<Value> items) {
  auto t = std::make_shared<Table>();
  t->array = std::move(items);
  return Value(t);
}

Value Value::list(const std::vector<std::string>& items) {
  auto t = std::make_shared<Table>();
  for (const auto& s : items) t->array.emplace_back(s);
  return Value(t);
}

Value Value::table() { return Value(std::make_shared<Table>()); }

bool Value::toNumber(double* out) const {
  if (isNumber()) {
    *out = asNumber();
    return true;
  }
  return isText() && formats::scriptNumber(asText(), out);
}

std::string formatNumber(double d) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  char buf[64];
  // Fourteen significant digits and no trailing zeros: 3.0 gives "3", 0.1 gives "0.1".
  std::snprintf(buf, sizeof buf, "%.14g", d);
  return buf;
}

std::string Value::toText() const {
  if (isText()) return asText();
  if (isNumber()) return formatNumber(asNumber());
  if (isBool()) return asBool() ? "true" : "false";
  return "";
}

bool Value::operator==(const Value& o) const {
  if (v_.index() != o.v_.index()) return false;
  if (isTable()) return asTable() == o.asTable();
  return v_ == o.v_;
}

std::shared_ptr<Table> Value::takeTable() {
  if (!isTable()) return nullptr;
  auto t = std::move(std::get<std::shared_ptr<Table>>(v_));
  v_ = std::monostate{};
  return t;
}

// Frees nested tables in a loop rather than by recursion, so a deep chain cannot exhaust the
// stack. Children with no other owner wait in pending; by the time one dies, its own values are
// already emptied.
Table::~Table() {
  std::vector<std::shared_ptr<Table>> pending;
  auto collect = [&pending](Table& t) {
    for (auto& v : t.array)
      if (auto child = v.takeTable(); child && child.use_count() == 1) pending.push_back(std::move(child));
    for (auto& [k, v] : t.fields)
      if (auto child = v.takeTable(); child && child.use_count() == 1) pending.push_back(std::move(child));
  };
  collect(*this);
  while (!pending.empty()) {
    auto t = std::move(pending.back());
    pending.pop_back();
    collect(*t);
  }
}

const Value& Table::field(const std::string& name) const {
  static const Value kNil;
  auto it = fields.find(name);
  return it == fields.end() ? kNil : it->second;
}

}  // namespace launcher::platform
