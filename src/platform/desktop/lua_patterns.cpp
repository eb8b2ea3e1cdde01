#include "launcher/platform/desktop/lua_patterns.h"

#include <new>
#include <string>

namespace launcher::platform {

namespace {

// Above this size a released text is collected at once instead of waiting for the next cycle.
constexpr std::size_t kCollectAfterBytes = 1 << 20;

// Slots of the search stack: the runtime's find, the text, the pattern.
constexpr int kFindSlot = 1;
constexpr int kTextSlot = 2;
constexpr int kPatternSlot = 3;

class LuaSearch final : public PatternMatcher::Search {
 public:
  LuaSearch(lua_State* L, std::size_t textSize) : L_(L), textSize_(textSize) {}
  ~LuaSearch() override;
  std::optional<PatternMatch> find(std::size_t init) const override;

 private:
  lua_State* L_;
  std::size_t textSize_;
};

LuaSearch::~LuaSearch() {
  lua_settop(L_, 0);
  if (textSize_ >= kCollectAfterBytes) lua_gc(L_, LUA_GCCOLLECT, 0);
}

std::optional<PatternMatch> LuaSearch::find(std::size_t init) const {
  const int base = lua_gettop(L_);
  lua_pushvalue(L_, kFindSlot);
  lua_pushvalue(L_, kTextSlot);
  lua_pushvalue(L_, kPatternSlot);
  lua_pushnumber(L_, static_cast<lua_Number>(init));
  if (lua_pcall(L_, 3, 2, 0) != 0) {
    std::string message = lua_isstring(L_, -1) ? lua_tostring(L_, -1) : "pattern error";
    lua_settop(L_, base);
    throw PatternError(message);
  }
  std::optional<PatternMatch> match;
  if (!lua_isnil(L_, -2)) {
    match = PatternMatch{static_cast<std::size_t>(lua_tonumber(L_, -2)), static_cast<std::size_t>(lua_tonumber(L_, -1))};
  }
  lua_settop(L_, base);
  return match;
}

}  // namespace

LuaPatterns::LuaPatterns() : L_(luaL_newstate()) {
  if (!L_) throw std::bad_alloc();
  // Only the string library: this state never runs a chunk.
  lua_pushcfunction(L_, luaopen_string);
  lua_pushstring(L_, LUA_STRLIBNAME);
  if (lua_pcall(L_, 1, 0, 0) != 0) {
    lua_close(L_);
    throw std::bad_alloc();
  }
  lua_settop(L_, 0);
}

LuaPatterns::~LuaPatterns() { lua_close(L_); }

std::unique_ptr<PatternMatcher::Search> LuaPatterns::search(std::string_view text, std::string_view pattern) {
  lua_settop(L_, 0);
  lua_getglobal(L_, LUA_STRLIBNAME);
  lua_getfield(L_, -1, "find");
  lua_remove(L_, -2);
  lua_pushlstring(L_, text.data(), text.size());
  lua_pushlstring(L_, pattern.data(), pattern.size());
  return std::make_unique<LuaSearch>(L_, text.size());
}

}  // namespace launcher::platform
