#pragma once
// The utility modules the game client loads by name: StringUtil and FileUtil, as host modules of
// the script runtime.

#include <string>

#include "launcher/clientutil/file_util.h"
#include "launcher/platform/files.h"
#include "launcher/platform/globals.h"
#include "launcher/platform/script_runtime.h"

namespace launcher::clientutil {

inline constexpr const char* kStringUtilModule = "script.util.StringUtil";
inline constexpr const char* kFileUtilModule = "script.util.FileUtil";

// Registers both modules with `runtime`. Results cross as the game client expects: an absent
// result is nil, getInterceptString's two results are two results, lists are sequences and
// jsonToTable's maps are tables. A bad pattern, a text that is not JSON, or an argument of the
// wrong type raises a script error; a missing or unreadable file never does. `files` and `log`
// must outlive the runtime's use of the modules.
void registerClientModules(platform::ScriptRuntime& runtime, platform::Files& files, platform::Log& log,
                           FileUtil::PlatformName platformName);

}  // namespace launcher::clientutil
