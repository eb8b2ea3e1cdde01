#pragma once
// The steps the release commands share: their refusals, the signed envelopes, and the write of a
// channel's document with its history line.

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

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

// A channel's document about to be written: every check done, nothing written yet.
struct ChannelWrite {
  ChannelState state, before;
  std::string document;
  std::optional<SigningKey> key;
  bool hadDocument = false, hadEnvelope = false;
  std::string beforeDocument, beforeEnvelope;
};
// Checks everything a write of `state` needs (the versions it names complete, signed ones only
// with a key, where the document goes) and fills `plan`; a refusal otherwise. `copying` is a
// version a rollback is about to copy, not checked for its folder.
CommandResult planChannel(const std::string& out, const Releases& releases, ChannelState state,
                          const std::string& serverlistOverride, const std::string& keyFile,
                          const std::string& copying, ChannelWrite* plan);
// Writes the planned document with its envelope (`envelope` as given, else signed with `key`,
// else none) and records the action, with what an undo restores.
CommandResult commitChannel(const std::string& out, const ChannelWrite& plan, const std::string& action,
                            int64_t expires, int64_t now, const std::string& notes, std::ostream& log);
bool writePair(const std::optional<SigningKey>& key, const std::string& path, const std::string& document,
               const std::optional<std::string>& envelope, int64_t expires, CommandResult* result);
// The documents a command may find cut short: every channel's, and where each published
// version's record says its channel's document goes.
std::vector<std::string> knownDocuments(const std::string& out, const Releases& releases);
// What a command killed while it wrote a document left beside it: a document whose envelope
// signs the temp file beside it (killed between the renames) gets that file; the other temp
// files of the document, its envelope and its pair envelope are removed. With `apply` false it
// only says what it would do. One note per action; false (and `error`) on a file system failure.
bool repairDocuments(const std::string& out, const Releases& releases, bool apply, std::vector<std::string>* notes,
                     std::string* error);
// Checks the lock was taken, repairs what a command cut short left (repairMirror), reads the
// mirror with its served documents (Releases::loadServed) and prints what does not add up as
// notes; a failure when the mirror cannot be read.
CommandResult openMirror(const std::string& out, const ReleaseLock& lock, Releases* releases, std::ostream& log);
// planChannel then commitChannel.
CommandResult writeChannel(const std::string& out, const Releases& releases, ChannelState state,
                           const std::string& action, const std::string& serverlistOverride,
                           const std::string& keyFile, int64_t expires, int64_t now, const std::string& notes,
                           std::ostream& log, const ChannelState& before);

}  // namespace launcher::mirror
