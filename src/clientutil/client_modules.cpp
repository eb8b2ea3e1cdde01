#include "launcher/clientutil/client_modules.h"

#include <exception>
#include <memory>
#include <utility>

#include "launcher/clientutil/string_util.h"
#include "launcher/platform/host_args.h"

namespace launcher::clientutil {

namespace {

using platform::ScriptError;
using platform::ScriptRuntime;
using platform::Value;
using Args = std::vector<Value>;
using Results = std::vector<Value>;

const Value& arg(const Args& args, std::size_t index) { return platform::hostArg(args, index); }

std::string textArg(const Args& args, std::size_t index, const char* function) {
  return platform::textHostArg(args, index, function);
}

double numberArg(const Args& args, std::size_t index, const char* function) {
  return platform::numberHostArg(args, index, function);
}

// A checksum code: nil or false is absent; any other non-text value is shown by its type and can
// never equal a digest.
std::optional<std::string> codeArg(const Args& args, std::size_t index) {
  const Value& v = arg(args, index);
  // Absent is kept apart from wrong: nullopt means no code was given, while true or a table turns
  // into a word and is still compared.
  if (!v.truthy()) return std::nullopt;
  if (v.isText() || v.isNumber()) return v.toText();
  return v.isBool() ? "true" : "table";
}

using platform::optionalText;

// Library failures become script errors with their message, so a script can catch them.
ScriptRuntime::HostFunction guarded(ScriptRuntime::HostFunction f) {
  return [f = std::move(f)](const Args& args) -> Results {
    try {
      return f(args);
    } catch (const ScriptError&) {
      // Already in the form a script can catch, so it passes on unchanged.
      throw;
    } catch (const std::exception& e) {
      throw ScriptError{e.what()};
    }
  };
}

// `patterns` belongs to the runtime that holds these functions, so it outlives them.
std::map<std::string, ScriptRuntime::HostFunction> stringUtilFunctions(platform::PatternMatcher& patterns) {
  // Builds the same function for two script names. `name` is kept as a bare pointer, so callers
  // must pass a string literal or other text that outlives the function.
  auto splitting = [&patterns](const char* name) {
    return [name, &patterns](const Args& a) -> Results {
      return {Value::list(split(patterns, textArg(a, 0, name), textArg(a, 1, name)))};
    };
  };
  return {
      {"formatDuration", [](const Args& a) -> Results { return {formatDuration(numberArg(a, 0, "formatDuration"))}; }},
      {"fixImageName", [](const Args& a) -> Results { return {fixImageName(textArg(a, 0, "fixImageName"))}; }},
      {"getInterceptString",
       [&patterns](const Args& a) -> Results {
         Intercepted r = getInterceptString(patterns, textArg(a, 0, "getInterceptString"),
                                            textArg(a, 1, "getInterceptString"), arg(a, 2).truthy());
         // The number of results varies: the text alone when there is no position, otherwise the
         // text followed by the position.
         if (!r.position) return {std::move(r.text)};
         return {std::move(r.text), static_cast<double>(*r.position)};
       }},
      {"trim",
       [](const Args& a) -> Results {
         // Nil is accepted here and handed to trim as an absent value, instead of going through
         // the text argument check.
         if (arg(a, 0).isNil()) return {trim(std::nullopt)};
         return {trim(textArg(a, 0, "trim"))};
       }},
      {"split", splitting("split")},
      {"separateStirng", splitting("separateStirng")},
      {"removeHtmlTag", [](const Args& a) -> Results { return {removeHtmlTag(textArg(a, 0, "removeHtmlTag"))}; }},
      {"getCharFromString",
       [](const Args& a) -> Results { return {Value::list(getCharFromString(textArg(a, 0, "getCharFromString")))}; }},
      {"jsonToTable", [](const Args& a) -> Results { return {jsonToTable(textArg(a, 0, "jsonToTable"))}; }},
  };
}

// Each function holds its own shared pointer to `util`, so the object lives until the last of them
// is released, and no one else has to keep it.
std::map<std::string, ScriptRuntime::HostFunction> fileUtilFunctions(std::shared_ptr<FileUtil> util) {
  return {
      {"readFile", [util](const Args& a) -> Results { return {optionalText(util->readFile(textArg(a, 0, "readFile")))}; }},
      {"writeFile",
       [util](const Args& a) -> Results {
         util->writeFile(textArg(a, 0, "writeFile"), textArg(a, 1, "writeFile"));
         // An empty list means the script gets no result at all, which is different from one nil.
         return {};
       }},
      {"removeFile",
       [util](const Args& a) -> Results {
         util->removeFile(textArg(a, 0, "removeFile"));
         return {};
       }},
      {"checkFile",
       [util](const Args& a) -> Results { return {util->checkFile(textArg(a, 0, "checkFile"), codeArg(a, 1))}; }},
      {"checkDirOK",
       [util](const Args& a) -> Results {
         // Success gives true and failure a default Value rather than false, unlike checkFile,
         // whose result is passed on as it is.
         return {util->checkDirOK(textArg(a, 0, "checkDirOK")) ? Value(true) : Value()};
       }},
  };
}

std::map<std::string, ScriptRuntime::HostFunction> allGuarded(std::map<std::string, ScriptRuntime::HostFunction> fs) {
  // Replaces each function with its wrapped form under the same name. Wrapping the whole map in
  // one place means a newly added function is covered without further work.
  for (auto& [name, f] : fs) f = guarded(std::move(f));
  return fs;
}

}  // namespace

// The string functions keep a reference to the runtime's own matcher, so they must not be moved to
// another runtime that may outlive this one.
void registerClientModules(platform::ScriptRuntime& runtime, platform::Files& files, platform::Log& log,
                           FileUtil::PlatformName platformName) {
  runtime.registerHostModule(kStringUtilModule, allGuarded(stringUtilFunctions(runtime.patterns())));
  auto util = std::make_shared<FileUtil>(files, std::move(platformName), log);
  runtime.registerHostModule(kFileUtilModule, allGuarded(fileUtilFunctions(std::move(util))));
}

}  // namespace launcher::clientutil
