#pragma once
// The steps the release commands share: their refusals, the signed envelopes, and the write of a
// channel's document with its history line.

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>

#include "release.h"
#include "signing.h"

namespace launcher::mirror {

CommandResult refuse(std::string why);
CommandResult failure(std::string why);

// The signed envelope beside `document`, or, without a key, the removal of a stale one. A
// manifest (`sized`) also gets the envelope with its size, which launchers read before it.
bool writeEnvelope(const std::optional<SigningKey>& key, const std::filesystem::path& document,
                   const std::string& bytes, const std::string& version, const std::string& locale,
                   int64_t expires, bool sized, CommandResult* result);

// The SHA-256 list of a version published before lists were written, from the bodies its
// manifest names (the text kinds inflated, as the device stores them); "" when one is missing.
std::string shaListFromBodies(const std::filesystem::path& folder, const std::string& manifestName);

// An empty file is no key; one that does not load is a refusal.
bool loadKey(const std::string& file, std::optional<SigningKey>* key, CommandResult* result);

// Writes the track's document for `state` (signature first, so a device that sees the new
// document finds its envelope there) and records the action.
CommandResult writeChannel(const std::string& out, const Releases& releases, ChannelState state,
                           const std::string& action, const std::string& serverlistOverride,
                           const std::string& keyFile, int64_t expires, int64_t now, std::ostream& log);

}  // namespace launcher::mirror
