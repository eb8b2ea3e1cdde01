/*
 * Setters discard their arguments and queries report absence, so nothing registered here can be
 * seen later: after setGlobalFunction, hasGlobal still returns false. Operations that report a
 * result report failure, except pattern search, which throws. The only state that varies is the
 * memory figure, fixed at construction.
 */
#pragma once
// A script runtime that runs nothing, for tests and tools that exercise the launcher without a
// game client. It only reports a settable memory figure.

#include "launcher/platform/script_runtime.h"

namespace launcher::platform {

class NullScriptRuntime final : public ScriptRuntime {
 public:
  explicit NullScriptRuntime(double memoryKb = 0) : memoryKb_(memoryKb) {}
  std::string name() const override { return "LUA"; }
  void appendModuleSearchPath(const std::string&) override {}
  std::vector<std::string> moduleSearchPath() const override { return {}; }
  // The path is never looked at, so an archive that exists gets the same answer as one that does
  // not.
  bool loadArchive(const std::string&) override { return false; }
  void forgetModule(const std::string&) override {}
  bool isModuleLoaded(const std::string&) const override { return false; }
  bool callModuleFunction(const std::string&, const std::string&) override { return false; }
  bool runString(const std::string&, const std::string&) override { return false; }
  void setUncaughtErrorReporter(ErrorReporter) override {}
  void setGlobalObject(const std::string&, const std::map<std::string, Value>&,
                       const std::map<std::string, HostFunction>&) override {}
  void setGlobalFunction(const std::string&, HostFunction) override {}
  void removeGlobal(const std::string&) override {}
  bool hasGlobal(const std::string&) const override { return false; }
  using ScriptRuntime::registerHostModule;
  // An override hides the base's other overloads of the same name; the using-declaration above
  // keeps them callable on this type.
  void registerHostModule(const std::string&, const std::map<std::string, HostFunction>&, const Value&) override {}
  void setReadOnlyFields(const std::string&, const std::map<std::string, HostFunction>&) override {}
  void refuseModule(const std::string&, const std::string&) override {}
  std::optional<std::vector<Value>> callGlobalFunction(const std::string&, const std::vector<Value>&) override {
    // An empty optional, not an empty list, which could pass for a function that ran and returned
    // no values.
    return std::nullopt;
  }
  double memoryInUseKb() const override { return memoryKb_; }
  // A matcher that refuses every pattern with PatternError.
  PatternMatcher& patterns() override { return noPatterns_; }

 private:
  struct NoPatterns final : PatternMatcher {
    std::unique_ptr<Search> search(std::string_view, std::string_view) override {
      throw PatternError("this runtime matches no patterns");
    }
  };
  double memoryKb_;
  // Held as a member because patterns() returns a reference, which stays valid only while this
  // runtime lives.
  NoPatterns noPatterns_;
};

}  // namespace launcher::platform
