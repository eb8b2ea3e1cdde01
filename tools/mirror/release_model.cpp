/*
 * Keeps a mirror's release state as a journal of JSON lines and rebuilds it by replaying them in
 * order: a later record for a version or state for a channel replaces the earlier one, and prune
 * lines take versions away. Each line is checked before use, because its versions and names become
 * parts of file paths; a bad one is skipped with a warning. loadServed then lays the served XML
 * documents over the replay, since they decide what devices get. The remaining functions write
 * journal lines and documents and look into version folders for manifests, signatures and lists.
 */
#include "release_model.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <sstream>

#include "launcher/formats/manifest_format.h"
#include "launcher/formats/manifest_map.h"
#include "launcher/formats/release_channel.h"
#include "launcher/formats/removal_list.h"
#include "launcher/formats/sha_list.h"
#include "launcher/formats/signed_envelope.h"
#include "launcher/formats/xml.h"
#include "launcher/platform/desktop/atomic_file.h"
#include "launcher/platform/inflate.h"
#include "read_file.h"
#include "signing.h"

namespace launcher::mirror {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Written as an array of two-element arrays rather than an object, so order and repeated keys
// survive. Starting from json::array() makes an empty list read back as [] and not as null.
json pairsJson(const KeyValues& items) {
  json out = json::array();
  for (const auto& [k, v] : items) out.push_back({k, v});
  return out;
}

// The inverse of pairsJson. An element that is not exactly two strings is dropped and the others
// are kept; anything but an array gives an empty list.
KeyValues pairsOf(const json& j) {
  KeyValues out;
  if (!j.is_array()) return out;
  for (const auto& p : j)
    if (p.is_array() && p.size() == 2 && p[0].is_string() && p[1].is_string()) out.emplace_back(p[0], p[1]);
  return out;
}

// The keys must stay the same as those recordOf reads, because a key it does not find silently
// becomes a default. serverlistOut is written as it stands, so it must already be relative to the
// mirror folder: load clears an absolute one.
json recordJson(const VersionRecord& r) {
  return {{"version", r.version},       {"bundle", r.bundle},
          {"appversion", r.appversion}, {"channel", r.channel},
          {"locale", r.locale},         {"second", r.second},
          {"mirrorUrls", r.mirrorUrls}, {"config", pairsJson(r.config)},
          {"sdkconfig", pairsJson(r.sdkconfig)}, {"areas", pairsJson(r.areas)},
          {"serverlistOut", r.serverlistOut},    {"rollbackOf", r.rollbackOf}};
}

// Typed reads that never throw: a field of another type reads as absent.
std::string text(const json& j, const char* key, const std::string& otherwise = "") {
  // On a json value that is not an object find returns end(), so a record or state of the wrong
  // type reads as all defaults and then fails the checks in untrusted.
  const auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : otherwise;
}
// Accepts integers and fractions alike, so a share written as 1 reads as 1.0.
double number(const json& j, const char* key) {
  const auto it = j.find(key);
  return it != j.end() && it->is_number() ? it->get<double>() : 0.0;
}
// Accepts only JSON integers: 12.5, and even 12.0, read as 0.
int64_t whole(const json& j, const char* key) {
  const auto it = j.find(key);
  return it != j.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}
// Returns a reference, hence the static null for an absent key: it outlives the call, and the
// is_array and is_boolean tests of the callers simply fail on it.
const json& member(const json& j, const char* key) {
  static const json kNull;
  const auto it = j.find(key);
  return it != j.end() ? *it : kNull;
}

// Converts without judging: wrong or missing fields become defaults here, and load passes the
// result to untrusted before keeping it.
VersionRecord recordOf(const json& j) {
  VersionRecord r;
  r.version = text(j, "version");
  r.bundle = text(j, "bundle");
  r.appversion = text(j, "appversion");
  r.channel = text(j, "channel");
  r.locale = text(j, "locale", "zh_TW");
  r.second = member(j, "second").is_boolean() && member(j, "second").get<bool>();
  if (member(j, "mirrorUrls").is_array())
    for (const auto& u : member(j, "mirrorUrls"))
      if (u.is_string()) r.mirrorUrls.push_back(u);
  r.config = pairsOf(member(j, "config"));
  r.sdkconfig = pairsOf(member(j, "sdkconfig"));
  r.areas = pairsOf(member(j, "areas"));
  r.serverlistOut = text(j, "serverlistOut");
  r.rollbackOf = text(j, "rollbackOf");
  return r;
}

// documentPath is still in its recorded, relative form here; untrusted turns it into an absolute
// path.
ChannelState stateOf(const json& j) {
  ChannelState s;
  s.bundle = text(j, "bundle");
  s.appversion = text(j, "appversion");
  s.channel = text(j, "channel");
  s.live = text(j, "live");
  s.rollout = text(j, "rollout");
  s.share = number(j, "share");
  s.previousLive = text(j, "previousLive");
  s.documentPath = text(j, "documentPath");
  return s;
}

// Why a record or state read from the history cannot be used, or "".
std::string untrusted(const std::string& out, VersionRecord* r) {
  // The version names a folder below the mirror folder, so nothing but a dotted version may pass.
  if (!isDottedVersion(r->version)) return "version '" + r->version + "' is not a dotted version";
  if (!r->rollbackOf.empty() && !isDottedVersion(r->rollbackOf)) return "rollbackOf is not a dotted version";
  // The locale becomes part of a file name in manifestNames ("md5" + locale + ".zip"); a separator
  // or ".." in it could lead out of the version's folder.
  if (r->locale.empty() || r->locale.find_first_of("/\\") != std::string::npos || r->locale.find("..") != std::string::npos)
    return "locale '" + r->locale + "' is not a plain name";
  if (!r->channel.empty() && !formats::isChannelName(r->channel)) return "channel '" + r->channel + "' is no name";
  // Both go into the document name that documentPathFor builds, so the same rule holds for them,
  // and neither may be empty.
  for (const std::string* piece : {&r->bundle, &r->appversion})
    if (piece->empty() || piece->find_first_of("/\\") != std::string::npos || piece->find("..") != std::string::npos)
      return "bundle or app version '" + *piece + "' is not a plain name";
  (void)out;
  return "";
}

// Checks a channel state and also changes it: on success a non-empty documentPath has been
// replaced by its absolute form, so code after load can open it directly. Empty versions are
// allowed, as a channel may have no rollout or no previous version.
std::string untrusted(const std::string& out, ChannelState* s) {
  if (s->bundle.empty() || s->appversion.empty()) return "a channel state without its bundle and app version";
  for (const std::string* v : {&s->live, &s->rollout, &s->previousLive})
    if (!v->empty() && !isDottedVersion(*v)) return "version '" + *v + "' is not a dotted version";
  if (!s->channel.empty() && !formats::isChannelName(s->channel)) return "channel '" + s->channel + "' is no name";
  // Written as a negated range so that a NaN, for which every comparison is false, is refused as
  // well.
  if (!(s->share >= 0 && s->share <= 1)) return "share is not from 0 to 1";
  if (!s->documentPath.empty()) {
    std::string why;
    s->documentPath = resolveRecorded(out, s->documentPath, &why);
    if (s->documentPath.empty()) return why;
    const std::string name = fs::path(s->documentPath).filename().string();
    // The size test demands at least one character before the extension, so a file named just
    // ".xml" is refused.
    if (name.size() < 5 || name.compare(name.size() - 4, 4, ".xml") != 0) return "the document is no .xml file";
  }
  return "";
}

// The folder that holds the mirror folder, absolute and normal, without a trailing "/".
fs::path siteOf(const std::string& out) {
  std::error_code ec;
  fs::path folder = fs::absolute(out, ec).lexically_normal();
  // A trailing "/" leaves an empty last component after normalizing. Without this step
  // "/srv/site/mirror/" would give "/srv/site/mirror" as the parent instead of "/srv/site".
  if (folder.filename().empty()) folder = folder.parent_path();
  return folder.parent_path();
}

// Normalizes in the same way as siteOf but stops one level lower. The two must stay in step, since
// resolveRecorded builds a path from this one and measures it against the other.
fs::path mirrorFolder(const std::string& out) {
  std::error_code ec;
  fs::path folder = fs::absolute(out, ec).lexically_normal();
  if (folder.filename().empty()) folder = folder.parent_path();
  return folder;
}

}  // namespace

