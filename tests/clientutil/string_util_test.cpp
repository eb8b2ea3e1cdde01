/*
 * Checks the string helpers mostly through tables of input and expected result: duration text,
 * image names, pattern cuts and splits, tag removal, byte lists and JSON. The pattern helpers take
 * a matcher as their first argument, and the tests get it from one accessor that keeps an instance
 * per thread, so within a thread its state carries over from call to call. Splitting is checked
 * twice, against fixed tables and against a Lua loop run in a Lua state of its own. The JSON tests
 * walk the resulting tables and pin down how nulls, duplicate keys, malformed text and deep
 * nesting are treated.
 */
#include "launcher/clientutil/string_util.h"

#include <gtest/gtest.h>
#include <lua.hpp>

#include <cmath>
#include <thread>

#include "launcher/platform/desktop/lua_patterns.h"

namespace launcher::clientutil {
namespace {

// The runtime's matcher, one per thread as each runtime would have its own.
platform::PatternMatcher& matcher() {
  // Built on a thread's first call and destroyed when that thread ends, so the returned reference
  // must stay on the thread that asked for it.
  thread_local platform::LuaPatterns patterns;
  return patterns;
}

using Pieces = std::vector<std::string>;
using platform::Value;

TEST(StringUtilTest, FormatDurationTable) {
  // Fractions are dropped and hours are not wrapped at a day: 3725.9 leaves 1 hour, 2 minutes and
  // 5 seconds, and 360000 gives 100 hours. Negative input rounds downward at the hour, so -1 is
  // hour -1 plus 3599 seconds, "-1:59:59". NaN counts as zero.
  const std::pair<double, std::string> cases[] = {
      {0, "00:00:00"},      {59, "00:00:59"},       {60, "00:01:00"},     {3600, "01:00:00"},
      {86399, "23:59:59"},  {45296, "12:34:56"},    {3725.9, "01:02:05"}, {360000, "100:00:00"},
      {59.999, "00:00:59"}, {-1, "-1:59:59"},       {NAN, "00:00:00"},
  };
  for (const auto& [seconds, want] : cases) {
    SCOPED_TRACE(seconds);
    EXPECT_EQ(formatDuration(seconds), want);
  }
}

TEST(StringUtilTest, FixImageNameTable) {
  // A name ends right after the extension that was found, which drops any query text, and an swf
  // becomes a png of the same stem. Names with no supported extension give the empty string, not
  // the input, as "a.gif" and "a.jpeg" show.
  const std::pair<std::string, std::string> cases[] = {
      {"a.png?v=2", "a.png"},
      {"http://cdn/x/icon.jpg?t=1&s=png", "http://cdn/x/icon.jpg"},
      {"a.jpg", "a.jpg"},
      {"a.swf", "a.png"},
      {"a.b.swf?x", "a.b.png"},
      {"xswf.swf", "xswf"},          // cut at the first "?swf", which has no extension of its own
      {".swf", ".swf"},              // a leading dot starts no extension
      {"bigjpg.png", "bigjpg"},      // any byte may stand before the extension
      {"b.png.jpg", "b.png.jpg"},    // jpg is preferred wherever it stands
      {"b.jpg.png", "b.jpg"},
      {"x.png.swf", "x.png"},
      {"jpg", ""},                   // needs one byte before the extension
      {"a.jpeg", ""},
      {"a.gif", ""},
      {"", ""},
  };
  for (const auto& [name, want] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(fixImageName(name), want);
  }
}

TEST(StringUtilTest, GetInterceptStringTable) {
  struct Case {
    std::string text, pattern;
    bool keep;
    std::string want;
    // One-based index of the first matched byte, or nullopt when nothing matched, in which case
    // the text comes back whole. In "name_12.png" the pattern "%d+" matches at 6, so the text is
    // the five bytes before it; with keep set, the byte at the position is included too.
    std::optional<std::size_t> position;
  };
  const Case cases[] = {
      {"abc", ".", false, "", 1},
      {"abc", ".", true, "a", 1},
      {"name_12.png", "_", false, "name", 5},
      {"name_12.png", "_", true, "name_", 5},
      {"name_12.png", "%d+", false, "name_", 6},  // a pattern, not plain text
      {"a.b", "%.", false, "a", 2},
      {"nothing", "x", false, "nothing", std::nullopt},
      {"nothing", "x", true, "nothing", std::nullopt},
      {"", ".", false, "", std::nullopt},
      {"abc", "", false, "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("'" + c.text + "' at '" + c.pattern + "' keep=" + std::to_string(c.keep));
    Intercepted got = getInterceptString(matcher(), c.text, c.pattern, c.keep);
    EXPECT_EQ(got.text, c.want);
    EXPECT_EQ(got.position, c.position);
  }
}

TEST(StringUtilTest, TrimRemovesEverySpaceAndOnlySpaces) {
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {std::nullopt, ""},   {"", ""},           {"   ", ""},
      {" a b  c ", "abc"},  {"\ta\n", "\ta\n"}, {"\xE4\xBD\xA0 \xE5\xA5\xBD", "\xE4\xBD\xA0\xE5\xA5\xBD"},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text.value_or("<absent>"));
    // The view points into the table's own string, which outlives the call. An absent text must
    // give the same empty result as an empty one.
    EXPECT_EQ(trim(text ? std::optional<std::string_view>(*text) : std::nullopt), want);
  }
}

TEST(StringUtilTest, SplitTable) {
  // Each piece ends before a match, and the rest begins one byte after the match's start, however
  // long the match was. So "a1b22c" at "%d+" gives "a", then "b", then an empty piece because the
  // rest "2c" matches at once, and finally "c".
  const std::tuple<std::string, std::string, Pieces> cases[] = {
      {"a,b,c", ",", {"a", "b", "c"}},
      {"a,,b", ",", {"a", "", "b"}},
      {",a,", ",", {"", "a", ""}},
      {"", ",", {""}},
      {"abc", ",", {"abc"}},
      {"a::b::c", "::", {"a", ":b", ":c"}},  // the separator's tail starts the next piece
      {"a.b", ".", {"", "", "", ""}},         // "." is any byte
      {"a.b", "%.", {"a", "b"}},
      {"a1b22c", "%d+", {"a", "b", "", "c"}},
      {"x, y,z", ",%s*", {"x", " y", "z"}},
      {"abc", "^a", {"", "bc"}},             // the anchor holds at the start of each rest
      {"a b", "%f[%a]", {"", " ", ""}},      // a frontier sees each rest as a text of its own
      {"\xE4\xBD\xA0,\xE5\xA5\xBD", ",", {"\xE4\xBD\xA0", "\xE5\xA5\xBD"}},
      // Patterns matching the empty text stop once the rest is empty.
      {"ab", "", {"", "", ""}},
      {"", "", {""}},
      {"abc", "x*", {"", "", "", ""}},
      {"abc", "$", {"abc", ""}},
  };
  for (const auto& [text, pattern, want] : cases) {
    SCOPED_TRACE("'" + text + "' at '" + pattern + "'");
    EXPECT_EQ(split(matcher(), text, pattern), want);
    // The second function must give the same pieces as split for each row, so a change to one has
    // to be made to the other.
    EXPECT_EQ(separateStirng(matcher(), text, pattern), want);
  }
}

// The split as a script would write it, with the rest cut after every match, run by the runtime
// itself; the stop on an empty rest is the one addition.
class ScriptSplit {
 public:
  ScriptSplit() : L_(luaL_newstate()) {
    luaL_openlibs(L_);
    const char* source = R"(
      return function(s, pat)
        local out, rest = {}, s
        while rest ~= "" do
          local p = string.find(rest, pat)
          if not p then break end
          out[#out + 1] = string.sub(rest, 1, p - 1)
          rest = string.sub(rest, p + 1)
        end
        out[#out + 1] = rest
        return out
      end)";
    if (luaL_dostring(L_, source) != 0) ADD_FAILURE() << lua_tostring(L_, -1);
    // luaL_ref pops the returned function and holds it in the registry, which keeps it from being
    // collected and leaves the stack empty between calls.
    ref_ = luaL_ref(L_, LUA_REGISTRYINDEX);
  }
  ~ScriptSplit() { lua_close(L_); }

  Pieces operator()(const std::string& text, const std::string& pattern) {
    lua_rawgeti(L_, LUA_REGISTRYINDEX, ref_);
    // Pushed with explicit sizes, since one of the texts contains zero bytes that a C string would
    // be cut at.
    lua_pushlstring(L_, text.data(), text.size());
    lua_pushlstring(L_, pattern.data(), pattern.size());
    Pieces out;
    if (lua_pcall(L_, 2, 1, 0) != 0) {
      ADD_FAILURE() << lua_tostring(L_, -1);
    } else {
      // The script only appends strings, so the result is a list without holes and its length is
      // the number of pieces.
      for (int i = 1; i <= static_cast<int>(lua_objlen(L_, -1)); ++i) {
        lua_rawgeti(L_, -1, i);
        std::size_t size = 0;
        const char* piece = lua_tolstring(L_, -1, &size);
        // The copy has to come before the pop: Lua guarantees the pointer only while the string is
        // still on the stack.
        out.emplace_back(piece, size);
        lua_pop(L_, 1);
      }
    }
    // Clears the result table after a good call and the error message after a failed one, so both
    // paths leave the stack as they found it.
    lua_settop(L_, 0);
    return out;
  }

 private:
  lua_State* L_;
  int ref_ = LUA_NOREF;
};

TEST(StringUtilTest, SplitAgreesWithTheScriptFormOverManyPatterns) {
  ScriptSplit scriptSplit;
  const std::string texts[] = {
      "", "a", "a,b,,c,", "hello world  x", "  lead and trail  ", "k1=v1;k2=v2;;k3",
      std::string("x\0y\0z", 5), "aaaa", "ab12cd345ef", "\xE4\xBD\xA0\xE5\xA5\xBD,\xE4\xB8\x96",
  };
  // Several of these can match the empty text ("%s*", "a-", "$" and the empty pattern), where a
  // split that did not move on by a byte would never end. "\xBD" cuts inside a multi-byte
  // character, and "%z" finds the zero bytes in the "x\0y\0z" text.
  const std::string patterns[] = {
      ",", ";", " ", "  ", "%s+", "%s*", "%d", "%d+", "%a+", "[,;]", "[^%w]", "^.", "^%s",
      "$", ".$", "a-", "(a)", "%f[%w]", "%f[%W]", "%%f", "aa", "\xBD", "=", "%z", "",
  };
  for (const std::string& text : texts) {
    for (const std::string& pattern : patterns) {
      SCOPED_TRACE("'" + text + "' at '" + pattern + "'");
      EXPECT_EQ(split(matcher(), text, pattern), scriptSplit(text, pattern));
    }
  }
}

TEST(StringUtilTest, SplitOfALongTextKeepsEveryPiece) {
  std::string text;
  // 200000 digits, each followed by a comma, make 200001 pieces with an empty one at the end;
  // piece 123456 is 123456 % 10 = 6. Copying the whole rest after each match would move about
  // 200000 bytes per match on average.
  for (int i = 0; i < 200000; ++i) text += std::to_string(i % 10) + ",";
  Pieces pieces = split(matcher(), text, ",");
  // Fatal on a mismatch, because the next lines index into the list.
  ASSERT_EQ(pieces.size(), 200001u);
  EXPECT_EQ(pieces[123456], "6");
  EXPECT_EQ(pieces.back(), "");
}

TEST(StringUtilTest, MalformedPatternsRaiseTheRuntimeMessage) {
  for (const char* pattern : {"%", "[a", "(", "%b", "%f"}) {
    SCOPED_TRACE(pattern);
    EXPECT_THROW(split(matcher(), "a(b[c%d", pattern), PatternError);
    EXPECT_THROW(getInterceptString(matcher(), "a(b[c%d", pattern), PatternError);
  }
  try {
    // EXPECT_THROW checks only the type, so one pattern is tried again by hand to look at the
    // message text.
    split(matcher(), "abc", "%");
    ADD_FAILURE() << "no error";
  } catch (const PatternError& e) {
    EXPECT_NE(std::string(e.what()).find("malformed pattern"), std::string::npos) << e.what();
  }
  // The matcher stays usable after an error.
  EXPECT_EQ(split(matcher(), "a,b", ","), (Pieces{"a", "b"}));
}

TEST(StringUtilTest, EachThreadMatchesOnItsOwn) {
  auto work = [] {
    for (int i = 0; i < 2000; ++i) {
      if (split(matcher(), "a,b;c", "[,;]") != Pieces{"a", "b", "c"}) return false;
    }
    return true;
  };
  // A plain bool is enough: the other thread writes it, and join() orders that write before the
  // read below. The work returns its verdict, and the expectations run on the main thread.
  bool otherOk = false;
  std::thread other([&] { otherOk = work(); });
  bool ok = work();
  other.join();
  EXPECT_TRUE(ok);
  EXPECT_TRUE(otherOk);
}

TEST(StringUtilTest, RemoveHtmlTagTable) {
  // Everything from a "<" to the next ">" goes, and a ">" outside a tag goes as well: in "<<a>>b"
  // the first ">" closes the tag and the second is dropped alone. An unclosed tag swallows the
  // text to its end. Entities are left undecoded.
  const std::pair<std::string, std::string> cases[] = {
      {"a<b>c</b>d", "acd"},
      {"1 > 0", "1  0"},
      {"plain text", "plain text"},
      {"<font color='#ff0000'>\xE7\xB4\x85</font>", "\xE7\xB4\x85"},
      {"keep &amp; as is<br/>", "keep &amp; as is"},
      {"cut <here and the rest", "cut "},
      {"<<a>>b", "b"},
      {"", ""},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(removeHtmlTag(text), want);
  }
}

TEST(StringUtilTest, GetCharFromStringGivesOneEntryPerByte) {
  EXPECT_EQ(getCharFromString(""), Pieces{});
  EXPECT_EQ(getCharFromString("ab"), (Pieces{"a", "b"}));
  // Two Chinese characters are six bytes.
  EXPECT_EQ(getCharFromString("\xE4\xBD\xA0\xE5\xA5\xBD"),
            (Pieces{"\xE4", "\xBD", "\xA0", "\xE5", "\xA5", "\xBD"}));
  // The zero byte is built with std::string(1, '\0'), since the literal "\0" would convert to an
  // empty string.
  EXPECT_EQ(getCharFromString(std::string("a\0b", 3)), (Pieces{"a", std::string(1, '\0'), "b"}));
}

TEST(StringUtilTest, JsonObjectsBecomeTablesWithoutTheirNullMembers) {
  Value v = jsonToTable(
      R"({"name":"\u4f60x","level":12,"rate":-1.5e2,"vip":true,"ban":false,"gone":null,
          "pos":{"x":1,"y":{"z":"deep"},"none":null},"odd key":1})");
  ASSERT_TRUE(v.isTable());
  const platform::Table& t = *v.asTable();
  EXPECT_TRUE(t.array.empty());
  EXPECT_EQ(t.field("name"), Value("\xE4\xBD\xA0x"));
  EXPECT_EQ(t.field("level"), Value(12));
  EXPECT_EQ(t.field("rate"), Value(-150.0));
  EXPECT_EQ(t.field("vip"), Value(true));
  EXPECT_EQ(t.field("ban"), Value(false));
  // Looks in the map itself: a member stored with a nil value would still count as one.
  EXPECT_EQ(t.fields.count("gone"), 0u);
  EXPECT_EQ(t.field("odd key"), Value(1));
  const Value& pos = t.field("pos");
  ASSERT_TRUE(pos.isTable());
  EXPECT_EQ(pos.asTable()->field("x"), Value(1));
  EXPECT_EQ(pos.asTable()->fields.count("none"), 0u);
  ASSERT_TRUE(pos.asTable()->field("y").isTable());
  EXPECT_EQ(pos.asTable()->field("y").asTable()->field("z"), Value("deep"));
}

TEST(StringUtilTest, JsonScalarsArraysAndDuplicates) {
  EXPECT_EQ(jsonToTable(" 42 "), Value(42));
  EXPECT_EQ(jsonToTable("\"hi\""), Value("hi"));
  EXPECT_EQ(jsonToTable("true"), Value(true));
  EXPECT_TRUE(jsonToTable("null").isNil());
  // 2^64 - 1 has no exact double; the expected literal rounds to 2^64, and the parsed number must
  // be that same double.
  EXPECT_EQ(jsonToTable("18446744073709551615"), Value(18446744073709551615.0));

  Value list = jsonToTable(R"([1,null,"x",{"a":[]}])");
  ASSERT_TRUE(list.isTable());
  const auto& items = list.asTable()->array;
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0], Value(1));
  EXPECT_TRUE(items[1].isNil());  // keeps the later elements at their positions
  EXPECT_EQ(items[2], Value("x"));
  ASSERT_TRUE(items[3].isTable());
  EXPECT_TRUE(items[3].asTable()->field("a").isTable());

  // The last duplicate wins, and a null that comes last also removes what was set before it: "b"
  // is first 3 and then gone.
  Value dup = jsonToTable(R"({"a":1,"a":2,"b":3,"b":null})");
  EXPECT_EQ(dup.asTable()->field("a"), Value(2));
  EXPECT_EQ(dup.asTable()->fields.count("b"), 0u);
}

