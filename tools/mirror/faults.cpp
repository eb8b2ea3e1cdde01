#include "faults.h"

#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

namespace launcher::mirror {

namespace {

using nlohmann::json;

const std::set<std::string> kKnownKeys = {"prefix", "regex", "method", "times", "status", "delay_ms",
                                          "drop", "truncate_after", "bytes_per_second", "endless",
                                          "redirect", "cut_fraction"};

bool fail(std::string* error, const std::string& message) {
  if (error) *error = message;
  return false;
}

template <typename T>
bool readNumber(const json& j, const char* key, T min, T max, T& out, std::string* error, size_t index) {
  if (!j.contains(key)) return true;
  const json& v = j.at(key);
  if (!v.is_number_integer()) return fail(error, "rule " + std::to_string(index) + ": " + key + " must be an integer");
  const auto n = v.get<int64_t>();
  if (n < static_cast<int64_t>(min) || n > static_cast<int64_t>(max)) {
    return fail(error, "rule " + std::to_string(index) + ": " + key + " out of range");
  }
  out = static_cast<T>(n);
  return true;
}

bool readRule(const json& j, size_t index, FaultRule& rule, std::string* error) {
  const std::string where = "rule " + std::to_string(index) + ": ";
  if (!j.is_object()) return fail(error, where + "not an object");
  for (const auto& [key, value] : j.items()) {
    if (!kKnownKeys.count(key)) return fail(error, where + "unknown key \"" + key + "\"");
  }
  auto readString = [&](const char* key, std::string& out) {
    if (!j.contains(key)) return true;
    if (!j.at(key).is_string()) return fail(error, where + key + " must be a string");
    out = j.at(key).get<std::string>();
    return true;
  };
  if (!readString("prefix", rule.prefix) || !readString("regex", rule.regexText) ||
      !readString("method", rule.method) || !readString("redirect", rule.action.redirect)) {
    return false;
  }
  if (j.contains("prefix") == j.contains("regex")) return fail(error, where + "needs exactly one of prefix, regex");
  if (j.contains("regex")) {
    try {
      rule.regex.emplace(rule.regexText, std::regex::ECMAScript);
    } catch (const std::regex_error& e) {
      return fail(error, where + "bad regex: " + e.what());
    }
  }
  FaultAction& a = rule.action;
  int status = 0;
  int64_t truncate = -1;
  if (!readNumber(j, "times", -1, 1 << 30, rule.times, error, index) ||
      !readNumber(j, "status", 100, 599, status, error, index) ||
      !readNumber(j, "delay_ms", 0, 600000, a.delayMs, error, index) ||
      !readNumber<int64_t>(j, "truncate_after", 0, INT64_MAX, truncate, error, index) ||
      !readNumber<int64_t>(j, "bytes_per_second", 1, INT64_MAX, a.bytesPerSecond, error, index)) {
    return false;
  }
  if (j.contains("status")) a.status = status;
  if (j.contains("truncate_after")) a.truncateAfter = truncate;
  if (j.contains("cut_fraction")) {
    const json& v = j.at("cut_fraction");
    if (!v.is_number() || v.get<double>() < 0 || v.get<double>() >= 1)
      return fail(error, where + "cut_fraction must be a number from 0 up to (not including) 1");
    a.cutFraction = v.get<double>();
  }
  for (auto [key, flag] : {std::pair<const char*, bool*>{"drop", &a.drop}, {"endless", &a.endless}}) {
    if (!j.contains(key)) continue;
    if (!j.at(key).is_boolean()) return fail(error, where + key + " must be true or false");
    *flag = j.at(key).get<bool>();
  }
  return true;
}

}  // namespace

bool FaultRule::matches(std::string_view m, const std::string& path) const {
  if (!method.empty() && method != m) return false;
  if (regex) return std::regex_search(path, *regex);
  return path.compare(0, prefix.size(), prefix) == 0;
}

FaultPlan::FaultPlan(FaultPlan&& other) noexcept {
  std::lock_guard<std::mutex> lock(other.mu_);
  rules_ = std::move(other.rules_);
}

FaultPlan& FaultPlan::operator=(FaultPlan&& other) noexcept {
  if (this == &other) return *this;
  std::scoped_lock lock(mu_, other.mu_);
  rules_ = std::move(other.rules_);
  return *this;
}

std::optional<FaultPlan> FaultPlan::parse(std::string_view text, std::string* error) {
  json doc = json::parse(text, nullptr, false);
  if (doc.is_discarded()) {
    fail(error, "not valid JSON");
    return std::nullopt;
  }
  if (doc.is_object()) {
    if (doc.size() != 1 || !doc.contains("rules")) {
      fail(error, "expected {\"rules\": [...]} or an array of rules");
      return std::nullopt;
    }
    doc = doc.at("rules");
  }
  if (!doc.is_array()) {
    fail(error, "rules must be an array");
    return std::nullopt;
  }
  std::vector<FaultRule> rules(doc.size());
  for (size_t i = 0; i < doc.size(); ++i) {
    if (!readRule(doc[i], i, rules[i], error)) return std::nullopt;
  }
  return FaultPlan(std::move(rules));
}

std::optional<FaultPlan> FaultPlan::load(const std::string& path, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    fail(error, "cannot read " + path);
    return std::nullopt;
  }
  std::stringstream text;
  text << in.rdbuf();
  return parse(text.str(), error);
}

std::optional<FaultAction> FaultPlan::take(std::string_view method, const std::string& path) {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& rule : rules_) {
    if (rule.times == 0 || !rule.matches(method, path)) continue;
    if (rule.action.cutFraction && !rule.cutPaths.insert(path).second) continue;
    if (rule.times > 0) --rule.times;
    return rule.action;
  }
  return std::nullopt;
}

}  // namespace launcher::mirror
