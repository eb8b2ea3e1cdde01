#pragma once
// Preferences for tests: values in memory, with what was flushed kept apart from what was only
// set, so a test can tell a flushed value from one that would be lost at the next launch.

#include <map>
#include <string>
#include <vector>

#include "launcher/platform/preferences.h"

namespace launcher::platform {

class MemoryPreferences final : public Preferences {
 public:
  MemoryPreferences() = default;
  // Starts as if `values` had been flushed by an earlier launch.
  explicit MemoryPreferences(std::map<std::string, std::string> values) : values_(values), flushed_(std::move(values)) {}

  std::string getString(const std::string& key, const std::string& defaultValue) const override;
  void setString(const std::string& key, const std::string& value) override;
  bool contains(const std::string& key) const override { return values_.count(key) != 0; }
  void remove(const std::string& key) override;
  // Copies every value to the flushed set; false (nothing copied) while failFlush is on.
  bool flush() override;

  bool failFlush = false;
  int flushCount() const { return flushes_; }
  // Every setString call in order, as key=value.
  const std::vector<std::string>& writes() const { return writes_; }
  const std::map<std::string, std::string>& values() const { return values_; }
  const std::map<std::string, std::string>& flushed() const { return flushed_; }

 private:
  std::map<std::string, std::string> values_;
  std::map<std::string, std::string> flushed_;
  std::vector<std::string> writes_;
  int flushes_ = 0;
};

}  // namespace launcher::platform
