#pragma once
// The release model of a static mirror: which versions are published, what each channel's server
// configuration document makes live, the history journal, and the documents themselves. The
// commands that change them are in release.h.
//
// Everything is files, so any web server or CDN can serve the mirror:
//   OUT/<version>/                      a version folder, never changed once published;
//   OUT/release-history.jsonl           one JSON object per action (publish, promote, halt,
//                                       rollback, prune): time, action, version, channel, share,
//                                       and what the next command needs to know;
//   SERVERLIST/arealist_<b>_<a>[_<channel>].xml   the channel's document, the only file that
//                                       changes when a release goes live, written last.
// A channel's document names its fully live version as the resources element's resversion and,
// during a staged rollout, the new version and its share in a top-level rollout element
// (formats/release_channel.h), which launchers that do not know it ignore.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace launcher::mirror {

using KeyValues = std::vector<std::pair<std::string, std::string>>;

inline constexpr const char* kHistoryFile = "release-history.jsonl";
// The most a manifest inflates to before the publisher refuses it.
inline constexpr size_t kMaxManifestBytes = size_t{256} << 20;

// What `publish` recorded about one version: everything a later promote needs to write the
// version's server configuration document.
struct VersionRecord {
  std::string version;
  std::string bundle;
  std::string appversion;
  std::string channel;  // "" for the default document
  std::string locale = "zh_TW";
  bool second = false;  // a second-pack manifest md51.zip is in the folder
  std::vector<std::string> mirrorUrls;
  KeyValues config, sdkconfig, areas;
  // Relative to the mirror folder (so the folder can be copied or moved with its documents
  // beside it); a folder (document named by the rule) or one file. resolveRecorded reads it.
  std::string serverlistOut;
  std::string rollbackOf;     // for `rollback`: the version whose content this one repeats
};

// What one channel's document says. A track is one bundle, app version and channel.
struct ChannelState {
  std::string bundle, appversion, channel;
  std::string live;          // the fully live version; "" before the first promote
  std::string rollout;       // the version being rolled out; "" when none
  double share = 0;          // of `rollout`; 0 after a halt (devices that took it keep it)
  std::string previousLive;  // the version that was fully live before `live`, for a halt
  std::string documentPath;  // where the document is; resolved (recorded relative to the mirror)
  // What the served document and its envelope say against the history (Releases::loadServed).
  bool documentMissing = false;  // the history names a document that is not there
  bool envelopeMismatch = false; // an envelope is beside it whose digest is not the document's

  // Version folders this document or a halt of it can reach.
  std::vector<std::string> reachable() const;
};

struct HistoryEntry {
  int64_t time = 0;
  std::string action;
  std::string version;
  std::string channel;
  double share = 0;
  std::string notes, user, host;
  std::string line;  // the line as recorded, for `mirror history --json`
};

// The mirror's history, read from OUT/release-history.jsonl.
struct Releases {
  std::map<std::string, VersionRecord> versions;  // by version; pruned ones removed
  std::vector<ChannelState> channels;             // one per track that was ever promoted
  std::vector<HistoryEntry> history;
  // Lines of the history that were not used, and documents that disagree with it: what a
  // command prints as "note:" before it acts.
  std::vector<std::string> warnings;

  // Reads the history, a journal written by this tool that anyone with write access to the
  // mirror can edit: a line that is not JSON, has a field of the wrong type, names a version that
  // is not dotted numbers, or records a path that leaves the mirror's site is skipped with a
  // warning, never trusted and never fatal. An absent file is an empty mirror. False (and
  // `error`) only for a file that cannot be read.
  static bool load(const std::string& out, Releases* releases, std::string* error);
  // load, then each channel's state from its served document (the truth: what devices get),
  // with the envelope beside it checked against it. Where the document disagrees with the
  // history the document wins and a warning says so.
  static bool loadServed(const std::string& out, Releases* releases, std::string* error);

  // Versions published for the track, ascending (compareVersions order).
  std::vector<std::string> publishedFor(const std::string& bundle, const std::string& appversion,
                                        const std::string& channel) const;
  ChannelState* channel(const std::string& bundle, const std::string& appversion, const std::string& channel);
};

