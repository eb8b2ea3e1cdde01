#include "launcher/clientutil/string_util.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <memory>

#include <nlohmann/json.hpp>

namespace launcher::clientutil {

namespace {

// The script runtime's modulo: the result takes the sign of the divisor.
double scriptMod(double a, double b) { return a - std::floor(a / b) * b; }

// The whole part of a number as "%d" writes it, without undefined conversions.
long long wholePart(double d) {
  if (std::isnan(d)) return 0;
  if (d >= 9.2e18) return std::numeric_limits<long long>::max();
  if (d <= -9.2e18) return std::numeric_limits<long long>::min();
  return static_cast<long long>(d);
}

// The first place of "?" + ext, as the 0-based index of ext; npos when none.
std::size_t extensionAfterAnyByte(std::string_view name, std::string_view ext) { return name.find(ext, 1); }

bool lastExtensionIs(std::string_view name, std::string_view ext) {
  std::size_t dot = name.rfind('.');
  // A dot needs at least one byte before it to start an extension.
  return dot != std::string_view::npos && dot >= 1 && name.substr(dot + 1) == ext;
}

}  // namespace

std::string formatDuration(double seconds) {
  const double hours = std::floor(seconds / 3600);
  const double minutes = std::floor(scriptMod(seconds, 3600) / 60);
  const double secs = scriptMod(seconds, 60);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld", wholePart(hours), wholePart(minutes), wholePart(secs));
  return buf;
}

std::string fixImageName(std::string_view name) {
  for (std::string_view ext : {"jpg", "png"}) {
    std::size_t at = extensionAfterAnyByte(name, ext);
    if (at != std::string_view::npos) return std::string(name.substr(0, at + ext.size()));
  }
  std::size_t at = extensionAfterAnyByte(name, "swf");
  if (at == std::string_view::npos) return "";
  std::string cut(name.substr(0, at + 3));
  if (lastExtensionIs(cut, "swf")) cut.replace(cut.size() - 3, 3, "png");
  return cut;
}

Intercepted getInterceptString(PatternMatcher& patterns, std::string_view text, std::string_view pattern, bool keep) {
  std::optional<platform::PatternMatch> m = patterns.find(text, pattern);
  if (!m) return {std::string(text), std::nullopt};
  std::size_t length = keep ? m->first : m->first - 1;
  return {std::string(text.substr(0, length)), m->first};
}

std::string trim(std::optional<std::string_view> text) {
  std::string out;
  if (!text) return out;
  out.reserve(text->size());
  for (char c : *text) {
    if (c != ' ') out += c;
  }
  return out;
}

namespace {

// The split loop over any search that gives the 1-based start of the first match at or after a
// position of the whole text.
template <typename FirstMatchFrom>
std::vector<std::string> splitPieces(std::string_view text, FirstMatchFrom firstMatchFrom) {
  std::vector<std::string> pieces;
  std::size_t k = 1;  // 1-based start of the rest
  while (k <= text.size()) {
    std::optional<std::size_t> p = firstMatchFrom(k);
    if (!p) break;
    pieces.emplace_back(text.substr(k - 1, *p - k));
    k = *p + 1;
  }
  pieces.emplace_back(k - 1 < text.size() ? text.substr(k - 1) : std::string_view());
  return pieces;
}

std::optional<std::size_t> firstOf(const std::optional<platform::PatternMatch>& m, std::size_t offset) {
  return m ? std::optional<std::size_t>(m->first + offset) : std::nullopt;
}

// Whether the pattern holds a frontier item ("%f"), the one item that looks at the byte before
// the search start, so that a search from an offset differs from a search of the cut text.
bool hasFrontier(std::string_view pattern) {
  for (std::size_t i = 0; i + 1 < pattern.size(); ++i) {
    if (pattern[i] != '%') continue;
    if (pattern[i + 1] == 'f') return true;
    ++i;  // the escaped character is never the start of an item
  }
  return false;
}

}  // namespace

std::vector<std::string> split(PatternMatcher& patterns, std::string_view text, std::string_view pattern) {
  // Searching the whole text from an offset equals searching the cut rest, except for a frontier,
  // which sees the byte before the offset; only then is the rest cut and handed over each time.
  if (hasFrontier(pattern)) {
    return splitPieces(text, [&](std::size_t k) { return firstOf(patterns.find(text.substr(k - 1), pattern), k - 1); });
  }
  const auto whole = patterns.search(text, pattern);
  return splitPieces(text, [&](std::size_t k) { return firstOf(whole->find(k), 0); });
}

std::vector<std::string> separateStirng(PatternMatcher& patterns, std::string_view text, std::string_view pattern) {
  return split(patterns, text, pattern);
}

std::string removeHtmlTag(std::string_view text) {
  std::string out;
  bool insideTag = false;
  for (char c : text) {
    if (c == '<') insideTag = true;
    else if (c == '>') insideTag = false;
    if (!insideTag && c != '>') out += c;
  }
  return out;
}

std::vector<std::string> getCharFromString(std::string_view text) {
  std::vector<std::string> out;
  out.reserve(text.size());
  for (char c : text) out.emplace_back(1, c);
  return out;
}

namespace {

using Json = nlohmann::json;

// Builds the value while parsing, so no intermediate document is kept and depth stays bounded.
class ValueBuilder final : public nlohmann::json_sax<Json> {
 public:
  platform::Value result() { return std::move(root_); }
  const std::string& error() const { return error_; }

