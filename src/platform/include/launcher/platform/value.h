#pragma once
// A dynamically typed value shaped like a script-runtime value: nil, boolean, number, text or
// table (an array part plus named fields). Settings, bridge arguments and XML documents handed to
// the game client all use it, so a value crosses into the script runtime without loss.

#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace launcher::platform {

struct Table;

class Value {
 public:
  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  Value(int n) : v_(static_cast<double>(n)) {}
  Value(long n) : v_(static_cast<double>(n)) {}
  Value(long long n) : v_(static_cast<double>(n)) {}
  Value(double d) : v_(d) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::shared_ptr<Table> t) : v_(std::move(t)) {}

  static Value list(std::vector<Value> items);
  static Value list(const std::vector<std::string>& items);
  static Value table();

  bool isNil() const { return std::holds_alternative<std::monostate>(v_); }
  bool isBool() const { return std::holds_alternative<bool>(v_); }
  bool isNumber() const { return std::holds_alternative<double>(v_); }
  bool isText() const { return std::holds_alternative<std::string>(v_); }
  bool isTable() const { return std::holds_alternative<std::shared_ptr<Table>>(v_); }

  // Script truthiness: everything but nil and false.
  bool truthy() const { return !isNil() && !(isBool() && !asBool()); }

  bool asBool() const { return std::get<bool>(v_); }
  double asNumber() const { return std::get<double>(v_); }
  const std::string& asText() const { return std::get<std::string>(v_); }
  const std::shared_ptr<Table>& asTable() const { return std::get<std::shared_ptr<Table>>(v_); }
  // Moves the table reference out, leaving nil; nullptr when this is no table.
  std::shared_ptr<Table> takeTable();

  // Number or numeric text (as the script runtime's tonumber would read it); nullopt otherwise.
  bool toNumber(double* out) const;
  // Text as the script runtime's tostring would give it for texts and numbers; "" otherwise.
  std::string toText() const;

  bool operator==(const Value& o) const;

 private:
  std::variant<std::monostate, bool, double, std::string, std::shared_ptr<Table>> v_;
};

struct Table {
  Table() = default;
  Table(const Table&) = default;
  Table& operator=(const Table&) = default;
  // Frees nested tables with a work list, so a deeply nested document cannot overflow the stack.
  ~Table();

  std::vector<Value> array;              // 1-based sequence in script terms
  std::map<std::string, Value> fields;   // named members

  const Value& field(const std::string& name) const;
};

// Formats a number the way the script runtime prints it ("%.14g").
std::string formatNumber(double d);

}  // namespace launcher::platform
