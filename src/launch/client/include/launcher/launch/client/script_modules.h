#pragma once
// The launcher's modules as scripts load them by name: the game client can require the updater
// (the very module the launch uses, so its caches are shared), the XML reader, the tips list and
// the two settings modules, and call the text helpers split, trim and ltrim as globals. The
// launcher's other modules (controller, scene, hand-over, start-up) refuse with a reason: a
// script reaches the controller as the global "update" and has nothing to do with the rest.

#include <memory>

#include "launcher/platform/script_runtime.h"

namespace launcher::launch {

struct UpdaterModule;

inline constexpr const char* kUpdaterModuleName = "script.update.updater";
inline constexpr const char* kXmlUtilModuleName = "script.base.util.XmlUtil";
inline constexpr const char* kTipsModuleName = "script.base.UpDateTipS";
inline constexpr const char* kPackageDefineModuleName = "script.base.packageDefine";
inline constexpr const char* kScreenConfigModuleName = "script.config";

// `script.update.updater` over `module` (held weakly: once the module is gone its functions raise
// a script error), with the read-only fields BundleID and AppVersion (the device caches as they
// stand), STATES and ERRORS, and the globals split, trim and ltrim. The run's state is not
// exposed. Main thread only.
void exposeUpdaterModule(platform::ScriptRuntime& runtime, const std::shared_ptr<UpdaterModule>& module);

// The XML reader and the tips list; once per runtime.
void exposeLauncherModules(platform::ScriptRuntime& runtime);

// The launcher-only modules refuse with a reason. Again at every controller start, since a
// self-update forgets some of these names.
void refuseLauncherOnlyModules(platform::ScriptRuntime& runtime);

// A settings module (`script.base.packageDefine`, `script.config`): its values are globals
// assigned once per process, so loading it by name gives an empty table and assigns nothing.
void exposeSettingsModule(platform::ScriptRuntime& runtime, const char* name);

}  // namespace launcher::launch
