#pragma once
// Process-wide named values: the package settings, the screen configuration and what the server
// configuration adds. They outlive every launcher object and are the game client's globals.

#include <functional>
#include <map>
#include <string>

#include "launcher/platform/value.h"

namespace launcher::platform {

class Globals {
 public:
  const Value& get(const std::string& name) const;
  bool has(const std::string& name) const { return !get(name).isNil(); }
  // A setting tested as a switch is on when present and not false.
  bool isOn(const std::string& name) const { return get(name).truthy(); }
  std::string text(const std::string& name) const { return get(name).toText(); }
  // Setting nil removes the name.
  void set(const std::string& name, Value value);
  const std::map<std::string, Value>& all() const { return values_; }

  // Names the script runtime stores here rather than in its own global table: every name made
  // only of upper-case letters, digits and "_", plus the few mixed-case settings.
  static bool isSettingName(const std::string& name);

 private:
  std::map<std::string, Value> values_;
};

// The one global log function. Silencing it makes every later write a no-op.
class Log {
 public:
  using Sink = std::function<void(const std::string&)>;
  explicit Log(Sink sink = {}) : sink_(std::move(sink)) {}
  void write(const std::string& line) const {
    if (sink_ && !silenced_) sink_(line);
  }
  void silence() { silenced_ = true; }
  bool silenced() const { return silenced_; }

 private:
  Sink sink_;
  bool silenced_ = false;
};

}  // namespace launcher::platform
