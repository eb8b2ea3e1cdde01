#pragma once
// Applying the server configuration document to the globals. The document comes over plain HTTP
// unless it is signed, so what it may change is fixed here: the upper-case package settings, the
// screen configuration and the framework switches; never the download folder, the request path,
// the document's own areas, resources and sdkconfig values, or the auto-scale rule.

#include <functional>
#include <string>
#include <vector>

#include "launcher/launch/core/xml_util.h"
#include "launcher/launch/trust/signed_source.h"
#include "launcher/platform/globals.h"

namespace launcher::launch {

// The server configuration response is small; anything larger is a failed attempt.
inline constexpr int64_t kMaxServerConfigurationBytes = 4 << 20;

// How the server configuration at `documentUrl` (a host and `areaListPath`, the AREA_LIST_URL
// setting) is fetched: the document first, then with `keys` its envelope (".sig" before the
// query), the key chain beside it on an envelope no trusted key verifies; no time-out of its
// own, compressed when the host will, and cut after 100 progress notifications.
SignedFetch serverConfigurationFetch(const std::string& documentUrl, const std::string& keys,
                                     const std::string& areaListPath);

// Whether a config child whose label upper-cases to `name` may set that global.
bool serverMaySet(const std::string& name);

// Called with the upper-cased name of every config child that was refused.
using RefusedSetting = std::function<void(const std::string& name)>;

// Applies a parsed server configuration document to the globals (nothing is cleared first):
// areas, resources, config (the children serverMaySet allows; the others go to `refused`) and
// sdkconfig. Main thread; never throws.
void applyServerConfiguration(platform::Globals& globals, const std::vector<XmlItem>& items,
                              const RefusedSetting& refused = {});

}  // namespace launcher::launch
