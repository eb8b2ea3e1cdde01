#pragma once
// Checking a signed document (a manifest or the server configuration) against its envelope
// (formats/signed_envelope.h) under the publisher's key, and the highest resource version accepted
// under that key, kept in the preferences so a device never goes back to older signed content.
// The keys a device trusts are a list, comma-separated (key_rotation.h); a document is accepted
// under any of them, and the highest accepted version is the highest under any of them.
// Main thread; nothing throws.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/formats/signed_envelope.h"
#include "launcher/platform/preferences.h"
#include "launcher/platform/signature.h"

namespace launcher::launch {

// The envelope check itself is the platform's (platform/signature.h), shared with the publishing
// tools; the trust room names it as its own.
using platform::envelopeRefusal;
using platform::ExpectedDocument;
using platform::isKeyList;
using platform::keysOf;
using platform::pairEnvelopeRefusal;
using platform::signedDocumentRefusal;
using platform::verifiesUnderAny;

// The bar is kept per release channel (package setting UpdateChannel, "" for the default
// document): each channel's documents are held to the highest version accepted on that channel,
// so a device moved from beta back to production follows production's live version, a lower one
// included, while a replayed older document of the channel it is on is still refused.

// The preference that keeps the highest resource version accepted under the key (one key) on
// `channel`; the default channel keeps the name it always had.
std::string highestAcceptedKey(std::string_view publicKeyHex, std::string_view channel = {});
// The highest of those versions under the keys (a list) on `channel`; "" when none was accepted yet.
std::string highestAccepted(platform::Preferences& prefs, std::string_view keys, std::string_view channel = {});
// Whether `version` is dotted whole numbers that formats::compareVersions can order.
bool isOrderableVersion(std::string_view version);
// True when `version` is lower than the highest accepted under the key, or cannot be compared
// with it (not dotted numbers); false when none was accepted yet (or the record is unorderable).
bool isRollback(platform::Preferences& prefs, std::string_view keys, std::string_view version,
                std::string_view channel = {});
// Raises the highest accepted version of each key to `version` when it is higher (or the first),
// flushed. A version that cannot be ordered (1.0.0.2-hotfix, a number over 9 digits) is never
// recorded.
void recordAccepted(platform::Preferences& prefs, std::string_view keys, const std::string& version,
                    std::string_view channel = {});

}  // namespace launcher::launch
