/*
 * Decides whether this install takes the resource version that a parsed server document offers to
 * a share of installs. A random salt kept in the preferences and the offered version together give
 * a bucket, which is compared with the document's share. An install that already holds the version
 * keeps it whatever its bucket. When the new version is taken, the resources element is rewritten
 * in place, so the call must come before the items are applied to the globals.
 */
#include "launcher/launch/trust/rollout.h"

#include <random>

#include "launcher/formats/hex.h"
#include "launcher/formats/release_channel.h"

namespace launcher::launch {

namespace {

XmlElement* topLevel(std::vector<XmlItem>& items, const std::string& label) {
  for (auto& item : items) {
    auto* e = std::get_if<XmlElement>(&item);
    if (e && e->label == label) return e;
  }
  return nullptr;
}

std::string attribute(const XmlElement& e, const std::string& name) {
  auto it = e.xarg.find(name);
  return it == e.xarg.end() ? "" : it->second;
}

}  // namespace

const char* RolloutDecision::name(Outcome outcome) {
  switch (outcome) {
    case Outcome::In:
      return "in";
    case Outcome::Kept:
      return "kept";
    case Outcome::Out:
      break;
  }
  return "out";
}

std::string rolloutSalt(platform::Preferences& prefs) {
  std::string salt = prefs.getString(kRolloutSaltPreference, "");
  // Reusing the stored salt keeps the bucket for a given version the same from launch to launch; a
  // new salt would redraw it.
  if (!salt.empty()) return salt;
  std::random_device source;
  std::string bytes;
  for (int i = 0; i < 16; ++i) bytes.push_back(static_cast<char>(source() & 0xff));
  salt = formats::toHex(bytes);
  prefs.setString(kRolloutSaltPreference, salt);
  prefs.flush();
  return salt;
}

std::optional<RolloutDecision> applyRollout(std::vector<XmlItem>& items, const std::string& appVersion,
                                            const std::string& localVersionKey, platform::Preferences& prefs,
                                            platform::Trace& trace) {
  const XmlElement* rollout = topLevel(items, "rollout");
  if (!rollout) return std::nullopt;
  XmlElement* resources = topLevel(items, "resources");

  RolloutDecision d;
  d.version = attribute(*rollout, "resversion");
  d.shareText = attribute(*rollout, "share");
  if (resources) d.previous = attribute(*resources, "resversion");
  const std::optional<double> share = formats::parseRolloutShare(d.shareText);
  const char* problem = !resources          ? "no_resources"
                        : d.version.empty() ? "no_version"
                        : !share            ? "share"
                                            : nullptr;
  if (problem) {
    trace.record("bad_rollout", {{"reason", platform::Value(problem)}, {"share", platform::Value(d.shareText)}});
    d.share = 0;
  } else {
    d.share = *share;
  }
  d.bucket = formats::rolloutBucket(rolloutSalt(prefs), d.version);
  // With appVersion "1.2" and an offered version "7", a local key of "1.2_7" means the install
  // already holds it.
  if (!problem && localVersionKey == appVersion + "_" + d.version) {
    d.outcome = RolloutDecision::Outcome::Kept;
  } else if (!problem && d.bucket < d.share) {
    // The comparison is strict: a bucket equal to the share does not get in.
    d.outcome = RolloutDecision::Outcome::In;
  }
  // A missing resources element counts as a problem, and neither branch above sets an outcome
  // then, so the pointer is not null once one of them has run.
  if (d.takesNewVersion()) resources->xarg["resversion"] = d.version;
  trace.record("rollout", {{"version", platform::Value(d.version)},
                           {"previous", platform::Value(d.previous)},
                           {"share", platform::Value(d.share)},
                           {"bucket", platform::Value(d.bucket)},
                           {"decision", platform::Value(RolloutDecision::name(d.outcome))}});
  return d;
}

}  // namespace launcher::launch
