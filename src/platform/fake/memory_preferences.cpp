/*
 * Keeps preferences in a map, logs each change to writes_ in call order, and copies the map to
 * flushed_ on a successful flush.
 */
#include "launcher/platform/fake/memory_preferences.h"

namespace launcher::platform {

std::string MemoryPreferences::getString(const std::string& key, const std::string& defaultValue) const {
  auto it = values_.find(key);
  return it == values_.end() ? defaultValue : it->second;
}

void MemoryPreferences::setString(const std::string& key, const std::string& value) {
  values_[key] = value;
  writes_.push_back(key + "=" + value);
}

void MemoryPreferences::remove(const std::string& key) {
  values_.erase(key);
  writes_.push_back("-" + key);
}

bool MemoryPreferences::flush() {
  ++flushes_;
  // A failed flush is still counted and leaves the earlier flushed_ as it was.
  if (failFlush) return false;
  flushed_ = values_;
  return true;
}

}  // namespace launcher::platform
