/*
 * Publishes the launcher to the game client's scripts as host modules, global functions and
 * refused module names. A script call arrives as a list of values; a wrapper reads its arguments,
 * calls the C++ object behind it and turns the answer back into script values. The updater's
 * functions don't own the updater module: they reach it through a ModuleRef, which looks it up
 * anew on every call. exposeUpdaterModule joins the file store and device functions into one
 * module, while the XML, tips and settings modules work without an updater.
 */
#include "launcher/launch/client/script_modules.h"

#include "launcher/launch/client/module_registry.h"
#include "launcher/launch/core/text.h"
#include "launcher/launch/core/xml_util.h"
#include "launcher/launch/run/updater.h"
#include "launcher/launch/scene/tips.h"
#include "launcher/platform/host_args.h"

namespace launcher::launch {

namespace {

using platform::ScriptError;
using platform::Value;
using Args = std::vector<Value>;
using Results = std::vector<Value>;
using Functions = std::map<std::string, platform::ScriptRuntime::HostFunction>;

// The extra record of sendReport, each value a number or a text: the list items under their
// positions ("1", "2", ...), then the named fields in byte order (a script table has no order).
Reporter::Fields extraFields(const Value& extra) {
  Reporter::Fields fields;
  if (extra.isNil()) return fields;
  if (!extra.isTable()) platform::badHostArg(2, "sendReport", "table", extra);
  const platform::Table& table = *extra.asTable();
  // Throws on the first value that is neither a number nor a text. sendReport builds this list
  // before the reporter is called, so one bad field means that no report goes out.
  const auto add = [&fields](std::string name, const Value& value) {
    if (!value.isNumber() && !value.isText())
      throw ScriptError{"sendReport: extra field '" + name + "' must be a number or a string, got " +
                        platform::scriptTypeName(value)};
    fields.emplace_back(std::move(name), value);
  };
  // Script lists count from 1 and the array from 0, hence i + 1: {7, "a", k = 2} gives ("1", 7),
  // ("2", "a"), ("k", 2).
  for (size_t i = 0; i < table.array.size(); ++i) add(std::to_string(i + 1), table.array[i]);
  for (const auto& [name, value] : table.fields) add(name, value);
  return fields;
}

using ModuleRef = std::function<UpdaterModule&()>;

// A file store operation of one path with a true or false result.
platform::ScriptRuntime::HostFunction onePath(const ModuleRef& module, const char* name,
                                              std::function<bool(FileStore&, const std::string&)> op) {
  // `name` is kept as a bare pointer and read on later calls, so it must outlive the registered
  // function; string literals do.
  return [module, name, op = std::move(op)](const Args& a) -> Results {
    return {Value(op(module().store, platform::textHostArg(a, 0, name)))};
  };
}

Functions fileStoreFunctions(const ModuleRef& module) {
  return {
      {"writeFile",
       [module](const Args& a) -> Results {
         // A nil mode means "wb"; any other value is read as a text argument.
         const std::string mode = platform::hostArg(a, 2).isNil() ? "wb" : platform::textHostArg(a, 2, "writeFile");
         return {Value(module().store.writeFile(platform::textHostArg(a, 0, "writeFile"),
                                                platform::textHostArg(a, 1, "writeFile"), mode))};
       }},
      {"readFile",
       [module](const Args& a) -> Results {
         return {platform::optionalText(module().store.readFile(platform::textHostArg(a, 0, "readFile")))};
       }},
      {"exists", onePath(module, "exists", [](FileStore& f, const std::string& p) { return f.exists(p); })},
      {"mkdir", onePath(module, "mkdir", [](FileStore& f, const std::string& p) { return f.mkdir(p); })},
      {"rmdir", onePath(module, "rmdir", [](FileStore& f, const std::string& p) { return f.rmdir(p); })},
      {"checkDirOK", onePath(module, "checkDirOK", [](FileStore& f, const std::string& p) { return f.checkDirOK(p); })},
      {"checkPath",
       [module](const Args& a) -> Results {
         // checkPath and saveFile ask clientStore() for a store on each call, while the functions
         // above use the module's `store` member. A new function has to pick the right one of the
         // two.
         FileStore live = module().clientStore();
         return {Value(live.checkPath(platform::textHostArg(a, 0, "checkPath")))};
       }},
      {"saveFile",
       [module](const Args& a) -> Results {
         FileStore live = module().clientStore();
         return {Value(live.saveFile(platform::textHostArg(a, 0, "saveFile"), platform::textHostArg(a, 1, "saveFile")))};
       }},
  };
}

Functions deviceFunctions(const ModuleRef& module) {
  return {
      {"callSdkMethod",
       [module](const Args& a) -> Results {
         return {platform::optionalText(module().device.callSdkMethod(platform::textHostArg(a, 0, "callSdkMethod")))};
       }},
      {"getBundleID", [module](const Args&) -> Results { return {platform::optionalText(module().device.getBundleID())}; }},
      {"getAppVersion",
       [module](const Args&) -> Results { return {platform::optionalText(module().device.getAppVersion())}; }},
      {"markReady",
       [module](const Args&) -> Results {
         // The module may have no trial; the script then gets false, the same answer as when
         // markReady() itself returns false.
         ReleaseTrial* trial = module().trial;
         return {Value(trial != nullptr && trial->markReady())};
       }},
      {"sendReport",
       [module](const Args& a) -> Results {
         // Event and level are read into locals first, so arguments are checked in the order the
         // script wrote them: event, level, then the extra record.
         const std::string event = platform::textHostArg(a, 0, "sendReport");
         const double level = platform::numberHostArg(a, 1, "sendReport");
         module().reporter.sendReport(event, level, extraFields(platform::hostArg(a, 2)));
         return {};
       }},
  };
}

// Read on every access, so the game client sees the caches as they stand; a table read is a copy.
Functions readOnlyFields(const ModuleRef& module) {
  // Builds a new table per read, so a script that changes the STATES it got changes neither
  // Updater::STATES nor what the next read returns.
  const auto names = [](const std::map<std::string, std::string>& table) {
    auto copy = std::make_shared<platform::Table>();
    for (const auto& [key, name] : table) copy->fields[key] = name;
    return Value(copy);
  };
  // BundleID and AppVersion read only the bridge's caches and never start a native call. They stay
  // absent until getBundleID or getAppVersion has obtained an answer.
  return {
      {"BundleID", [module](const Args&) -> Results { return {platform::optionalText(module().device.cachedBundleID())}; }},
      {"AppVersion",
       [module](const Args&) -> Results { return {platform::optionalText(module().device.cachedAppVersion())}; }},
      {"STATES", [names](const Args&) -> Results { return {names(Updater::STATES)}; }},
      {"ERRORS", [names](const Args&) -> Results { return {names(Updater::ERRORS)}; }},
  };
}

Functions textFunctions() {
  return {
      {"split",
       [](const Args& a) -> Results {
         // An empty separator gives no pieces, and the script sees false instead of a list:
         // split("a,,b", ",") is {"a", "", "b"}, split("abc", "") is false.
         auto pieces = split(platform::textHostArg(a, 0, "split"), platform::textHostArg(a, 1, "split"));
         return {pieces ? Value::list(*pieces) : Value(false)};
       }},
      {"trim", [](const Args& a) -> Results { return {trim(platform::textHostArg(a, 0, "trim"))}; }},
      {"ltrim", [](const Args& a) -> Results { return {ltrim(platform::textHostArg(a, 0, "ltrim"))}; }},
  };
}

}  // namespace

void exposeUpdaterModule(platform::ScriptRuntime& runtime, const std::shared_ptr<UpdaterModule>& shared) {
  // The registered functions are held by the runtime; a shared pointer in them would keep the
  // module alive for as long as the runtime holds them.
  std::weak_ptr<UpdaterModule> weak = shared;
  const ModuleRef module = [weak]() -> UpdaterModule& {
    // This hold ends when the lambda returns, so the reference is meant for the one script call
    // and must not be stored.
    auto alive = weak.lock();
    // Only the launcher's end destroys a module; a script still running then gets an error.
    if (!alive) throw ScriptError{std::string(kUpdaterModuleName) + " is no longer loaded"};
    return *alive;
  };
  Functions functions = fileStoreFunctions(module);
  // merge() moves over only names not yet present: if both groups ever had the same name, the file
  // store's function would win silently.
  functions.merge(deviceFunctions(module));
  // Unlike the read-only fields below, these two are copied once, which is enough because the
  // bridge sets them only in its constructor. A missing name leaves the field out: on Windows
  // there is a platform but no model.
  auto fields = std::make_shared<platform::Table>();
  if (shared->device.platform()) fields->fields["platform"] = *shared->device.platform();
  if (shared->device.model()) fields->fields["model"] = *shared->device.model();
  runtime.registerHostModule(kUpdaterModuleName, functions, Value(fields));
  runtime.setReadOnlyFields(kUpdaterModuleName, readOnlyFields(module));
  // Program-wide from the moment the updater is loaded.
  for (auto& [name, fn] : textFunctions()) runtime.setGlobalFunction(name, std::move(fn));
}

void exposeLauncherModules(platform::ScriptRuntime& runtime) {
  runtime.registerHostModule(
      kXmlUtilModuleName,
      {{"parseargs",
        [](const Args& a) -> Results {
          auto map = std::make_shared<platform::Table>();
          for (auto& [name, value] : parseargs(platform::textHostArg(a, 0, "parseargs")))
            map->fields[name] = std::move(value);
          return {Value(map)};
        }},
       {"collect",
        [](const Args& a) -> Results {
          XmlCollectResult result = collect(platform::textHostArg(a, 0, "collect"));
          // A document that can't be read stops the script with the reader's message, so a
          // returned table always comes from a successful read.
          if (!result) throw ScriptError{*result.error};
          return {toValue(result.items)};
        }}});
  // UpDateTipS() runs once, here at registration, and not each time a script loads the module.
  runtime.registerHostModule(kTipsModuleName, {}, Value::list(UpDateTipS()));
}

// Each call pairs a module name with the reason for refusing it. The names must match exactly what
// scripts ask for.
void refuseLauncherOnlyModules(platform::ScriptRuntime& runtime) {
  runtime.refuseModule("script.update.UpdateApp", "the launcher's controller is the global 'update'");
  runtime.refuseModule("script.update.updateScene", "the update scene belongs to the launcher and ends at the hand-over");
  runtime.refuseModule("script.scene.GameApp", "the hand-over to the game client runs once, from the launcher");
  runtime.refuseModule("app.Startup", "the launcher's start-up runs once, when the app starts");
}

// Registers `name` with no functions and an empty table as its value.
void exposeSettingsModule(platform::ScriptRuntime& runtime, const char* name) {
  runtime.registerHostModule(name, {}, Value::table());
}

}  // namespace launcher::launch
