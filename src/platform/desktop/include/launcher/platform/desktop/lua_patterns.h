#pragma once
// The pattern matcher of the Lua runtime: the runtime's own string.find on a private state that
// never runs a chunk, so no script can change what a pattern means. Not copyable; the thread that
// uses it only.

#include <lua.hpp>

#include "launcher/platform/pattern_matcher.h"

namespace launcher::platform {

class LuaPatterns final : public PatternMatcher {
 public:
  // Throws std::bad_alloc when the runtime cannot create a state.
  LuaPatterns();
  ~LuaPatterns() override;
  LuaPatterns(const LuaPatterns&) = delete;
  LuaPatterns& operator=(const LuaPatterns&) = delete;

  std::unique_ptr<Search> search(std::string_view text, std::string_view pattern) override;

 private:
  lua_State* L_ = nullptr;
};

}  // namespace launcher::platform
