#pragma once
// The package settings: process-wide values assigned once, when first loaded.

#include <map>
#include <string>

#include "launcher/engine/clock.h"
#include "launcher/platform/globals.h"

namespace launch {

// Values that belong to a deployment (hosts, report keys, application key, ...) rather than to
// the code. They come from the settings file shipped with the app and the host's overrides; they
// are laid over the built-in values when the settings load. "true"/"false" give the flags, every
// other text stays text; a text for a list setting (HOSTS, SPLASHIMAGES) is a comma-separated list.
using SuppliedSettings = std::map<std::string, std::string>;

// Builds "/arealist_%s_%s.xml?_t=%s" from the bundle identifier, the app version and the time.
std::string areaListUrl(const std::string& bundleId, const std::string& appVersion, int64_t wallSeconds);

// Loads the package settings unless the loaded flag `packageDefine` is already set, then
// silences the log. DOWNLOAD_PATH is never touched.
void loadPackageSettings(platform::Globals& globals, platform::Log& log, const engine::Clock& clock,
                         const SuppliedSettings& supplied);

// Converts one supplied text as the settings file means it.
platform::Value suppliedValue(const std::string& name, const std::string& text);

}  // namespace launch