TEST(StringUtilTest, MalformedJsonFailsWithNoJson) {
  // Only strict JSON with nothing after it is accepted. Lua source must be refused as text and not
  // run, and 1e400 is refused because it lies beyond the range of a double, about 1.8e308.
  const std::string cases[] = {
      "",  "{",  "{\"a\":}",  "{a:1}",  "{'a':1}",  "{\"a\":1,}",  "[1,]",  "tru",  "1 2",
      "{\"a\":1} x",  "return {a=1}",  "os.exit(1)",  "\"\xff\"",  "{\"a\":NaN}",  "/*c*/1",
      "1e400",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    try {
      jsonToTable(text);
      ADD_FAILURE() << "parsed";
    } catch (const JsonError& e) {
      EXPECT_EQ(std::string(e.what()).rfind("no json", 0), 0u) << e.what();
    }
  }
}

TEST(StringUtilTest, JsonNestingIsBounded) {
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  Value v = jsonToTable(nested(kMaxJsonDepth));
  int depth = 0;
  // Steps into the first element until no table is left. The innermost empty array counts too, so
  // "[[]]" gives 2 and the count equals the number of opening brackets.
  for (; v.isTable(); ++depth) v = v.asTable()->array.empty() ? Value() : v.asTable()->array[0];
  EXPECT_EQ(depth, kMaxJsonDepth);
  EXPECT_THROW(jsonToTable(nested(kMaxJsonDepth + 1)), JsonError);
  EXPECT_THROW(jsonToTable(std::string(1000000, '{')), JsonError);
}

}  // namespace
}  // namespace launcher::clientutil
