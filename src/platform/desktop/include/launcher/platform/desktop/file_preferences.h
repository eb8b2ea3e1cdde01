#pragma once
#include <map>
#include <string>

#include "launcher/platform/preferences.h"

namespace launcher::platform {

// Preferences kept in one file ("key<TAB>value" lines, escaped). A missing or corrupt file gives
// the defaults; flush replaces the file atomically.
class FilePreferences final : public Preferences {
 public:
  explicit FilePreferences(std::string path);
  std::string getString(const std::string& key, const std::string& defaultValue) const override;
  void setString(const std::string& key, const std::string& value) override;
  bool contains(const std::string& key) const override { return values_.count(key) != 0; }
  void remove(const std::string& key) override;
  bool flush() override;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::map<std::string, std::string> values_;
};

}  // namespace launcher::platform
