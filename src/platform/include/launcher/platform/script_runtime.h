#pragma once
// The embedded script runtime that runs the game client. Main thread only.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "launcher/platform/pattern_matcher.h"
#include "launcher/platform/value.h"

namespace launcher::platform {

// Thrown by a HostFunction to raise a script error with this message in the calling script.
struct ScriptError {
  std::string message;
};

class ScriptRuntime {
 public:
  using HostFunction = std::function<std::vector<Value>(const std::vector<Value>& args)>;
  using ErrorReporter = std::function<void(const std::string& error, const std::string& traceback)>;

  virtual ~ScriptRuntime() = default;

  // The runtime's name as its error tag uses it ("LUA" gives "LUA ERROR: ").
  virtual std::string name() const = 0;

  // Appends an entry ("src/") to the module search path.
  virtual void appendModuleSearchPath(const std::string& entry) = 0;
  virtual std::vector<std::string> moduleSearchPath() const = 0;

  // Makes the modules of a zip script archive loadable by dotted name (script/GameClient.lua is
  // `script.GameClient`; compiled chunks too). False, with a logged reason, for a missing or
  // corrupt archive; nothing is loaded from it then.
  virtual bool loadArchive(const std::string& fullPath) = 0;

  // Forgets a module: its loaded value and any loader registered for it in advance.
  virtual void forgetModule(const std::string& name) = 0;
  virtual bool isModuleLoaded(const std::string& name) const = 0;

  // Loads a module (once) and calls its field `function` without arguments. A script error goes
  // to the uncaught-error reporter and gives false.
  virtual bool callModuleFunction(const std::string& module, const std::string& function) = 0;

  // Runs a chunk of source; an error goes to the reporter and gives false.
  virtual bool runString(const std::string& source, const std::string& chunkName) = 0;

  // Called with the error value as text and the call-stack trace (without the reporter's frame).
  virtual void setUncaughtErrorReporter(ErrorReporter reporter) = 0;

  // A global table with plain fields and methods (called as obj:method(...), the object first).
  virtual void setGlobalObject(const std::string& name, const std::map<std::string, Value>& fields,
                               const std::map<std::string, HostFunction>& methods) = 0;
  // A global function of the script side (not a setting: it stays in the runtime's own globals).
  virtual void setGlobalFunction(const std::string& name, HostFunction fn) = 0;
  virtual void removeGlobal(const std::string& name) = 0;
  virtual bool hasGlobal(const std::string& name) const = 0;

  // A module loadable by `require(name)`, the same table every time until forgetModule(name): the
  // entries of `fields` (a table value: its list and its named fields; nil for none) with
  // `functions` set in it as host functions.
  virtual void registerHostModule(const std::string& name, const std::map<std::string, HostFunction>& functions,
                                  const Value& fields) = 0;
  void registerHostModule(const std::string& name, const std::map<std::string, HostFunction>& functions) {
    registerHostModule(name, functions, Value());
  }
  // Fields of the module registered as `name` that scripts read but cannot assign: each read of
  // one calls its getter (no arguments; its first result, nil for none), assigning one raises a
  // script error. Nothing happens when no module is registered under `name`.
  virtual void setReadOnlyFields(const std::string& name, const std::map<std::string, HostFunction>& getters) = 0;
  // A name that `require(name)` refuses with a script error whose message holds `why`, until
  // forgetModule(name).
  virtual void refuseModule(const std::string& name, const std::string& why) = 0;

  // Calls the script global `name` with `args`. Its results; nullopt when the global is not a
  // function (absent included) or when the call raised, which goes to the uncaught-error reporter.
  virtual std::optional<std::vector<Value>> callGlobalFunction(const std::string& name,
                                                               const std::vector<Value>& args) = 0;

  // Memory the runtime uses, in kilobytes.
  virtual double memoryInUseKb() const = 0;

  // The runtime's own pattern matcher (for the utility modules), owned by the runtime.
  virtual PatternMatcher& patterns() = 0;
};

}  // namespace launcher::platform
