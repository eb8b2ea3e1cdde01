#pragma once
// Text operations offered to the game client. Texts are byte strings and positions count bytes
// from 1. Search patterns are in the script runtime's pattern language and are matched by the
// runtime's own matcher, given by the caller. No operation keeps state; the operations with a
// matcher run on the matcher's thread, the others on any.

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/platform/pattern_matcher.h"
#include "launcher/platform/value.h"

namespace launcher::clientutil {

using platform::PatternError;
using platform::PatternMatcher;

// Hours, minutes and seconds as "%02d:%02d:%02d"; hours are not wrapped (360000 gives
// "100:00:00") and fractions are dropped. A negative count gives what the script runtime's floor
// and modulo give (-1 is "-1:59:59"); a count beyond the 64-bit range is clamped, NaN counts as 0.
std::string formatDuration(double seconds);

// The name cut after its first "?jpg", else "?png", else "?swf" ("?" any one byte), in that order
// of preference; a cut at "swf" whose last extension is exactly "swf" ends in "png" instead.
// "" when none of the three occurs. bigjpg.png gives "bigjpg".
std::string fixImageName(std::string_view name);

struct Intercepted {
  std::string text;
  std::optional<std::size_t> position;  // 1-based start of the first match; nullopt when none
};
// The text before the first match of `pattern` (with the match's first byte when `keep`) and the
// match's position; the whole text without a position when nothing matches. Throws PatternError.
Intercepted getInterceptString(PatternMatcher& patterns, std::string_view text, std::string_view pattern,
                               bool keep = false);

// The text without any space (U+0020) anywhere; tabs and line breaks stay. Absent gives "".
std::string trim(std::optional<std::string_view> text);

// Pieces between matches, empty ones included. After a match starting at byte p of the rest, the
// search goes on from the rest's byte p + 1, so a separator longer than one byte leaves its tail
// at the start of the next piece ("a::b::c" at "::" gives a, :b, :c). The split ends when the
// rest is empty, even if the pattern matches the empty text there: the empty rest is the last
// piece ("ab" at "" gives "", "", ""). An empty text gives one empty piece. Throws PatternError.
std::vector<std::string> split(PatternMatcher& patterns, std::string_view text, std::string_view pattern);
// `split` under the name the game client also calls it by.
std::vector<std::string> separateStirng(PatternMatcher& patterns, std::string_view text, std::string_view pattern);

// The text without markup: from each "<" to the next ">" is dropped, as is a stray ">"; a "<"
// without a later ">" drops the rest. Entity references stay as written.
std::string removeHtmlTag(std::string_view text);

// One one-byte text per byte, in order; a multi-byte UTF-8 character gives several entries.
std::vector<std::string> getCharFromString(std::string_view text);

// Why a text given to jsonToTable is not JSON; what() begins with "no json".
class JsonError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Values nested deeper than this are refused, so that neither the conversion nor the script
// runtime's table building can exhaust the stack.
inline constexpr int kMaxJsonDepth = 200;

// Parses JSON text (RFC 8259; parsed only, never run). An object becomes a table of named fields
// (any member name, the last of duplicates wins; a null member is left out); an array becomes a
// sequence in the table's array part with a null element kept as nil at its index; a string,
// number, true or false their value; a lone null gives nil. Throws JsonError for text that does
// not parse, holds invalid UTF-8 in a string, or nests more than kMaxJsonDepth levels.
platform::Value jsonToTable(std::string_view text);

}  // namespace launcher::clientutil
