#pragma once
// The staged rollout of a server configuration document (formats/release_channel.h): which
// resource version this device takes, decided before the document is applied, so that everything
// after (the version gate, the update run, the game client's RESOURCE) sees one plain document.

#include <optional>
#include <string>
#include <vector>

#include "launcher/launch/core/xml_util.h"
#include "launcher/platform/preferences.h"
#include "launcher/platform/trace.h"

namespace launcher::launch {

// The preference holding this install's random salt (32 hex characters, made on first need).
inline constexpr const char* kRolloutSaltPreference = "RolloutSalt";

struct RolloutDecision {
  enum class Outcome {
    In,    // the bucket is inside the share: the device takes the new version
    Out,   // outside: the document reads as if it named only the previous version
    Kept,  // the device already holds the new version and never goes back
  };
  std::string version;   // the rollout's new resource version
  std::string previous;  // the resources element's resversion
  std::string shareText;
  double share = 0;
  double bucket = 0;
  Outcome outcome = Outcome::Out;

  bool takesNewVersion() const { return outcome != Outcome::Out; }
  static const char* name(Outcome outcome);
};

// This install's salt; a fresh one is stored and flushed at once, so the next launch draws the
// same bucket even if this one is killed.
std::string rolloutSalt(platform::Preferences& prefs);

// Decides the document's rollout for a device whose local version key (preference "resversion")
// is `localVersionKey`, and rewrites the resources element's resversion to the version taken.
// nullopt (and nothing changed) for a document without a rollout element; a rollout that names
// no version, a malformed share or no resources element counts as a share of 0 (traced
// "bad_rollout" with the reason). Records the trace event "rollout" with the decision.
std::optional<RolloutDecision> applyRollout(std::vector<XmlItem>& items, const std::string& appVersion,
                                            const std::string& localVersionKey, platform::Preferences& prefs,
                                            platform::Trace& trace);

}  // namespace launcher::launch
