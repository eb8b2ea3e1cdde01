#pragma once
// Reading the arguments of a host function the way the script runtime's own library functions
// do, with the same wording for a wrong argument. Any thread.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "launcher/platform/script_runtime.h"
#include "launcher/platform/value.h"

namespace launcher::platform {

// The argument at `index` (0-based), or nil past the end.
const Value& hostArg(const std::vector<Value>& args, std::size_t index);
// "nil", "boolean", "number", "string" or "table".
std::string scriptTypeName(const Value& v);
// Raises "bad argument #N to 'function' (expected expected, got type)".
[[noreturn]] void badHostArg(std::size_t index, const char* function, const char* expected, const Value& got);
// A text argument; a number is taken as its text, as the runtime's string functions take it.
std::string textHostArg(const std::vector<Value>& args, std::size_t index, const char* function);
// A number argument, or a text that reads as one.
double numberHostArg(const std::vector<Value>& args, std::size_t index, const char* function);
// A text result, nil when absent.
inline Value optionalText(std::optional<std::string> text) { return text ? Value(std::move(*text)) : Value(); }

}  // namespace launcher::platform
