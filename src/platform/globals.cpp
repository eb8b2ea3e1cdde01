/*
 * Holds named values for which nil and absent are the same: set erases the name on nil, and get
 * gives a shared static nil for a name it does not find. isSettingName judges the name alone,
 * without the stored values.
 */
#include "launcher/platform/globals.h"

#include <array>

namespace launcher::platform {

const Value& Globals::get(const std::string& name) const {
  static const Value kNil;
  auto it = values_.find(name);
  return it == values_.end() ? kNil : it->second;
}

void Globals::set(const std::string& name, Value value) {
  if (value.isNil()) {
    values_.erase(name);
  } else {
    values_[name] = std::move(value);
  }
}

bool Globals::isSettingName(const std::string& name) {
  static const std::array<const char*, 7> kMixed = {"AppVersion", "APPResVersion", "BundleID", "AreaId",
                                                    "gamecode",   "packageDefine", "DOWNLOAD_PATH"};
  for (const char* m : kMixed)
    if (name == m) return true;
  if (name.empty()) return false;
  // A letter is required: "A_1" passes, while "_1" and "Ab" do not.
  bool hasLetter = false;
  for (char c : name) {
    if (c >= 'A' && c <= 'Z') {
      hasLetter = true;
    } else if (!(c == '_' || (c >= '0' && c <= '9'))) {
      return false;
    }
  }
  return hasLetter;
}

}  // namespace launcher::platform
