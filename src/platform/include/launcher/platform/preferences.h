#pragma once
// String preferences with defaults, set in memory and persisted on flush. Main thread only.

#include <string>

namespace launcher::platform {

class Preferences {
 public:
  virtual ~Preferences() = default;
  virtual std::string getString(const std::string& key, const std::string& defaultValue) const = 0;
  virtual void setString(const std::string& key, const std::string& value) = 0;
  // Whether a value is set for `key` (set or flushed, not yet removed).
  virtual bool contains(const std::string& key) const = 0;
  // Forgets the value of `key`, so getString gives the default again; persisted on flush.
  virtual void remove(const std::string& key) = 0;
  // Persists every value set so far. False when the store could not be written (values stay in memory).
  virtual bool flush() = 0;
};

}  // namespace launcher::platform