// Falls back to plain text order when either version cannot be parsed, so sorting has an answer
// for such names too.
bool versionLess(const std::string& a, const std::string& b) {
  const auto order = formats::compareVersions(a, b);
  return order ? *order < 0 : a < b;
}

// Returns 0 both for equal versions and for ones that cannot be compared. Where the difference
// matters, check isDottedVersion first.
int compareVersion(const std::string& a, const std::string& b) { return formats::compareVersions(a, b).value_or(0); }

// Indent -1 keeps the entry on one line, and a line break inside the notes is escaped, which the
// line-by-line reading in load depends on. Invalid UTF-8 is replaced instead of making dump throw.
std::string dumpLine(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// With an empty `out` the path is written unchanged; otherwise it is stored relative to the mirror
// folder, the only form resolveRecorded accepts.
json stateJson(const ChannelState& s, const std::string& out) {
  return {{"bundle", s.bundle},
          {"appversion", s.appversion},
          {"channel", s.channel},
          {"live", s.live},
          {"rollout", s.rollout},
          {"share", s.share},
          {"previousLive", s.previousLive},
          {"documentPath", out.empty() ? s.documentPath : recordedPath(out, s.documentPath)}};
}

// Comparing a version with itself yields a value exactly when the version can be parsed, so the
// rule for what is valid lives in compareVersions alone.
bool isDottedVersion(const std::string& version) {
  return !version.empty() && formats::compareVersions(version, version).has_value();
}

// Strips leading zeros from each part: "1.007.00" becomes "1.7.0". A part of only zeros keeps one
// of them, and an empty part stays empty, so the number of dots does not change.
std::string canonicalVersion(const std::string& version) {
  std::string out, part;
  const auto flush = [&] {
    const size_t first = part.find_first_not_of('0');
    out += first == std::string::npos ? (part.empty() ? "" : "0") : part.substr(first);
    part.clear();
  };
  for (const char c : version) {
    if (c == '.') {
      flush();
      out += '.';
    } else {
      part += c;
    }
  }
  flush();
  return out;
}

// Relative paths let the folder around the mirror be moved without breaking the journal. With the
// mirror at /srv/site/mirror, /srv/site/list.xml is recorded as "../list.xml". A trailing "/" is
// kept, because documentPathFor reads it as the mark of a folder; the mirror folder itself, given
// with a slash, becomes "./".
std::string recordedPath(const std::string& out, const std::string& path) {
  if (path.empty()) return "";
  std::error_code ec;
  const bool folder = path.back() == '/';
  std::string rel = fs::absolute(path, ec).lexically_normal().lexically_relative(mirrorFolder(out)).generic_string();
  if (rel.empty()) rel = ".";
  if (folder && rel.back() != '/') rel += "/";
  return rel;
}

// The inverse of recordedPath, returning "" and a reason on refusal. The result must lie below the
// folder that holds the mirror: for /srv/site/mirror, "../list.xml" gives /srv/site/list.xml,
// while "../../etc/x" gives /srv/etc/x and is refused. It works on the text of the path, so the
// target need not exist yet.
std::string resolveRecorded(const std::string& out, const std::string& recorded, std::string* why) {
  const fs::path path(recorded);
  if (recorded.empty() || path.is_absolute()) {
    *why = "the recorded path '" + recorded + "' is not relative to the mirror folder";
    return "";
  }
  const fs::path resolved = (mirrorFolder(out) / path).lexically_normal();
  const fs::path site = siteOf(out);
  const std::string inside = resolved.lexically_relative(site).generic_string();
  // "." would be the site folder itself, and a leading ".." a place outside it.
  if (site.empty() || inside.empty() || inside == "." || inside.rfind("..", 0) == 0) {
    *why = "the recorded path '" + recorded + "' leaves " + site.string();
    return "";
  }
  std::string text = resolved.string();
  if (recorded.back() == '/' && text.back() != '/') text += "/";
  return text;
}

// Takes the first non-empty of USER and LOGNAME, then the password database, which covers jobs
// started without a login environment. An empty result is possible and is recorded as such.
std::string releasingUser() {
  for (const char* name : {"USER", "LOGNAME"})
    if (const char* value = std::getenv(name); value && *value) return value;
  if (const passwd* entry = getpwuid(getuid())) return entry->pw_name;
  return "";
}

std::string releasingHost() {
  // The zeroed buffer and the length of one less keep the name terminated even if gethostname cuts
  // a long one without ending it.
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

// Empty notes are left out of the line altogether; load reads the missing key back as "".
void stampLine(json* line, int64_t time, const std::string& notes) {
  (*line)["time"] = time;
  if (!notes.empty()) (*line)["notes"] = notes;
  (*line)["user"] = releasingUser();
  (*line)["host"] = releasingHost();
}

// Fills `d` without clearing it first, so pass a fresh one: a live version left from before would
// hide the one in the document. readServedDocument does the clearing.
bool parseServedDocument(const std::string& bytes, ServedDocument* d, std::string* why) {
  const auto parsed = formats::collect(bytes);
  if (!parsed.ok()) {
    *why = "not a server configuration document: " + *parsed.error;
    return false;
  }
  for (const auto& item : parsed.items) {
    const auto* e = std::get_if<formats::XmlElement>(&item);
    if (!e) continue;
    const auto version = e->xarg.find("resversion");
    // The first resources element with a non-empty resversion wins, whereas for rollout the last
    // one does.
    if (e->label == "resources" && version != e->xarg.end() && d->live.empty()) d->live = version->second;
    if (e->label == "rollout" && version != e->xarg.end()) {
      d->rollout = version->second;
      const auto share = e->xarg.find("share");
      // A share that is absent or cannot be parsed counts as 0.
      d->share = share == e->xarg.end() ? 0 : formats::parseRolloutShare(share->second).value_or(0);
    }
  }
  // The live version is required, the rollout is optional, but one that is named must be dotted
  // too.
  if (!isDottedVersion(d->live) || (!d->rollout.empty() && !isDottedVersion(d->rollout))) {
    *why = "names no dotted resversion";
    return false;
  }
  return true;
}

bool readServedDocument(const std::string& path, ServedDocument* d, std::string* why) {
  *d = ServedDocument{};
  if (!readWhole(path, &d->bytes)) {
    *why = "cannot read " + path;
    return false;
  }
  if (!parseServedDocument(d->bytes, d, why)) {
    *why = path + ": " + *why;
    return false;
  }
  std::string envelope;
  // A missing envelope is no error: hasEnvelope stays false and the document still counts as read.
  d->hasEnvelope = readWhole(path + std::string(formats::kEnvelopeSuffix), &envelope);
  if (d->hasEnvelope) {
    const auto fields = formats::parseEnvelope(envelope);
    // Compares the digest named in the envelope with that of the bytes just read. envelopeMatches
    // speaks only of this digest and stays false for an envelope that cannot be parsed.
    d->envelopeMatches = fields && fields->fields.sha256Hex == formats::sha256Hex(d->bytes);
  }
  return true;
}

std::string channelLabel(const std::string& channel) { return channel.empty() ? "default" : channel; }

// The manifest of the locale comes first, for example "md5zh_TW.zip"; folderIsSigned relies on
// that order.
std::vector<std::string> manifestNames(const VersionRecord& record) {
  std::vector<std::string> names{"md5" + record.locale + ".zip"};
  if (record.second) names.push_back("md51.zip");
  return names;
}

// Compares each file listed in the record's manifests with the size its entry gives, and stops at
// the first that is missing or differs. File contents are not hashed here.
bool versionComplete(const fs::path& folder, const VersionRecord& record, std::string* why) {
  for (const auto& name : manifestNames(record)) {
    std::string served;
    if (!readWhole(folder / name, &served)) {
      *why = "version " + record.version + " has no manifest " + name;
      return false;
    }
    // The limit bounds how much memory a manifest may take once unpacked.
    const auto text = platform::inflateWhole(served, kMaxManifestBytes);
    if (!text) {
      *why = "the manifest " + name + " of " + record.version + " is not a zlib stream";
      return false;
    }
    for (const auto& [path, value] : formats::parseManifest(*text)) {
      std::error_code ec;
      const auto size = fs::file_size(folder / path, ec);
      if (ec || static_cast<double>(size) != formats::entrySize(value)) {
        *why = "version " + record.version + " is incomplete: " + path + (ec ? " is missing" : " has another size");
        return false;
      }
    }
  }
  return true;
}

// Looks only for the .sig file beside the first manifest; it neither reads it nor looks at the
// second manifest.
bool folderIsSigned(const fs::path& folder, const VersionRecord& record) {
  std::error_code ec;
  return fs::exists(folder / (manifestNames(record).front() + ".sig"), ec);
}

// Lists the versions in the order live, rollout, previous, leaving out empty ones and repeats:
// with live 1.0.3, no rollout and previous 1.0.3 the result holds 1.0.3 once.
std::vector<std::string> ChannelState::reachable() const {
  std::vector<std::string> out;
  for (const auto* v : {&live, &rollout, &previousLive})
    if (!v->empty() && std::find(out.begin(), out.end(), *v) == out.end()) out.push_back(*v);
  return out;
}

bool Releases::load(const std::string& out, Releases* releases, std::string* error) {
  *releases = Releases{};
  const fs::path file = fs::path(out) / kHistoryFile;
  std::error_code ec;
  // No journal yet means a mirror without releases, not a failure.
  if (!fs::exists(file, ec)) return true;
  std::string contents;
  if (!readWhole(file, &contents)) {
    *error = "cannot read " + file.string();
    return false;
  }
  std::istringstream lines(contents);
  std::string line;
  int number = 0;
  while (std::getline(lines, line)) {
    ++number;
    if (line.empty()) continue;
    const auto skip = [&](const std::string& why) {
      releases->warnings.push_back(kHistoryFile + std::string(" line ") + std::to_string(number) + " skipped: " + why);
    };
    json j = json::parse(line, nullptr, false);
    // parse is called without exceptions and marks bad input as discarded. contains must come
    // before j["action"], because on a json that is not const operator[] would insert the missing
    // key.
    if (j.is_discarded() || !j.is_object() || !j.contains("action") || !j["action"].is_string()) {
      skip("not a history entry");
      continue;
    }
    // The qualified name is needed because the line counter `number` hides the function here.
    HistoryEntry entry{whole(j, "time"),   j["action"],         text(j, "version"), text(j, "channel"),
                       ::launcher::mirror::number(j, "share"),  text(j, "notes"),   text(j, "user"),
                       text(j, "host"),    line};
    if (!entry.version.empty() && !isDottedVersion(entry.version)) {
      skip("version '" + entry.version + "' is not a dotted version");
      continue;
    }
    if (j.contains("record")) {
      VersionRecord record = recordOf(member(j, "record"));
      if (const std::string why = untrusted(out, &record); !why.empty()) {
        skip(why);
        continue;
      }
      // A bad serverlistOut does not cost the whole record: the version stays known and only the
      // path is cleared. Unlike a state's documentPath, a good one is kept in its relative form,
      // so whoever uses it has to resolve it.
      if (std::string why; !record.serverlistOut.empty() && resolveRecorded(out, record.serverlistOut, &why).empty()) {
        releases->warnings.push_back(kHistoryFile + std::string(" line ") + std::to_string(number) + ": " + why +
                                     ": promote " + record.version + " with --serverlist-out");
        record.serverlistOut.clear();
      }
      releases->versions[record.version] = record;
    } else if (j.contains("state")) {
      ChannelState state = stateOf(member(j, "state"));
      if (const std::string why = untrusted(out, &state); !why.empty()) {
        skip(why);
        continue;
      }
      // A state is identified by bundle, app version and channel together. The later line replaces
      // the whole state rather than merging fields, so each state written must be complete.
      if (ChannelState* known = releases->channel(state.bundle, state.appversion, state.channel)) {
        *known = state;
      } else {
        releases->channels.push_back(state);
      }
    } else if (entry.action == "prune" && member(j, "versions").is_array()) {
      // Pruning takes away version records only; channel states and earlier history entries
      // remain.
      for (const auto& v : member(j, "versions"))
        if (v.is_string()) releases->versions.erase(v.get<std::string>());
    }
    // Reached only by lines that were not skipped, so the history and the replayed state come from
    // the same lines.
    releases->history.push_back(entry);
  }
  return true;
}

bool Releases::loadServed(const std::string& out, Releases* releases, std::string* error) {
  if (!load(out, releases, error)) return false;
  for (ChannelState& s : releases->channels) {
    // A state without a document has nothing to compare with and stays as the journal gives it.
    if (s.documentPath.empty()) continue;
    const std::string label = channelLabel(s.channel) + " (" + s.documentPath + ")";
    std::error_code ec;
    if (!fs::exists(s.documentPath, ec)) {
      // Nothing is served: nothing is live, whatever the history says.
      s.documentMissing = true;
      releases->warnings.push_back(label + ": the document is missing; devices are served nothing");
      s.live.clear();
      s.rollout.clear();
      s.share = 0;
      s.previousLive.clear();
      continue;
    }
    ServedDocument served;
    std::string why;
    // An unreadable or malformed document ends the load, unlike a missing one: what devices get is
    // then unknown, and a command must not decide on the journal's word alone.
    if (!readServedDocument(s.documentPath, &served, &why)) {
      *error = why;
      return false;
    }
    s.envelopeMismatch = served.hasEnvelope && !served.envelopeMatches;
    if (s.envelopeMismatch)
      releases->warnings.push_back(label + ": its envelope does not match it (a command was cut short?): signed " +
                                   "devices refuse it until the next promote, halt or rollback with --sign-key");
    if (served.live != s.live || served.rollout != s.rollout || served.share != s.share) {
      releases->warnings.push_back(label + ": the history says live " + (s.live.empty() ? "nothing" : s.live) +
                                   ", the document serves " + served.live + ": the document is what devices get");
      // What was fully live before is known only while the history and the document agree.
      // (a promote cut short after its document names the history's live as the one before).
      if (served.live != s.live)
        s.previousLive = !s.live.empty() && compareVersion(s.live, served.live) < 0 ? s.live : "";
      s.live = served.live;
      s.rollout = served.rollout;
      s.share = served.share;
    }
  }
  return true;
}

// The channel must match exactly, so "" finds only versions of the default channel. The result is
// sorted by versionLess, which puts the highest version last.
std::vector<std::string> Releases::publishedFor(const std::string& bundle, const std::string& appversion,
                                                const std::string& channel) const {
  std::vector<std::string> out;
  for (const auto& [version, r] : versions)
    if (r.bundle == bundle && r.appversion == appversion && r.channel == channel) out.push_back(version);
  std::sort(out.begin(), out.end(), versionLess);
  return out;
}

// Returns nullptr when no state matches. The pointer leads into `channels` itself: changes through
// it change the state, and it should not be held while states are added.
ChannelState* Releases::channel(const std::string& bundle, const std::string& appversion, const std::string& channel) {
  for (auto& s : channels)
    if (s.bundle == bundle && s.appversion == appversion && s.channel == channel) return &s;
  return nullptr;
}

// Rewrites the whole file through atomicReplace instead of appending in place, so a process killed
// midway does not leave half a line. Between the read and the replace another writer's line could
// be lost, hence the need to hold ReleaseLock. `jsonLine` must be a single line, as dumpLine
// produces.
bool appendHistory(const std::string& out, const std::string& jsonLine, std::string* error) {
  const fs::path file = fs::path(out) / kHistoryFile;
  std::string text;
  std::error_code ec;
  if (fs::exists(file, ec) && !readWhole(file, &text)) {
    *error = "cannot read " + file.string();
    return false;
  }
  // If the last line lacks its line break, the new entry would join it and both would be skipped
  // as unparsable.
  if (!text.empty() && text.back() != '\n') text += '\n';
  text += jsonLine + "\n";
  return platform::atomicReplace(file.string(), text, error);
}

std::string publishHistoryLine(const VersionRecord& record, int64_t time, const std::string& notes) {
  // The action only labels the line for readers; load recognizes a version by the "record" key, so
  // publish and rollback replay alike.
  json line = {{"action", record.rollbackOf.empty() ? "publish" : "rollback"},
               {"version", record.version},
               {"channel", record.channel},
               {"record", recordJson(record)}};
  stampLine(&line, time, notes);
  return dumpLine(line);
}

// Raises the last part by one without a carry into the part before it: "1.2.9" gives "1.2.10". A
// last part that would need more than nine digits, as after "1.999999999", gives "", and so does a
// version that cannot be parsed.
std::string nextVersion(const std::string& version) {
  if (!formats::compareVersions(version, version)) return "";
  const size_t dot = version.rfind('.');
  const std::string head = dot == std::string::npos ? "" : version.substr(0, dot + 1);
  const std::string last = version.substr(head.size());
  const std::string next = std::to_string(std::stoll(last) + 1);
  return next.size() > 9 ? "" : head + next;
}

// The versions of `candidates`, once each, for which `holds` says yes.
static std::vector<std::string> versionsWhere(const std::vector<std::string>& candidates,
                                              const std::function<bool(const std::string&)>& holds) {
  std::vector<std::string> found;
  for (const auto& version : candidates) {
    // Tested before `holds`, which in the callers below looks at the disk. The order of the
    // candidates is kept.
    if (version.empty() || std::find(found.begin(), found.end(), version) != found.end()) continue;
    if (holds(version)) found.push_back(version);
  }
  return found;
}

// One removal list, for either manifest, is enough. The file names come from `record`, the folders
// from the candidates.
std::vector<std::string> versionsWithRemovals(const fs::path& out, const VersionRecord& record,
                                              const std::vector<std::string>& candidates) {
  return versionsWhere(candidates, [&](const std::string& version) {
    const auto names = manifestNames(record);
    return std::any_of(names.begin(), names.end(), [&](const std::string& name) {
      std::error_code ec;
      return fs::is_regular_file(out / version / (name + std::string(formats::kRemovalListSuffix)), ec);
    });
  });
}

// Stricter than versionsWithRemovals: every manifest of the record needs both its compressed list
// and that list's envelope, so a version with only half of them is not advertised in the document.
std::vector<std::string> versionsWithCompressedLists(const fs::path& out, const VersionRecord& record,
                                                     const std::vector<std::string>& candidates) {
  return versionsWhere(candidates, [&](const std::string& version) {
    const auto names = manifestNames(record);
    return std::all_of(names.begin(), names.end(), [&](const std::string& name) {
      const fs::path list = out / version / formats::compressedShaListName(name);
      std::error_code ec;
      return fs::is_regular_file(list, ec) &&
             fs::is_regular_file(list.string() + std::string(formats::kSizedEnvelopeSuffix), ec);
    });
  });
}

// Builds the document that parseServedDocument reads back, which depends on the resources and
// rollout elements and their resversion and share attributes. `resversion` is passed apart from
// the record, which supplies the areas, mirror URLs and settings.
std::string serverListXml(const VersionRecord& r, const std::string& resversion,
                          const std::optional<DocumentRollout>& rollout, const std::vector<std::string>& deltaVersions,
                          const std::vector<std::string>& removalVersions,
                          const std::vector<std::string>& compressedListVersions) {
  std::ostringstream x;
  x << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  x << "<!-- server configuration for " << r.bundle << " " << r.appversion << " -->\n";
  x << "<areas>\n";
  if (r.areas.empty()) {
    x << "  <area id=\"1\" name=\"1\"/>\n";
  } else {
    for (const auto& [id, name] : r.areas) x << "  <area id=\"" << id << "\" name=\"" << name << "\"/>\n";
  }
  x << "</areas>\n";
  std::string urls;
  for (const auto& u : r.mirrorUrls) urls += (urls.empty() ? "" : ",") + u;
  // The mirror list is the element's first text, taken verbatim: no white space around it.
  std::string deltas;
  for (const auto& v : deltaVersions) deltas += (deltas.empty() ? "" : ",") + v;
  x << "<resources resversion=\"" << resversion << "\" appversion=\"" << r.appversion << "\"";
  // This attribute and the two after it are left out when their list is empty; otherwise the
  // versions are joined by commas, as in "1.0.1,1.0.2".
  if (!deltas.empty()) x << " deltas=\"" << deltas << "\"";
  std::string removals;
  for (const auto& v : removalVersions) removals += (removals.empty() ? "" : ",") + v;
  if (!removals.empty()) x << " removals=\"" << removals << "\"";
  std::string packed;
  for (const auto& v : compressedListVersions) packed += (packed.empty() ? "" : ",") + v;
  if (!packed.empty()) x << " " << formats::kCompressedShaListAttribute << "=\"" << packed << "\"";
  x << ">" << urls << "</resources>\n";
  if (rollout) {
    x << "<rollout resversion=\"" << rollout->version << "\" share=\"" << formats::rolloutShareText(rollout->share)
      << "\"/>\n";
  }
  // A section without items is left out entirely, while an item with an empty value is still
  // written, as a self-closing element, so its key stays visible.
  auto children = [&x](const char* label, const KeyValues& items) {
    if (items.empty()) return;
    x << "<" << label << ">\n";
    for (const auto& [key, value] : items) {
      if (value.empty()) {
        x << "  <" << key << "/>\n";
      } else {
        x << "  <" << key << ">" << value << "</" << key << ">\n";
      }
    }
    x << "</" << label << ">\n";
  };
  children("config", r.config);
  children("sdkconfig", r.sdkconfig);
  return x.str();
}

std::string documentPathFor(const VersionRecord& record, const std::string& channel, const std::string& serverlistOut) {
  std::error_code ec;
  // A trailing "/" marks a folder that may not exist yet; an existing folder is recognized without
  // it.
  const bool folder = fs::is_directory(serverlistOut, ec) || (!serverlistOut.empty() && serverlistOut.back() == '/');
  if (folder) return (fs::path(serverlistOut) / formats::serverListName(record.bundle, record.appversion, channel)).string();
  // A single file can serve only the default channel. For a named channel the result is "", so
  // that its document does not overwrite the default one; the caller must check for it.
  return channel.empty() ? serverlistOut : "";
}

}  // namespace launcher::mirror