  bool null() override { return put(platform::Value()); }
  bool boolean(bool b) override { return put(b); }
  bool number_integer(number_integer_t n) override { return put(static_cast<double>(n)); }
  bool number_unsigned(number_unsigned_t n) override { return put(static_cast<double>(n)); }
  bool number_float(number_float_t d, const string_t&) override { return put(d); }
  bool string(string_t& s) override { return put(std::move(s)); }
  bool binary(binary_t&) override { return fail("binary values are not JSON"); }

  bool start_object(std::size_t) override { return open(false); }
  bool key(string_t& k) override {
    open_.back().key = std::move(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(true); }
  bool end_array() override { return close(); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    std::string what = ex.what();
    // Drop the library's "[json.exception.parse_error.101] " tag; keep the reason.
    std::size_t tagEnd = what.find("] ");
    return fail(tagEnd == std::string::npos ? what : what.substr(tagEnd + 2));
  }

 private:
  struct Open {
    std::shared_ptr<platform::Table> table;
    bool isArray;
    std::string key;
  };

  bool fail(std::string reason) {
    error_ = std::move(reason);
    return false;
  }

  bool open(bool isArray) {
    if (open_.size() >= static_cast<std::size_t>(kMaxJsonDepth)) {
      return fail("nested deeper than " + std::to_string(kMaxJsonDepth) + " levels");
    }
    open_.push_back({std::make_shared<platform::Table>(), isArray, {}});
    return true;
  }

  bool close() {
    platform::Value done(std::move(open_.back().table));
    open_.pop_back();
    return put(std::move(done));
  }

  bool put(platform::Value v) {
    if (open_.empty()) {
      root_ = std::move(v);
      return true;
    }
    Open& top = open_.back();
    if (top.isArray) {
      top.table->array.push_back(std::move(v));
    } else if (v.isNil()) {
      top.table->fields.erase(top.key);  // a later null still replaces an earlier member
    } else {
      top.table->fields[top.key] = std::move(v);
    }
    return true;
  }

  std::vector<Open> open_;
  platform::Value root_;
  std::string error_;
};

}  // namespace

platform::Value jsonToTable(std::string_view text) {
  ValueBuilder builder;
  if (!Json::sax_parse(text.begin(), text.end(), &builder)) {
    throw JsonError("no json: " + (builder.error().empty() ? std::string("not a JSON text") : builder.error()));
  }
  return builder.result();
}

}  // namespace launcher::clientutil
