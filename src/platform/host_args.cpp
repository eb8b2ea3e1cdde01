/*
 * Reads a host function's arguments by zero-based index, with a missing one read as nil, and
 * reports a wrong type by throwing a ScriptError that names the position, the function and both
 * types.
 */
#include "launcher/platform/host_args.h"

namespace launcher::platform {

const Value& hostArg(const std::vector<Value>& args, std::size_t index) {
  static const Value kNil;
  return index < args.size() ? args[index] : kNil;
}

std::string scriptTypeName(const Value& v) {
  if (v.isNil()) return "nil";
  if (v.isBool()) return "boolean";
  if (v.isNumber()) return "number";
  if (v.isText()) return "string";
  return "table";
}

void badHostArg(std::size_t index, const char* function, const char* expected, const Value& got) {
  // Positions are shown counting from one, so index 0 reads "bad argument #1".
  throw ScriptError{"bad argument #" + std::to_string(index + 1) + " to '" + function + "' (" + expected +
                    " expected, got " + scriptTypeName(got) + ")"};
}

std::string textHostArg(const std::vector<Value>& args, std::size_t index, const char* function) {
  const Value& v = hostArg(args, index);
  // A number is accepted too and comes back as its toText form.
  if (!v.isText() && !v.isNumber()) badHostArg(index, function, "string", v);
  return v.toText();
}

double numberHostArg(const std::vector<Value>& args, std::size_t index, const char* function) {
  double d = 0;
  if (!hostArg(args, index).toNumber(&d)) badHostArg(index, function, "number", hostArg(args, index));
  return d;
}

}  // namespace launcher::platform
