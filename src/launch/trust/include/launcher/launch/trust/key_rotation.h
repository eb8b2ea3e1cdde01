#pragma once
// The keys a device trusts, and moving them on by the publisher's key chain
// (formats/key_change.h) without an app release.
//
// The app ships its keys in ResourcePublicKey and, for several, ResourcePublicKeys (a
// comma-separated list); both are mixed case, out of reach of the server configuration. A key the
// device has followed a chain away from is replaced by where the chain led, kept in the
// preference "RotatedResourceKey.<shipped key hex>" (mixed case, flushed), so a shipped key that
// was rotated away from is no longer trusted, while an app release shipping another key starts
// afresh from it. Main thread; nothing throws.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/launch/core/settings.h"
#include "launcher/platform/globals.h"
#include "launcher/platform/preferences.h"

namespace launcher::launch {

inline constexpr const char* kRotatedKeyPrefix = "RotatedResourceKey.";
// The key chain, beside the server configuration.
inline constexpr const char* kKeyChainFile = "keychange.txt";
// Its request's time-out, that of a manifest's envelope: a small file.
inline constexpr int kKeyChainTimeoutSeconds = 30;

// The trusted keys as a comma-separated list of 64 lower-case hex characters each, in the order
// the settings name them, rotations applied; "" when the app ships no key. When a shipped key is
// not 64 hex characters the settings' text is returned as it is, which is no key list
// (isKeyList), so nothing is ever accepted.
std::string trustedKeys(const platform::Globals& globals, platform::Preferences& prefs);

struct KeyRotation {
  std::string from, to;
};
struct KeyChainOutcome {
  std::vector<KeyRotation> rotations;  // the moves made, in order; empty when none
  // Why nothing moved: "unreadable" (not a key chain), "unknown_key" (no link starts from a
  // trusted key), "invalid" (a link from a trusted key does not verify under it), "not_yet" (the
  // next link's not-before is still ahead). "" when something moved.
  std::string refusal;
};

// Follows `chainText` from each trusted key at `nowSeconds`: link after link, each starting from
// where the last one led and signed by that key. A move is recorded (flushed) only after the new
// key holds the highest version accepted under the keys trusted before, so a rotation never
// reopens a rollback.
KeyChainOutcome followKeyChain(const platform::Globals& globals, platform::Preferences& prefs,
                               std::string_view chainText, int64_t nowSeconds);

// The key chain's URL beside the server configuration at `documentUrl` (its query kept, so a
// cache busted for the document is busted for the chain too).
std::string keyChainUrlOf(const std::string& documentUrl);

}  // namespace launcher::launch
