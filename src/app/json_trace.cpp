/*
 * Turns an event and its fields into one line of JSON and appends it to the trace file, with the
 * time counted from the trace's construction. Values are converted recursively by toJson, except a
 * report's text body, which is parsed and embedded as JSON when it is valid.
 */
#include "app/json_trace.h"

#include <nlohmann/json.hpp>

namespace launcher::app {

namespace {
nlohmann::json toJson(const platform::Value& v, int depth = 0) {
  // Tables nested deeper than 32 levels become null, which also ends the recursion for a table
  // that contains itself.
  if (v.isNil() || depth > 32) return nullptr;
  if (v.isBool()) return v.asBool();
  if (v.isNumber()) {
    double d = v.asNumber();
    if (d == static_cast<double>(static_cast<int64_t>(d)) && d > -9e15 && d < 9e15) return static_cast<int64_t>(d);
    return d;
  }
  if (v.isText()) return v.asText();
  const platform::Table& t = *v.asTable();
  if (t.fields.empty()) {
    nlohmann::json a = nlohmann::json::array();
    for (const auto& item : t.array) a.push_back(toJson(item, depth + 1));
    return a;
  }
  nlohmann::json o = nlohmann::json::object();
  for (const auto& [k, fv] : t.fields) o[k] = toJson(fv, depth + 1);
  // A table with named fields becomes an object, its array part keyed from one: the first two
  // items get "1" and "2".
  for (size_t i = 0; i < t.array.size(); ++i) o[std::to_string(i + 1)] = toJson(t.array[i], depth + 1);
  return o;
}
}  // namespace

JsonLinesTrace::JsonLinesTrace(const std::string& path, const engine::Clock& clock)
    : path_(path), clock_(clock), start_(clock.now()) {
  if (!path_.empty()) file_ = std::fopen(path_.c_str(), "w");
}

JsonLinesTrace::~JsonLinesTrace() {
  if (file_) std::fclose(file_);
}

std::string traceLineJson(double t, const std::string& event, const platform::Trace::Fields& fields) {
  nlohmann::json line = nlohmann::json::object();
  line["t"] = t;
  line["event"] = event;
  for (const auto& [k, v] : fields) {
    // A report body is itself JSON: show it as an object, not as an escaped string.
    if (event == "report" && k == "body" && v.isText()) {
      auto parsed = nlohmann::json::parse(v.asText(), nullptr, false);
      if (!parsed.is_discarded()) {
        line[k] = std::move(parsed);
        continue;
      }
    }
    line[k] = toJson(v);
  }
  // Invalid UTF-8 is replaced, where the default handler would throw.
  return line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void JsonLinesTrace::record(const std::string& event, const Fields& fields) {
  if (!file_) return;
  const std::string text = traceLineJson(clock_.now() - start_, event, fields);
  std::fputs(text.c_str(), file_);
  std::fputc('\n', file_);
  // Flushed per event, so earlier lines survive a crash.
  std::fflush(file_);
}

}  // namespace launcher::app
