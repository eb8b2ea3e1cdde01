#pragma once
// The package settings: process-wide values assigned once, when first loaded.

#include <map>
#include <string>

#include "launcher/engine/clock.h"
#include "launcher/launch/core/settings.h"
#include "launcher/platform/globals.h"
#include "launcher/platform/trace.h"

namespace launcher::launch {

// Values that belong to a deployment (hosts, report keys, application key, ...) rather than to
// the code. They come from the settings file shipped with the app and the host's overrides; they
// are laid over the built-in values when the settings load. "true"/"false" give the flags, every
// other text stays text; a text for a list setting (HOSTS, SPLASHIMAGES) is a comma-separated list.
using SuppliedSettings = std::map<std::string, std::string>;

// Builds "/arealist_%s_%s.xml?_t=%s" from the bundle identifier, the app version and the time;
// with a release channel, "_<channel>" goes before ".xml" (formats/release_channel.h).
std::string areaListUrl(const std::string& bundleId, const std::string& appVersion, int64_t wallSeconds,
                        const std::string& channel = "");

// The package setting kUpdateChannelSetting (core/settings.h) names the release channel; mixed
// case, so the server configuration cannot move a device to another channel.

// The channel the launcher asks for: UpdateChannel when it is a channel name, "" (the default
// document) when unset or empty. A setting that is no channel name is traced
// "bad_update_channel" and the default document is asked for.
std::string updateChannel(const platform::Globals& globals, platform::Trace& trace);
// The same without the trace, for the readers after the first (the bar of the channel).
std::string updateChannel(const platform::Globals& globals);

// Loads the package settings unless the loaded flag `packageDefine` is already set, then
// silences the log. DOWNLOAD_PATH is never touched.
void loadPackageSettings(platform::Globals& globals, platform::Log& log, const engine::Clock& clock,
                         const SuppliedSettings& supplied);

// Converts one supplied text as the settings file means it.
platform::Value suppliedValue(const std::string& name, const std::string& text);

}  // namespace launcher::launch
