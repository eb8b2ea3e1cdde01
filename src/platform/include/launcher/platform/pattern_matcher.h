#pragma once
// Search patterns in the script runtime's own pattern language, matched by the runtime's own
// matcher, so a pattern the game client passes to a utility module behaves exactly as it would in
// a script. The runtime's thread only.

#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string_view>

namespace launcher::platform {

// A malformed pattern ("%" at its end, an unclosed "[") or one too complex to match; what() is the
// runtime's own message.
class PatternError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// 1-based byte positions of a match, inclusive; `last` is `first - 1` for an empty match.
struct PatternMatch {
  std::size_t first = 0;
  std::size_t last = 0;
};

class PatternMatcher {
 public:
  // One text held for several searches with one pattern, so a long text is handed over once rather
  // than once per search. Valid until the next search() on the same matcher.
  class Search {
   public:
    virtual ~Search() = default;
    // The first match at or after byte `init` (1-based) of the whole text, as the runtime's find
    // gives it; nullopt when there is none. Throws PatternError.
    virtual std::optional<PatternMatch> find(std::size_t init) const = 0;
  };

  virtual ~PatternMatcher() = default;
  // Never null. Throws std::bad_alloc when the runtime has no memory left.
  virtual std::unique_ptr<Search> search(std::string_view text, std::string_view pattern) = 0;

  // One search from the start of `text`. Throws PatternError.
  std::optional<PatternMatch> find(std::string_view text, std::string_view pattern) {
    return search(text, pattern)->find(1);
  }
};

}  // namespace launcher::platform