// What a channel's document on disk says. False when it cannot be read or names no dotted
// resversion.
struct ServedDocument {
  std::string live, rollout;
  double share = 0;
  std::string bytes;
  bool hasEnvelope = false, envelopeMatches = false;
};
bool readServedDocument(const std::string& path, ServedDocument* document, std::string* why);
// The versions of a document's bytes (live, rollout, share); false when it names none dotted.
bool parseServedDocument(const std::string& bytes, ServedDocument* document, std::string* why);

// A path as recorded: relative to the mirror folder `out`, "/" kept at the end of a folder.
std::string recordedPath(const std::string& out, const std::string& path);
// A recorded path read back: resolved against `out`, or "" (and `why`) when it is absolute or
// leaves the folder that holds the mirror folder (the site whose root holds res/ and
// serverlist/): a tampered history must not steer a write outside the publisher's site.
std::string resolveRecorded(const std::string& out, const std::string& recorded, std::string* why);

// Who releases: $USER (or the login name) and the host name, recorded with every action.
std::string releasingUser();
std::string releasingHost();

// Appends one line to OUT/release-history.jsonl, replacing the file atomically.
bool appendHistory(const std::string& out, const std::string& jsonLine, std::string* error);
// The publish (or rollback) line of a version; its serverlistOut is already relative.
std::string publishHistoryLine(const VersionRecord& record, int64_t time, const std::string& notes = "");
// The fields every history line carries beside its own: time, notes, user, host.
void stampLine(nlohmann::json* line, int64_t time, const std::string& notes);

// The last number of a dotted version raised by one ("1.0.0.9" -> "1.0.0.10"); "" if malformed.
std::string nextVersion(const std::string& version);

// Server configuration documents.
struct DocumentRollout {
  std::string version;
  double share = 0;
};
// `deltaVersions`: the versions whose delta index the mirrors hold, announced in the resources
// element's "deltas" attribute (launchers switch deltas on from it alone; others ignore it).
// `removalVersions`: the versions whose folders hold removal lists ("removals" attribute).
// `compressedListVersions`: the versions whose folders hold the compressed SHA-256 lists
// (formats::kCompressedShaListAttribute; launchers that do not know it read the plain lists).
std::string serverListXml(const VersionRecord& record, const std::string& resversion,
                          const std::optional<DocumentRollout>& rollout,
                          const std::vector<std::string>& deltaVersions = {},
                          const std::vector<std::string>& removalVersions = {},
                          const std::vector<std::string>& compressedListVersions = {});
// The versions of `candidates` whose folder below `out` holds a removal list beside a manifest.
std::vector<std::string> versionsWithRemovals(const std::filesystem::path& out, const VersionRecord& record,
                                              const std::vector<std::string>& candidates);
// The versions of `candidates` whose folder below `out` holds the compressed SHA-256 list with
// its sized envelope beside every manifest.
std::vector<std::string> versionsWithCompressedLists(const std::filesystem::path& out, const VersionRecord& record,
                                                     const std::vector<std::string>& candidates);
// Where a track's document goes: below a folder by the naming rule, or the one file given.
std::string documentPathFor(const VersionRecord& record, const std::string& channel,
                            const std::string& serverlistOut);


// A dotted version of whole numbers (1 to 9 digits each): the only kind the publisher reads.
bool isDottedVersion(const std::string& version);
// The version without leading zeros in its parts ("1.0.0.07" -> "1.0.0.7"); what the publisher
// writes, since two spellings of one number would collide.
std::string canonicalVersion(const std::string& version);

// Ascending version order (compareVersions; text order for what is not a dotted version).
bool versionLess(const std::string& a, const std::string& b);
// compareVersions as -1/0/1, 0 when either is not a dotted version.
int compareVersion(const std::string& a, const std::string& b);

// The manifest names of a version folder.
std::vector<std::string> manifestNames(const VersionRecord& record);
// A document may name a version only when every file its manifests list is in its folder with the
// size the manifest gives: the server configuration goes last, so no device sees it too early.
bool versionComplete(const std::filesystem::path& folder, const VersionRecord& record, std::string* why);
bool folderIsSigned(const std::filesystem::path& folder, const VersionRecord& record);

// History lines.
std::string dumpLine(const nlohmann::json& j);
// A state as recorded (its document path relative to `out`), or as shown when `out` is "".
nlohmann::json stateJson(const ChannelState& state, const std::string& out = "");
std::string channelLabel(const std::string& channel);

}  // namespace launcher::mirror
