/*
 * Declares a runtime that owns one lua_State for its whole life and lets the host and its scripts
 * call each other. Host calls enter through the public methods, scripts come back through the
 * static callbacks, and push and read translate the values that cross. The Lua state holds the
 * address of this object and of entries in hostFunctions_, which is why the class can be neither
 * copied nor moved.
 */
#pragma once
// The script runtime on LuaJIT. Process-wide settings live in platform::Globals and appear to
// scripts as ordinary globals, both ways; zip script archives are searched by dotted module name.

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "launcher/platform/globals.h"
#include "launcher/platform/script_runtime.h"

struct lua_State;

namespace launcher::platform {

class LuaRuntime final : public ScriptRuntime {
 public:
  // Both references are kept, so globals and log must outlive the runtime.
  LuaRuntime(Globals& globals, Log& log);
  ~LuaRuntime() override;
  LuaRuntime(const LuaRuntime&) = delete;
  LuaRuntime& operator=(const LuaRuntime&) = delete;

  std::string name() const override { return "LUA"; }
  void appendModuleSearchPath(const std::string& entry) override;
  std::vector<std::string> moduleSearchPath() const override { return searchPath_; }
  // All or nothing: false when the archive cannot be opened or one of its modules cannot be read,
  // and then none of its modules is added.
  bool loadArchive(const std::string& fullPath) override;
  void forgetModule(const std::string& name) override;
  bool isModuleLoaded(const std::string& name) const override;
  bool callModuleFunction(const std::string& module, const std::string& function) override;
  bool runString(const std::string& source, const std::string& chunkName) override;
  void setUncaughtErrorReporter(ErrorReporter reporter) override { reporter_ = std::move(reporter); }
  void setGlobalObject(const std::string& name, const std::map<std::string, Value>& fields,
                       const std::map<std::string, HostFunction>& methods) override;
  void setGlobalFunction(const std::string& name, HostFunction fn) override;
  void removeGlobal(const std::string& name) override;
  bool hasGlobal(const std::string& name) const override;
  using ScriptRuntime::registerHostModule;
  void registerHostModule(const std::string& name, const std::map<std::string, HostFunction>& functions,
                          const Value& fields) override;
  void setReadOnlyFields(const std::string& name, const std::map<std::string, HostFunction>& getters) override;
  void refuseModule(const std::string& name, const std::string& why) override;
  // Nullopt when the global is not a function or the call raises; a call that returns nothing
  // gives an empty vector instead.
  std::optional<std::vector<Value>> callGlobalFunction(const std::string& name,
                                                       const std::vector<Value>& args) override;
  double memoryInUseKb() const override;
  PatternMatcher& patterns() override;

  // Modules found in loaded archives, newest archive first (for diagnostics and tests).
  std::vector<std::string> archiveModules() const;
  lua_State* state() const { return L_; }

  // Conversions used by the bridge; depth-limited so cyclic tables cannot recurse forever.
  static void push(lua_State* L, const Value& v, int depth = 0);
  static Value read(lua_State* L, int index, int depth = 0);

 private:
  struct Archive {
    std::string path;
    std::map<std::string, std::string> modules;  // dotted name -> chunk bytes
  };
  static int searcher(lua_State* L);
  static int callHost(lua_State* L);
  static int messageHandler(lua_State* L);
  static int globalIndex(lua_State* L);
  static int globalNewIndex(lua_State* L);
  static int logPrint(lua_State* L);
  static int refusedLoader(lua_State* L);
  static int readOnlyIndex(lua_State* L);
  static int readOnlyNewIndex(lua_State* L);
  // Expects the function and then its nargs arguments on top of the stack, and consumes them
  // whether or not the call succeeds.
  bool protectedCall(int nargs, int nresults);
  void pushHostFunction(HostFunction fn, bool isMethod);

  Globals& globals_;
  Log& log_;
  lua_State* L_;
  std::vector<std::string> searchPath_;
  std::deque<Archive> archives_;  // front = newest
  // Closures hold the address of their entry, and a deque leaves its entries in place when it
  // grows at the end. The bool is true when the first script argument is self and must be dropped.
  std::deque<std::pair<HostFunction, bool>> hostFunctions_;
  ErrorReporter reporter_;
  std::unique_ptr<PatternMatcher> patterns_;  // made on first use
};

}  // namespace launcher::platform
