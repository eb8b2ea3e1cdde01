/*
 * Keeps the release state of a mirror root in one history file and carries out the commands that
 * change it. Each command replays the history into version records and channel states, works out
 * the next state of one channel and hands it to writeChannel, which checks the versions, writes
 * the server configuration and appends the new state to the history. A rollback first copies an
 * old version folder under a higher number, then goes the same way. The status report sorts
 * version folders by what the channel states still reach, and pruning deletes only what that
 * report calls unreachable.
 */
#include "release.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <set>
#include <sstream>

#include "launcher/formats/manifest_format.h"
#include "launcher/formats/release_channel.h"
#include "launcher/formats/sha_list.h"
#include "launcher/formats/signed_envelope.h"
#include "launcher/launch/run/manifest.h"
#include "launcher/platform/desktop/atomic_file.h"
#include "launcher/platform/inflate.h"
#include "read_file.h"
#include "signing.h"

namespace launcher::mirror {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Upper bound handed to every inflate here, 256 MiB (268,435,456 bytes); it limits manifests and
// also the single text bodies read by shaListFromBodies.
constexpr size_t kMaxManifestBytes = size_t{256} << 20;

// Order for sorting: by version where compareVersions can order the two, otherwise by plain string
// comparison, so folder names that are not versions still get a place.
bool versionLess(const std::string& a, const std::string& b) {
  const auto order = formats::compareVersions(a, b);
  return order ? *order < 0 : a < b;
}

// Two strings that cannot be ordered count as equal here, so callers testing `< 0` let them
// through while callers testing `<= 0` treat them as not above.
int compare(const std::string& a, const std::string& b) { return formats::compareVersions(a, b).value_or(0); }

// Indent -1 keeps the entry on one line, which the line-based history needs; line breaks inside
// strings come out escaped. Invalid UTF-8 is replaced instead of making dump throw.
std::string dumpLine(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// Each pair becomes a two-element array rather than an object member, so the order of the items
// and repeated keys survive the round trip through pairsOf.
json pairsJson(const KeyValues& items) {
  json out = json::array();
  for (const auto& [k, v] : items) out.push_back({k, v});
  return out;
}

// Entries that are not an array of exactly two strings are skipped without an error, and anything
// but an array gives an empty list.
KeyValues pairsOf(const json& j) {
  KeyValues out;
  if (!j.is_array()) return out;
  for (const auto& p : j)
    if (p.is_array() && p.size() == 2 && p[0].is_string() && p[1].is_string()) out.emplace_back(p[0], p[1]);
  return out;
}

// Must carry every field that recordOf reads: the history line is the only place from which a
// later command learns a version's mirrors, settings and areas.
json recordJson(const VersionRecord& r) {
  return {{"version", r.version},       {"bundle", r.bundle},
          {"appversion", r.appversion}, {"channel", r.channel},
          {"locale", r.locale},         {"second", r.second},
          {"mirrorUrls", r.mirrorUrls}, {"config", pairsJson(r.config)},
          {"sdkconfig", pairsJson(r.sdkconfig)}, {"areas", pairsJson(r.areas)},
          {"serverlistOut", r.serverlistOut},    {"rollbackOf", r.rollbackOf}};
}

// A key absent from the line takes the default given here. The locale matters most, since
// manifestNames builds the main manifest's file name from it.
VersionRecord recordOf(const json& j) {
  VersionRecord r;
  r.version = j.value("version", "");
  r.bundle = j.value("bundle", "");
  r.appversion = j.value("appversion", "");
  r.channel = j.value("channel", "");
  r.locale = j.value("locale", "zh_TW");
  r.second = j.value("second", false);
  if (j.contains("mirrorUrls") && j["mirrorUrls"].is_array())
    for (const auto& u : j["mirrorUrls"])
      if (u.is_string()) r.mirrorUrls.push_back(u);
  r.config = pairsOf(j.value("config", json::array()));
  r.sdkconfig = pairsOf(j.value("sdkconfig", json::array()));
  r.areas = pairsOf(j.value("areas", json::array()));
  r.serverlistOut = j.value("serverlistOut", "");
  r.rollbackOf = j.value("rollbackOf", "");
  return r;
}

// The whole state is written each time, not the change, so replaying the history only has to keep
// the last state of each channel. The JSON status report uses the same form.
json stateJson(const ChannelState& s) {
  return {{"bundle", s.bundle},   {"appversion", s.appversion}, {"channel", s.channel},
          {"live", s.live},       {"rollout", s.rollout},       {"share", s.share},
          {"previousLive", s.previousLive}, {"documentPath", s.documentPath}};
}

// Counterpart of stateJson. A missing share reads as 0, which together with a named rollout means
// a halted one.
ChannelState stateOf(const json& j) {
  ChannelState s;
  s.bundle = j.value("bundle", "");
  s.appversion = j.value("appversion", "");
  s.channel = j.value("channel", "");
  s.live = j.value("live", "");
  s.rollout = j.value("rollout", "");
  s.share = j.value("share", 0.0);
  s.previousLive = j.value("previousLive", "");
  s.documentPath = j.value("documentPath", "");
  return s;
}

// For messages only: the default channel is the empty string everywhere in the data, and "default"
// must not be stored in its place.
std::string channelLabel(const std::string& channel) { return channel.empty() ? "default" : channel; }

// For a request that is turned down by a check; failure() below leaves `refused` alone, so the
// caller can tell bad input from an operation that went wrong.
CommandResult refuse(std::string why) {
  CommandResult r;
  r.refused = true;
  r.error = std::move(why);
  return r;
}

CommandResult failure(std::string why) {
  CommandResult r;
  r.error = std::move(why);
  return r;
}

// The manifest names of a version folder.
std::vector<std::string> manifestNames(const VersionRecord& record) {
  // The main manifest must stay first, because folderIsSigned looks only at the front one. Locale
  // zh_TW gives "md5zh_TW.zip".
  std::vector<std::string> names{"md5" + record.locale + ".zip"};
  if (record.second) names.push_back("md51.zip");
  return names;
}

// A document may name a version only when every file its manifests list is in its folder with the
// size the manifest gives: the server configuration goes last, so no device sees it too early.
bool versionComplete(const fs::path& folder, const VersionRecord& record, std::string* why) {
  for (const auto& name : manifestNames(record)) {
    std::string served;
    if (!readWhole(folder / name, &served)) {
      *why = "version " + record.version + " has no manifest " + name;
      return false;
    }
    // The manifest is stored as a zlib stream despite its .zip name, so it is inflated before
    // parsing.
    const auto text = platform::inflateWhole(served, kMaxManifestBytes);
    if (!text) {
      *why = "the manifest " + name + " of " + record.version + " is not a zlib stream";
      return false;
    }
    // Only presence and size are compared, not the digests, so the check costs one file_size call
    // per entry and reads no bodies.
    for (const auto& [path, value] : launch::parseManifest(*text)) {
      std::error_code ec;
      const auto size = fs::file_size(folder / path, ec);
      // On an error file_size returns a meaningless huge value, so `ec` is tested first; it also
      // selects the wording of the message below.
      if (ec || static_cast<double>(size) != launch::entrySize(value)) {
        *why = "version " + record.version + " is incomplete: " + path + (ec ? " is missing" : " has another size");
        return false;
      }
    }
  }
  return true;
}

// Judges the whole version by the envelope of its main manifest. Callers use it to refuse an
// unsigned document or an unsigned copy for a version that was published signed.
bool folderIsSigned(const fs::path& folder, const VersionRecord& record) {
  std::error_code ec;
  return fs::exists(folder / (manifestNames(record).front() + ".sig"), ec);
}

// The signed envelope beside `document`, or, without a key, the removal of a stale one. A
// manifest (`sized`) also gets the envelope with its size, which launchers read before it.
bool writeEnvelope(const std::optional<SigningKey>& key, const fs::path& document, const std::string& bytes,
                   const std::string& version, const std::string& locale, int64_t expires, bool sized,
                   CommandResult* result) {
  // The plain envelope comes first, the sized one second. Without a key both are removed; with a
  // key but without `sized` only the sized one is, so no old envelope stays beside new bytes.
  for (const bool withSize : {false, true}) {
    const fs::path signature =
        document.string() + std::string(withSize ? formats::kSizedEnvelopeSuffix : formats::kEnvelopeSuffix);
    if (!key || (withSize && !sized)) {
      // Usually there is nothing to remove, and that is no error; the result of the removal is not
      // looked at.
      std::error_code ec;
      fs::remove(signature, ec);
      continue;
    }
    // `bytes` must be exactly what is, or is about to be, stored at `document`, as its SHA-256 is
    // signed here. The server configuration passes an empty version and so gets an empty locale
    // too.
    formats::EnvelopeFields fields{document.filename().string(), version, version.empty() ? "" : locale,
                                   std::nullopt, formats::sha256Hex(bytes)};
    // An expiry of 0 or less leaves the field unset, so the envelope carries none.
    if (expires > 0) fields.expires = expires;
    if (withSize) fields.size = static_cast<int64_t>(bytes.size());
    const std::string message = formats::envelopeMessage(fields);
    // A message that could not be built and a failed signature both end as an empty string and
    // take the same error path.
    const std::string signed_ = message.empty() ? "" : key->sign(message);
    if (signed_.empty()) {
      result->error = "signing " + document.filename().string() + " failed";
      return false;
    }
    if (!platform::atomicReplace(signature.string(), formats::envelopeText(message, signed_), &result->error))
      return false;
    result->signatureFiles.push_back(signature.string());
  }
  return true;
}

// The SHA-256 list of a version published before lists were written, from the bodies its
// manifest names (the text kinds inflated, as the device stores them); "" when one is missing.
std::string shaListFromBodies(const fs::path& folder, const std::string& manifestName) {
  std::string served;
  if (!readWhole(folder / manifestName, &served)) return "";
  const auto text = platform::inflateWhole(served, kMaxManifestBytes);
  if (!text) return "";
  std::vector<formats::ShaListEntry> entries;
  for (const auto& [path, value] : launch::parseManifest(*text)) {
    std::string body;
    if (!readWhole(folder / path, &body)) return "";
    // Text kinds are stored compressed but listed by their inflated content, so both the size and
    // the digest below must come from the inflated body.
    if (formats::isCompressedKind(path)) {
      auto inflated = platform::inflateWhole(body, kMaxManifestBytes);
      if (!inflated) return "";
      body = std::move(*inflated);
    }
    // The inner call has just produced the hex digits, so the conversion back to bytes has valid
    // input and is dereferenced directly.
    entries.push_back({path, body.size(), *formats::sha256FromHex(formats::sha256Hex(body))});
  }
  // Orders the entries by path here, so the list does not depend on the order in which the
  // manifest was parsed.
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  return formats::shaListText(entries);
}

// No key file is a valid case: it returns true and leaves `key` empty, so callers must still test
// the key. A key that cannot be loaded counts as a refusal.
bool loadKey(const std::string& file, std::optional<SigningKey>* key, CommandResult* result) {
  if (file.empty()) return true;
  *key = SigningKey::load(file, &result->error);
  if (!*key) {
    result->refused = true;
    return false;
  }
  return true;
}

// Writes the track's document for `state` (signature first, so a device that sees the new
// document finds its envelope there) and records the action.
CommandResult writeChannel(const std::string& out, const Releases& releases, ChannelState state,
                           const std::string& action, const std::string& serverlistOverride, const std::string& keyFile,
                           int64_t expires, int64_t now, std::ostream& log) {
  std::optional<SigningKey> key;
  CommandResult result;
  if (!loadKey(keyFile, &key, &result)) return result;
  // A halted rollout still has a name and a share of 0. It counts as rolling, so the document goes
  // on naming it, but the mirrors and settings then come from the live version.
  const bool rolling = !state.rollout.empty();
  // The document is the release's: its mirrors and settings come from the version it offers.
  const std::string offered = rolling && state.share > 0 ? state.rollout : state.live;
  const auto recordIt = releases.versions.find(offered);
  if (recordIt == releases.versions.end()) return refuse("version " + offered + " was never published here");
  const VersionRecord& record = recordIt->second;
  // Checks every version the document will name before anything is written, so a refusal leaves
  // the old document and its envelope untouched.
  for (const std::string& v : state.reachable()) {
    // The previous live version is remembered only for `halt`; the document does not name it, so
    // its folder need not be complete.
    if (v == state.previousLive) continue;
    const auto it = releases.versions.find(v);
    if (it == releases.versions.end()) return refuse("version " + v + " was never published here");
    std::string why;
    if (!versionComplete(fs::path(out) / v, it->second, &why)) return refuse(why);
    // Covers the live and the rollout version alike: one signed version among them is enough to
    // require the key.
    if (!key && folderIsSigned(fs::path(out) / v, it->second))
      return refuse("version " + v + " is signed: give --sign-key so its devices accept the document");
  }
  // Where the document goes: as asked, as published, or where this channel's document already is.
  const std::string serverlistOut = !serverlistOverride.empty() ? serverlistOverride : record.serverlistOut;
  if (!serverlistOut.empty()) {
    // Worked out again even when the channel already has a document, so a new --serverlist-out
    // moves it. The recorded path is used only when neither the command nor the record names a
    // place.
    state.documentPath = documentPathFor(record, state.channel, serverlistOut);
  } else if (state.documentPath.empty()) {
    return refuse("no --serverlist-out: say where the server configuration goes");
  }
  // documentPathFor returns an empty path when a named channel is given a single file, and that
  // case is caught here.
  if (state.documentPath.empty())
    return refuse("--serverlist-out " + serverlistOut + " is one file; a channel's document needs a folder");
  std::error_code ec;
  if (!fs::is_directory(fs::path(state.documentPath).parent_path(), ec))
    return refuse("folder does not exist: " + fs::path(state.documentPath).parent_path().string());

  std::optional<DocumentRollout> rollout;
  // Set for a share of 0 as well, which keeps a halted version in the document.
  if (rolling) rollout = DocumentRollout{state.rollout, state.share};
  const std::string document = serverListXml(record, state.live, rollout);
  // The condition stops at the first failure: if the envelope cannot be written, the document is
  // not replaced. The document's envelope is written without a size.
  if (!writeEnvelope(key, state.documentPath, document, "", "", expires, false, &result) ||
      !platform::atomicReplace(state.documentPath, document, &result.error))
    return result;
  // Recorded after the document is in place, so the history does not name a state that was never
  // written. A full promotion is logged with share 1 although the state itself holds 0 when
  // nothing is rolling out.
  json entry = {{"time", now}, {"action", action}, {"channel", state.channel},
                {"version", rolling ? state.rollout : state.live}, {"share", rolling ? state.share : 1.0},
                {"state", stateJson(state)}};
  if (!appendHistory(out, dumpLine(entry), &result.error)) return result;
  log << action << " " << channelLabel(state.channel) << ": live " << state.live;
  if (rolling) log << ", rollout " << state.rollout << " at " << formats::rolloutShareText(state.share);
  log << " (" << state.documentPath << ")\n";
  result.ok = true;
  result.documentPath = state.documentPath;
  result.version = rolling ? state.rollout : state.live;
  return result;
}

}  // namespace

// The distinct, non-empty versions a channel still refers to, in the order live, rollout,
// previous. It decides what must be complete, what a rollback must number above and what is no
// longer pending.
std::vector<std::string> ChannelState::reachable() const {
  std::vector<std::string> out;
  for (const auto* v : {&live, &rollout, &previousLive})
    if (!v->empty() && std::find(out.begin(), out.end(), *v) == out.end()) out.push_back(*v);
  return out;
}

// Rebuilds the state by replaying the history from the first line to the last, so later lines
// override earlier ones. On an error `releases` may be partly filled and must not be used.
bool Releases::load(const std::string& out, Releases* releases, std::string* error) {
  *releases = Releases{};
  const fs::path file = fs::path(out) / kHistoryFile;
  std::error_code ec;
  // A mirror root without a history is a valid, empty one, not an error.
  if (!fs::exists(file, ec)) return true;
  std::string text;
  if (!readWhole(file, &text)) {
    *error = "cannot read " + file.string();
    return false;
  }
  std::istringstream lines(text);
  std::string line;
  int number = 0;
  while (std::getline(lines, line)) {
    // Counted before blank lines are skipped, so the number in the error message matches the line
    // in the file.
    ++number;
    if (line.empty()) continue;
    // Parses without exceptions: a broken line comes back as a discarded value and is reported
    // with its number by the check below.
    json j = json::parse(line, nullptr, false);
    if (j.is_discarded() || !j.is_object() || !j.contains("action") || !j["action"].is_string()) {
      *error = file.string() + " line " + std::to_string(number) + " is not a history entry";
      return false;
    }
    HistoryEntry entry{j.value("time", int64_t{0}), j["action"], j.value("version", ""), j.value("channel", ""),
                       j.value("share", 0.0)};
    // The content of the entry, not its action, decides how it is applied: "record" describes a
    // version and "state" a channel. Only a prune is recognised by its action.
    if (j.contains("record")) {
      VersionRecord record = recordOf(j["record"]);
      // Publishing the same version again replaces its record, so the last publish counts.
      releases->versions[record.version] = record;
    } else if (j.contains("state")) {
      ChannelState state = stateOf(j["state"]);
      if (ChannelState* known = releases->channel(state.bundle, state.appversion, state.channel)) {
        *known = state;
      } else {
        releases->channels.push_back(state);
      }
    } else if (entry.action == "prune" && j.contains("versions")) {
      // Forgets the pruned versions, so they can no longer be promoted or rolled back to; their
      // earlier lines stay in the history.
      for (const auto& v : j["versions"])
        if (v.is_string()) releases->versions.erase(v.get<std::string>());
    }
    releases->history.push_back(entry);
  }
  return true;
}

// Matches all three fields exactly, with the empty channel meaning the default one, and returns
// the versions lowest first so that the last is the highest.
std::vector<std::string> Releases::publishedFor(const std::string& bundle, const std::string& appversion,
                                                const std::string& channel) const {
  std::vector<std::string> out;
  for (const auto& [version, r] : versions)
    if (r.bundle == bundle && r.appversion == appversion && r.channel == channel) out.push_back(version);
  std::sort(out.begin(), out.end(), versionLess);
  return out;
}

// Returns a pointer into `channels`, or null when nothing was promoted there. Adding a channel may
// move the elements, so do not keep the pointer across a push_back.
ChannelState* Releases::channel(const std::string& bundle, const std::string& appversion, const std::string& channel) {
  for (auto& s : channels)
    if (s.bundle == bundle && s.appversion == appversion && s.channel == channel) return &s;
  return nullptr;
}

// Reads the whole history, adds one line and replaces the file, so a write that fails midway does
// not leave half a line. `jsonLine` must not contain a line break.
bool appendHistory(const std::string& out, const std::string& jsonLine, std::string* error) {
  const fs::path file = fs::path(out) / kHistoryFile;
  std::string text;
  std::error_code ec;
  if (fs::exists(file, ec) && !readWhole(file, &text)) {
    *error = "cannot read " + file.string();
    return false;
  }
  // If the last line lacks its line break, the new entry would join it and load would reject the
  // combined line.
  if (!text.empty() && text.back() != '\n') text += '\n';
  text += jsonLine + "\n";
  return platform::atomicReplace(file.string(), text, error);
}

// The action follows from the record: a version with `rollbackOf` set is logged as a rollback.
// releaseStatus takes the publishing time from either kind.
std::string publishHistoryLine(const VersionRecord& record, int64_t time) {
  return dumpLine({{"time", time},
                   {"action", record.rollbackOf.empty() ? "publish" : "rollback"},
                   {"version", record.version},
                   {"channel", record.channel},
                   {"record", recordJson(record)}});
}

// Adds one to the last number: "1.2.9" splits into "1.2." and "9" and gives "1.2.10"; "7" has no
// head and gives "8". Empty when no next version can be formed.
std::string nextVersion(const std::string& version) {
  // Comparing the string with itself tests whether it is a version at all, so the number
  // conversion below is not reached otherwise.
  if (!formats::compareVersions(version, version)) return "";
  const size_t dot = version.rfind('.');
  const std::string head = dot == std::string::npos ? "" : version.substr(0, dot + 1);
  const std::string last = version.substr(head.size());
  const std::string next = std::to_string(std::stoll(last) + 1);
  // The last number may have at most nine digits: 999999999 would become 1000000000, which has
  // ten, so the caller has to ask for an explicit version.
  return next.size() > 9 ? "" : head + next;
}

// `r` supplies mirrors, settings and areas, while `resversion` is passed separately: during a
// rollout the record is that of the offered version, but this attribute must name the live one.
std::string serverListXml(const VersionRecord& r, const std::string& resversion,
                          const std::optional<DocumentRollout>& rollout) {
  std::ostringstream x;
  x << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  x << "<!-- server configuration for " << r.bundle << " " << r.appversion << " -->\n";
  x << "<areas>\n";
  // Without any areas a single default one is written, so the list is not empty.
  if (r.areas.empty()) {
    x << "  <area id=\"1\" name=\"1\"/>\n";
  } else {
    for (const auto& [id, name] : r.areas) x << "  <area id=\"" << id << "\" name=\"" << name << "\"/>\n";
  }
  x << "</areas>\n";
  std::string urls;
  // Several mirrors are joined by commas without spaces, in the order of the record: two URLs A
  // and B become "A,B".
  for (const auto& u : r.mirrorUrls) urls += (urls.empty() ? "" : ",") + u;
  // The mirror list is the element's first text, taken verbatim: no white space around it.
  x << "<resources resversion=\"" << resversion << "\" appversion=\"" << r.appversion << "\">" << urls
    << "</resources>\n";
  if (rollout) {
    x << "<rollout resversion=\"" << rollout->version << "\" share=\"" << formats::rolloutShareText(rollout->share)
      << "\"/>\n";
  }
  // Writes a block whose element names are the keys. An empty list leaves the block out, and an
  // empty value gives a self-closing element, so the key is still present.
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

// A path ending in "/" counts as a folder even if it does not exist; writeChannel then refuses it
// for the missing parent. In a folder the file name comes from bundle, app version and channel, so
// channels do not overwrite each other. A single file can serve only the default channel.
std::string documentPathFor(const VersionRecord& record, const std::string& channel, const std::string& serverlistOut) {
  std::error_code ec;
  const bool folder = fs::is_directory(serverlistOut, ec) || (!serverlistOut.empty() && serverlistOut.back() == '/');
  if (folder) return (fs::path(serverlistOut) / formats::serverListName(record.bundle, record.appversion, channel)).string();
  return channel.empty() ? serverlistOut : "";
}

// Moves one channel to a version, fully or for a share of devices. The branches below only edit a
// copy of the channel state; the completeness and signature checks, the document and the history
// are left to writeChannel.
CommandResult promote(const PromoteOptions& o, std::ostream& log) {
  Releases releases;
  std::string error;
  if (!Releases::load(o.out, &releases, &error)) return failure(error);
  const auto it = releases.versions.find(o.version);
  if (it == releases.versions.end()) return refuse("version " + o.version + " was never published in " + o.out);
  const VersionRecord& record = it->second;
  // Without an explicit channel the one the version was published for is used; an explicit empty
  // one means the default channel.
  const std::string channel = o.channel.value_or(record.channel);
  if (!channel.empty() && !formats::isChannelName(channel))
    return refuse("channel '" + channel + "' is not 1 to 32 letters, digits or '-'");
  // Written as a negated range so that a NaN, for which both comparisons are false, is refused as
  // well.
  if (!(o.share >= 0 && o.share <= 1)) return refuse("--rollout takes a fraction from 0 to 1");

  ChannelState state;
  if (const ChannelState* known = releases.channel(record.bundle, record.appversion, channel)) {
    state = *known;
  } else {
    state.bundle = record.bundle;
    state.appversion = record.appversion;
    state.channel = channel;
  }
  const std::string& v = o.version;
  const bool full = o.share >= 1;
  if (state.live.empty()) {
    if (!full)
      return refuse("nothing is live on " + channelLabel(channel) +
                    " for the other devices to stay on: promote a first version at 100%");
    // A first version leaves `previousLive` empty, so halting it later is refused: there is
    // nothing to go back to.
    state.live = v;
  } else if (compare(v, state.live) < 0) {
    // The live version may only go up; going back is done by giving the old content a higher
    // number.
    return refuse(v + " is below the live " + state.live + ": use mirror rollback --to " + v +
                  ", which publishes it as a higher version");
  } else if (v == state.live) {
    if (!full) return refuse(v + " is already fully live on " + channelLabel(channel));
    // Promoting the live version at 100% again ends a rollout in progress or halted, and otherwise
    // just writes the document anew.
    state.rollout.clear();
    state.share = 0;
  } else if (!state.rollout.empty() && compare(v, state.rollout) < 0) {
    return refuse(v + " is below " + state.rollout + ", which is being rolled out");
  } else if (full) {
    // Also finishes a rollout: with live 1.0.1 and 1.0.2 at 0.1, promoting 1.0.2 fully makes it
    // live, keeps 1.0.1 as the previous version and clears the rollout.
    state.previousLive = state.live;
    state.live = v;
    state.rollout.clear();
    state.share = 0;
  } else {
    if (!state.rollout.empty() && state.rollout != v)
      log << "note: " << state.rollout << " stops rolling out; its devices outside the share of " << v
          << " are offered " << state.live << " again\n";
    // `live` stays as it is, since the devices outside the share remain on it. Naming the same
    // version again just changes its share, and 0 is accepted.
    state.rollout = v;
    state.share = o.share;
  }
  return writeChannel(o.out, releases, state, "promote", o.serverlistOut, o.signKeyFile, o.expires, o.now, log);
}

// Stops the newest version of a channel. A running rollout drops to share 0; with no rollout, the
// live version is turned into a halted one and the previous version becomes live again.
CommandResult halt(const HaltOptions& o, std::ostream& log) {
  Releases releases;
  std::string error;
  if (!Releases::load(o.out, &releases, &error)) return failure(error);
  std::vector<ChannelState*> matching;
  for (auto& s : releases.channels) {
    if (s.channel != o.channel) continue;
    // An empty bundle or app version matches any, which is enough while the channel has a single
    // document; the channel itself must match exactly.
    if (!o.bundle.empty() && s.bundle != o.bundle) continue;
    if (!o.appversion.empty() && s.appversion != o.appversion) continue;
    matching.push_back(&s);
  }
  if (matching.empty()) return refuse("nothing was promoted on " + channelLabel(o.channel));
  if (matching.size() > 1) return refuse("several documents use " + channelLabel(o.channel) + ": give --bundle and --appversion");
  ChannelState state = *matching.front();
  if (!state.rollout.empty() && state.share > 0) {
    // Devices that took it keep it; nobody else is offered it.
    state.share = 0;
  } else if (!state.rollout.empty()) {
    return refuse(state.rollout + " is already halted on " + channelLabel(o.channel));
  } else if (!state.previousLive.empty()) {
    // With live 1.0.2 and previous 1.0.1, this gives live 1.0.1 and rollout 1.0.2 at share 0. The
    // rollout must be set before `live` is overwritten.
    state.rollout = state.live;
    state.share = 0;
    state.live = state.previousLive;
    // Only one step back is remembered. A second halt finds the rollout at share 0 and is refused
    // above.
    state.previousLive.clear();
  } else {
    return refuse("no earlier version was fully live on " + channelLabel(o.channel) + " to go back to");
  }
  return writeChannel(o.out, releases, state, "halt", "", o.signKeyFile, o.expires, o.now, log);
}

// Publishes the files of an old version again under a higher number and makes that live at once.
// All checks on versions, folders and the key come before the first file is written.
CommandResult rollback(const RollbackOptions& o, std::ostream& log) {
  Releases releases;
  std::string error;
  if (!Releases::load(o.out, &releases, &error)) return failure(error);
  const auto it = releases.versions.find(o.to);
  if (it == releases.versions.end()) return refuse("version " + o.to + " was never published in " + o.out);
  // A copy, because it is changed below into the record of the new version while the old one must
  // stay as it is.
  VersionRecord record = it->second;
  const std::string channel = o.channel.value_or(record.channel);
  const fs::path source = fs::path(o.out) / o.to;
  std::string why;
  if (!versionComplete(source, record, &why)) return refuse(why);

  // The new number must be above everything published for the source's channel and everything the
  // target channel still refers to, which may come from another channel.
  std::vector<std::string> published = releases.publishedFor(record.bundle, record.appversion, record.channel);
  for (const auto& s : releases.channels) {
    if (s.bundle != record.bundle || s.appversion != record.appversion || s.channel != channel) continue;
    for (const auto& v : s.reachable()) published.push_back(v);
  }
  std::sort(published.begin(), published.end(), versionLess);
  const std::string highest = published.empty() ? o.to : published.back();
  // Going back to 1.0.3 when the highest is 1.0.7 gives 1.0.8, unless the caller chose a number.
  const std::string version = o.resversion.empty() ? nextVersion(highest) : o.resversion;
  // Catches both a highest version that cannot be counted up and a given --resversion that is not
  // a version.
  if (version.empty() || !formats::compareVersions(version, version))
    return refuse("cannot number the new version after " + highest + ": give --resversion");
  if (compare(version, highest) <= 0) return refuse("--resversion " + version + " is not above " + highest);
  const fs::path target = fs::path(o.out) / version;
  std::error_code ec;
  // An existing folder is not reused, even when the history does not know it, so files of two
  // versions cannot mix.
  if (fs::exists(target, ec)) return refuse("version folder " + target.string() + " already exists");

  std::optional<SigningKey> key;
  CommandResult result;
  if (!loadKey(o.signKeyFile, &key, &result)) return result;
  if (!key && folderIsSigned(source, record))
    return refuse("version " + o.to + " is signed: give --sign-key so its devices accept the new version");

  // The same bytes under the new name: bodies first, then the manifests with envelopes naming
  // the new version. Envelopes of the old version could not be valid here and are not copied.
  const std::vector<std::string> manifests = manifestNames(record);
  std::vector<fs::path> bodies;
  for (auto entry = fs::recursive_directory_iterator(source, ec); !ec && entry != fs::recursive_directory_iterator();
       entry.increment(ec)) {
    if (!entry->is_regular_file()) continue;
    const std::string rel = entry->path().lexically_relative(source).generic_string();
    // Compares the path relative to the version folder, so only the manifests at its top are held
    // back; a file of the same name in a subfolder is copied as a body.
    if (std::find(manifests.begin(), manifests.end(), rel) != manifests.end()) continue;
    if (rel.size() > 4 && rel.compare(rel.size() - 4, 4, ".sig") == 0) continue;
    // The SHA-256 lists go with their manifests, signed for the new version.
    if (std::any_of(manifests.begin(), manifests.end(), [&](const auto& m) { return rel == formats::shaListName(m); }))
      continue;
    bodies.push_back(rel);
  }
  // An error ends the loop early, so the list could be short. It must be checked before copying,
  // or an incomplete version would be published.
  if (ec) return failure("cannot list " + source.string() + ": " + ec.message());
  // Leaves the copied content in `bytes`, from which the envelopes below are made, so what is
  // signed is what was written.
  const auto copy = [&](const fs::path& rel, std::string* bytes) {
    if (!readWhole(source / rel, bytes)) {
      result.error = "cannot read " + (source / rel).string();
      return false;
    }
    fs::create_directories((target / rel).parent_path(), ec);
    return platform::atomicReplace((target / rel).string(), *bytes, &result.error);
  };
  std::string bytes;
  for (const auto& rel : bodies)
    if (!copy(rel, &bytes)) return result;
  for (const auto& name : manifests) {
    // The list before the manifest whose acceptance makes a device ask for it; without a key
    // none is written (a signed source was refused above).
    if (key) {
      const std::string list = formats::shaListName(name);
      // An existing list can be copied unchanged, since it describes the content of the files and
      // that stays the same; otherwise it is computed from the source's bodies.
      if (fs::exists(source / list, ec)) {
        if (!copy(list, &bytes)) return result;
      } else {
        bytes = shaListFromBodies(source, name);
        if (bytes.empty()) return failure("the SHA-256 list of " + name + " of " + o.to + " cannot be made");
        if (!platform::atomicReplace((target / list).string(), bytes, &result.error)) return result;
      }
      if (!writeEnvelope(key, target / list, bytes, version, record.locale, o.expires, false, &result)) return result;
    }
    if (!copy(name, &bytes)) return result;
    // Uses the bytes of the manifest just copied; the list in `bytes` was overwritten by that
    // copy, so this call must directly follow it.
    if (!writeEnvelope(key, target / name, bytes, version, record.locale, o.expires, true, &result)) return result;
  }

  record.version = version;
  record.rollbackOf = o.to;
  // The version is recorded before it is promoted. If the promotion below fails, the folder is
  // still a known version and can be promoted separately.
  if (!appendHistory(o.out, publishHistoryLine(record, o.now), &result.error)) return result;
  // writeChannel looks versions up in this object and does not read the history again; without
  // this line it would refuse the new version as never published.
  releases.versions[version] = record;
  log << "rollback: " << o.to << " published again as " << version << "\n";

  ChannelState state;
  if (const ChannelState* known = releases.channel(record.bundle, record.appversion, channel)) state = *known;
  state.bundle = record.bundle;
  state.appversion = record.appversion;
  state.channel = channel;
  // Keeps the version being replaced, so `halt` can return to it. This must come before `live` is
  // set.
  state.previousLive = state.live;
  state.live = version;
  state.rollout.clear();
  state.share = 0;
  // Logged as "promote": the history thus gets two lines, the rollback with the version's record
  // and this one with the channel's new state.
  CommandResult promoted = writeChannel(o.out, releases, state, "promote", "", o.signKeyFile, o.expires, o.now, log);
  // The envelopes of the copied version go before that of the document, in the order in which they
  // were written.
  promoted.signatureFiles.insert(promoted.signatureFiles.begin(), result.signatureFiles.begin(),
                                 result.signatureFiles.end());
  return promoted;
}

bool releaseStatus(const std::string& out, StatusReport* report, std::string* error) {
  *report = StatusReport{};
  Releases releases;
  if (!Releases::load(out, &releases, error)) return false;
  report->channels = releases.channels;

  // Replayed in order, so a version published more than once shows its latest time.
  std::map<std::string, int64_t> publishedAt;
  for (const auto& h : releases.history)
    if (h.action == "publish" || h.action == "rollback") publishedAt[h.version] = h.time;

  // Every folder that holds a manifest, recorded or not.
  std::set<std::string> folders;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(out, ec)) {
    if (!entry.is_directory()) continue;
    for (const auto& inner : fs::directory_iterator(entry.path(), ec)) {
      const std::string name = inner.path().filename().string();
      // Starts with "md5", ends in ".zip" and has something between: the two parts take 3 + 4 = 7
      // characters, so "md5.zip" does not count and "md51.zip" does. One match is enough for the
      // folder.
      if (name.rfind("md5", 0) == 0 && name.size() > 7 && name.compare(name.size() - 4, 4, ".zip") == 0) {
        folders.insert(entry.path().filename().string());
        break;
      }
    }
  }
  if (ec) {
    *error = "cannot list " + out + ": " + ec.message();
    return false;
  }
  // Adds recorded versions whose folder exists but holds no manifest. A recorded version without a
  // folder is left out of the report.
  for (const auto& [version, record] : releases.versions)
    if (fs::is_directory(fs::path(out) / version, ec)) folders.insert(version);

  for (const auto& version : folders) {
    StatusReport::Version v;
    v.version = version;
    const auto rec = releases.versions.find(version);
    if (rec != releases.versions.end()) {
      v.bundle = rec->second.bundle;
      v.appversion = rec->second.appversion;
      v.channel = rec->second.channel;
    }
    // 0 means that the history has no publishing time for this folder.
    v.publishedAt = publishedAt.count(version) ? publishedAt[version] : 0;
    v.state = "unreachable";
    // Only a recorded version can be waiting for promotion. A folder the history does not know
    // stays unreachable unless a channel names it, and prune will delete it.
    bool pending = rec != releases.versions.end();
    for (const auto& s : releases.channels) {
      // One version can be named by several channels; the strongest use wins: live, then rollout
      // or halted, then previous.
      if (s.live == version) v.state = "live";
      if (s.rollout == version && v.state != "live") v.state = s.share > 0 ? "rollout" : "halted";
      if (s.previousLive == version && v.state == "unreachable") v.state = "previous";
      // Pending means above every version reached on any channel of the same bundle and app
      // version. With 1.0.5 live, 1.0.6 stays pending while 1.0.4 becomes unreachable. If nothing
      // was promoted there yet, it stays pending.
      if (rec != releases.versions.end() && s.bundle == v.bundle && s.appversion == v.appversion)
        for (const auto& reached : s.reachable())
          if (compare(version, reached) <= 0) pending = false;
    }
    if (v.state == "unreachable" && pending) v.state = "pending";
    // This list is exactly what prune deletes, so any change to the states above changes what is
    // removed from disk.
    if (v.state == "unreachable") report->unreachable.push_back(version);
    report->versions.push_back(v);
  }
  // The folder set is in plain string order, so the report is sorted again by version.
  std::sort(report->versions.begin(), report->versions.end(),
            [](const auto& a, const auto& b) { return versionLess(a.version, b.version); });
  std::sort(report->unreachable.begin(), report->unreachable.end(), versionLess);
  return true;
}

void printStatus(const StatusReport& r, bool asJson, std::ostream& out) {
  if (asJson) {
    json j;
    j["versions"] = json::array();
    for (const auto& v : r.versions)
      j["versions"].push_back({{"version", v.version}, {"bundle", v.bundle}, {"appversion", v.appversion},
                               {"channel", v.channel}, {"publishedAt", v.publishedAt}, {"state", v.state}});
    j["channels"] = json::array();
    for (const auto& s : r.channels) j["channels"].push_back(stateJson(s));
    j["unreachable"] = r.unreachable;
    out << j.dump(2, ' ', false, json::error_handler_t::replace) << "\n";
    return;
  }
  out << "versions:\n";
  if (r.versions.empty()) out << "  (none)\n";
  for (const auto& v : r.versions) {
    out << "  " << v.version << "  " << v.state;
    if (!v.bundle.empty()) out << "  " << v.bundle << " " << v.appversion << " " << channelLabel(v.channel);
    out << "\n";
  }
  out << "channels:\n";
  if (r.channels.empty()) out << "  (nothing promoted)\n";
  for (const auto& s : r.channels) {
    out << "  " << channelLabel(s.channel) << " (" << s.bundle << " " << s.appversion << "): live " << s.live;
    if (!s.rollout.empty()) out << ", rollout " << s.rollout << " at " << formats::rolloutShareText(s.share);
    // A rollout at share 0 is shown as halted, the same reading releaseStatus uses for the
    // version's state.
    if (!s.rollout.empty() && s.share == 0) out << " (halted)";
    out << "\n    " << s.documentPath << "\n";
  }
  out << "unreachable:";
  if (r.unreachable.empty()) out << " none";
  for (const auto& v : r.unreachable) out << " " << v;
  out << "\n";
}

// Live, rolling, halted, previous and pending versions are kept. A dry run logs the folders it
// would delete and changes neither the disk nor the history.
CommandResult prune(const PruneOptions& o, std::ostream& log) {
  StatusReport status;
  std::string error;
  if (!releaseStatus(o.out, &status, &error)) return failure(error);
  CommandResult result;
  for (const auto& v : status.unreachable) {
    log << (o.dryRun ? "would delete " : "deleting ") << (fs::path(o.out) / v).string() << "/\n";
    if (o.dryRun) continue;
    std::error_code ec;
    // A version's deltas (deltas.h) go with it.
    fs::remove_all(fs::path(o.out) / (v + ".deltas"), ec);
    // The version folder goes last and only if its deltas could be removed. If they could not, the
    // folder is still there for the next prune to find. A version without deltas is no error.
    if (!ec) fs::remove_all(fs::path(o.out) / v, ec);
    if (ec) return failure("cannot delete " + (fs::path(o.out) / v).string() + ": " + ec.message());
  }
  if (status.unreachable.empty()) log << "nothing to prune\n";
  if (!o.dryRun && !status.unreachable.empty()) {
    // One entry names all deleted versions; load removes their records when it replays it.
    json entry = {{"time", o.now}, {"action", "prune"}, {"versions", status.unreachable}};
    if (!appendHistory(o.out, dumpLine(entry), &result.error)) return result;
  }
  result.ok = true;
  return result;
}

}  // namespace launcher::mirror
