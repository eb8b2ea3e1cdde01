#pragma once
// Search patterns in the script runtime's own pattern language, matched by the runtime's own
// matcher, so a pattern the game client passes behaves exactly as it would in a script.

#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

struct lua_State;

namespace clientutil {

// A malformed pattern ("%" at its end, an unclosed "[") or one too complex to match; what() is the
// runtime's own message.
class PatternError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// 1-based byte positions of a match, inclusive; `last` is `first - 1` for an empty match.
struct Match {
  std::size_t first = 0;
  std::size_t last = 0;
};

// Owns a private runtime state used only to run its pattern search; one per thread, since a state
// must not be shared between threads. Not copyable.
class LuaPatterns {
 public:
  // Throws std::bad_alloc when the runtime cannot create a state.
  LuaPatterns();
  ~LuaPatterns();
  LuaPatterns(const LuaPatterns&) = delete;
  LuaPatterns& operator=(const LuaPatterns&) = delete;

  // The matcher of the calling thread, created on first use and reused.
  static LuaPatterns& forThisThread();

  // One text held in the runtime for several searches, so a long text is handed over once rather
  // than once per search. Valid until the next call to `search` on the same LuaPatterns.
  class Search {
   public:
    ~Search();
    Search(const Search&) = delete;
    Search& operator=(const Search&) = delete;

    // The first match of the pattern at or after byte `init` (1-based) of the whole text, as the
    // runtime's find gives it; nullopt when there is none. Throws PatternError.
    std::optional<Match> find(std::size_t init) const;

   private:
    friend class LuaPatterns;
    Search(lua_State* L, std::size_t textSize) : L_(L), textSize_(textSize) {}
    lua_State* L_;
    std::size_t textSize_;
  };

  Search search(std::string_view text, std::string_view pattern);

  // One search from the start of `text`. Throws PatternError.
  std::optional<Match> find(std::string_view text, std::string_view pattern);

 private:
  lua_State* L_ = nullptr;
};

// Whether the pattern holds a frontier item ("%f"), the one item that looks at the byte before
// the search start, so that a search from an offset differs from a search of the cut text.
bool hasFrontier(std::string_view pattern);

}  // namespace clientutil
