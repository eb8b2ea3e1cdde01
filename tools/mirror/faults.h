#pragma once
// Fault rules of `mirror serve`: which requests get a wrong status, a delay, a dropped
// connection, a cut or slowed body. Read from JSON:
//
//   {"rules": [
//     {"prefix": "/serverlist/", "status": 500, "times": 3},
//     {"regex": "\\.lua$", "bytes_per_second": 20000},
//     {"prefix": "/res/big.bin", "truncate_after": 1000},
//     {"prefix": "/res/", "cut_fraction": 0.5},
//     {"prefix": "/gamereport/", "method": "POST", "drop": true},
//     {"prefix": "/res/a.png", "endless": true},
//     {"prefix": "/gamereport/", "redirect": "http://elsewhere/gamereport/"},
//     {"prefix": "/", "delay_ms": 200}
//   ]}
//
// A bare array of rules is accepted as well. A request takes the first rule that matches its
// method and path (query string excluded) and is not used up; "times" limits a rule to that many
// requests, after which later rules and normal serving apply. A "cut_fraction" rule closes the
// connection of each path's first answer after that fraction of its body; later requests for
// the same path pass it by, so a client that resumes gets the rest.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace launcher::mirror {

// What happens to one request.
struct FaultAction {
  int delayMs = 0;                       // wait before answering
  bool drop = false;                     // close the connection without any answer
  std::optional<int> status;             // answer with this status and a short body
  std::optional<int64_t> truncateAfter;  // close after this many body bytes
  int64_t bytesPerSecond = 0;            // pace the body; 0 for full speed
  bool endless = false;                  // no length; the body, then filler until the peer goes
  std::string redirect;                  // answer 307 with this Location instead
  std::optional<double> cutFraction;     // close after this fraction (0 to 1) of the body
};

struct FaultRule {
  std::string prefix;
  std::string regexText;
  std::optional<std::regex> regex;
  std::string method;  // "" for any
  int times = -1;      // -1: unlimited
  FaultAction action;
  std::set<std::string> cutPaths;  // paths a cut_fraction rule has already cut once

  bool matches(std::string_view method, const std::string& path) const;
};

// A parsed rule list with its use counters. Thread-safe.
class FaultPlan {
 public:
  FaultPlan() = default;
  explicit FaultPlan(std::vector<FaultRule> rules) : rules_(std::move(rules)) {}
  FaultPlan(FaultPlan&& other) noexcept;
  FaultPlan& operator=(FaultPlan&& other) noexcept;

  // nullopt, with a message in *error, when the text is not a valid rule list.
  static std::optional<FaultPlan> parse(std::string_view json, std::string* error);
  static std::optional<FaultPlan> load(const std::string& path, std::string* error);

  // The action of the first live matching rule, using up one of its times; nullopt for none.
  std::optional<FaultAction> take(std::string_view method, const std::string& path);
  size_t size() const { return rules_.size(); }

 private:
  mutable std::mutex mu_;
  std::vector<FaultRule> rules_;
};

}  // namespace launcher::mirror
