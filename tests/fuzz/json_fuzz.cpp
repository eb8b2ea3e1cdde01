// Feeds arbitrary bytes to jsonToTable and checks every answer against the library's own document
// parse: the same texts are accepted, the values agree member by member, and a refusal is either
// a text that does not parse or one nested too deep, with a message beginning "no json".

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "launcher/clientutil/string_util.h"

namespace platform = launcher::platform;
namespace clientutil = launcher::clientutil;

namespace {

using Json = nlohmann::json;
using platform::Value;

bool same(const Json& j, const Value& v) {
  switch (j.type()) {
    case Json::value_t::null:
      return v.isNil();
    case Json::value_t::boolean:
      return v.isBool() && v.asBool() == j.get<bool>();
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return v.isNumber() && v.asNumber() == j.get<double>();
    case Json::value_t::string:
      return v.isText() && v.asText() == j.get_ref<const std::string&>();
    case Json::value_t::array: {
      if (!v.isTable() || !v.asTable()->fields.empty() || v.asTable()->array.size() != j.size()) return false;
      for (std::size_t i = 0; i < j.size(); ++i) {
        if (!same(j[i], v.asTable()->array[i])) return false;
      }
      return true;
    }
    case Json::value_t::object: {
      if (!v.isTable() || !v.asTable()->array.empty()) return false;
      const auto& fields = v.asTable()->fields;
      std::size_t present = 0;
      for (const auto& [key, member] : j.items()) {
        if (member.is_null()) {
          if (fields.count(key) != 0) return false;
          continue;
        }
        ++present;
        auto it = fields.find(key);
        if (it == fields.end() || !same(member, it->second)) return false;
      }
      return fields.size() == present;
    }
    default:
      return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Value value;
  std::string error;
  try {
    value = clientutil::jsonToTable(text);
  } catch (const clientutil::JsonError& e) {
    error = e.what();
    if (error.rfind("no json", 0) != 0) std::abort();
  }
  Json document = Json::parse(text.begin(), text.end(), nullptr, false);
  if (document.is_discarded()) {
    if (error.empty()) std::abort();  // accepted what the library refuses
    return 0;
  }
  if (!error.empty()) {
    if (error.find("nested deeper") == std::string::npos) std::abort();  // refused valid JSON
    return 0;
  }
  if (!same(document, value)) std::abort();
  return 0;
}
