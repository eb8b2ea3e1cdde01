// promote and halt: a channel's document moved forward, or back to what was live before.

#include <algorithm>
#include <filesystem>

#include "launcher/formats/release_channel.h"
#include "launcher/formats/signed_envelope.h"
#include "launcher/platform/signature.h"
#include "read_file.h"
#include "release.h"
#include "release_steps.h"

namespace launcher::mirror {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The channel's last promote put back: its document and envelope as they were before it, while
// the served document is still the one that promote wrote. The bytes come from the history, so
// they are read like any document: dotted versions that are published, and under a key an
// envelope that verifies with it.
CommandResult undoPromote(const PromoteOptions& o, Releases& releases, std::ostream& log) {
  // Without --channel the undo applies to the channel with the empty name. promote() can fall back
  // to the version's recorded channel, but an undo does not look at o.version.
  const std::string channel = o.channel.value_or("");
  std::vector<ChannelState*> matching;
  for (auto& s : releases.channels)
    if (s.channel == channel && (o.bundle.empty() || s.bundle == o.bundle) &&
        (o.appversion.empty() || s.appversion == o.appversion))
      matching.push_back(&s);
  if (matching.empty()) return refuse("nothing was promoted on " + channelLabel(channel));
  if (matching.size() > 1)
    return refuse("several documents use " + channelLabel(channel) + ": give --bundle and --appversion");
  const ChannelState current = *matching.front();
  std::string served;
  if (!readWhole(current.documentPath, &served)) return refuse("no document is served at " + current.documentPath);
  // The last action on this document decides: only a promote is undone, and only once.
  std::optional<json> last;
  // Walks from the newest line back and stops at the first whose state names this bundle,
  // appversion and channel. Lines that do not parse or have no state object are passed over, so an
  // action on another document never hides the one sought.
  for (auto h = releases.history.rbegin(); h != releases.history.rend(); ++h) {
    json j = json::parse(h->line, nullptr, false);
    if (!j.is_object() || !j.contains("state") || !j["state"].is_object()) continue;
    const json& s = j["state"];
    // A field that is missing or not a string reads as "", so a malformed line fails the
    // comparison instead of throwing. The contains() test must come first, because operator[] on a
    // const json requires the key to exist.
    const auto field = [&](const char* key) {
      return s.contains(key) && s[key].is_string() ? s[key].get<std::string>() : std::string();
    };
    if (field("bundle") != current.bundle || field("appversion") != current.appversion || field("channel") != channel)
      continue;
    last = j;
    break;
  }
  // The line this function appends at its end is itself the newest match afterwards, so a second
  // undo stops here. A line without an action reads as null and is refused as well.
  if (!last || (*last)["action"] != "promote")
    return refuse("the last action on " + channelLabel(channel) + " is not a promote: nothing to undo");
  // The hash ties the served bytes to that history line. If the document was replaced by other
  // means since, its SHA-256 differs, and going on would overwrite content the history knows
  // nothing of.
  if (!last->contains("after") || (*last)["after"] != formats::sha256Hex(served))
    return refuse("the document on " + channelLabel(channel) + " is not the one its last promote wrote");
  if (!last->contains("before") || !(*last)["before"].is_object() || !(*last)["before"].contains("document") ||
      !(*last)["before"]["document"].is_string())
    return refuse("the last promote on " + channelLabel(channel) + " was its first: there is no document before it");
  const json& before = (*last)["before"];
  const std::string document = before["document"];
  std::optional<std::string> envelope;
  if (before.contains("envelope") && before["envelope"].is_string()) envelope = before["envelope"].get<std::string>();

  std::string why;
  ServedDocument recorded;
  if (!parseServedDocument(document, &recorded, &why))
    return refuse("the recorded document before the last promote is " + why);
  // The identity and path of the document stay as they are now. Live, rollout and share come from
  // the recorded document, so the state matches the bytes put back.
  ChannelState state = current;
  state.live = recorded.live;
  state.rollout = recorded.rollout;
  state.share = recorded.share;
  // previousLive comes from the recorded state, not from the document. If it is absent or not a
  // dotted version it stays empty, and a later halt() with no rollout then has nothing to go back
  // to.
  state.previousLive.clear();
  if (before.contains("state") && before["state"].is_object() && before["state"].contains("previousLive") &&
      before["state"]["previousLive"].is_string()) {
    const std::string previous = before["state"]["previousLive"];
    if (isDottedVersion(previous)) state.previousLive = previous;
  }
  std::optional<SigningKey> key;
  CommandResult result;
  if (!loadKey(o.signKeyFile, &key, &result)) return result;
  // Versions may have been pruned since the promote, so each one the old state reaches must still
  // be published. previousLive only needs its record, because it is what halt() falls back to; the
  // others must also have complete folders.
  for (const std::string& v : state.reachable()) {
    const auto it = releases.versions.find(v);
    if (it == releases.versions.end()) return refuse("the document before names " + v + ", which is not published here");
    if (v == state.previousLive) continue;
    if (!versionComplete(fs::path(o.out) / v, it->second, &why)) return refuse(why);
  }
  if (envelope) {
    if (!key) return refuse("the document before was signed: give --sign-key to check its envelope");
    const std::string name = fs::path(current.documentPath).filename().string();
    // The envelope is checked against the public half of the key, the recorded bytes and the
    // document's file name. This happens before writePair, so a refusal leaves the served files
    // untouched.
    if (const auto refusal = platform::signedDocumentRefusal(key->publicKeyHex(), document, *envelope, {name, "", ""}, o.now))
      return refuse("the recorded envelope before the last promote does not verify under --sign-key: " + *refusal);
  }
  // The key signs the pair envelope of the two documents (the recorded envelope is put back as is).
  if (!writePair(envelope ? key : std::nullopt, current.documentPath, document,
                 envelope ? envelope : std::optional<std::string>(""),
                 0, &result))
    return result;
  // Appended only after the documents are written, so no line claims an undo that failed; if the
  // append itself fails, the old document is already back. With live 1.4.0 and 1.5.0 rolling out
  // at 0.2 the line says version 1.5.0, share 0.2; without a rollout it says 1.4.0 and 1.0.
  json entry = {{"action", "undo"},
                {"channel", channel},
                {"version", state.rollout.empty() ? state.live : state.rollout},
                {"share", state.rollout.empty() ? 1.0 : state.share},
                {"state", stateJson(state, o.out)},
                {"after", formats::sha256Hex(document)}};
  stampLine(&entry, o.now, o.notes);
  if (!appendHistory(o.out, dumpLine(entry), &result.error)) return result;
  log << "undo " << channelLabel(channel) << ": the document before the last promote is back: live " << state.live;
  if (!state.rollout.empty()) log << ", rollout " << state.rollout << " at " << formats::rolloutShareText(state.share);
  log << " (" << current.documentPath << ")\n";
  result.ok = true;
  result.documentPath = current.documentPath;
  result.version = state.rollout.empty() ? state.live : state.rollout;
  return result;
}

}  // namespace

// Works out the channel's next state from its current one and the wanted version and share, then
// leaves checking, writing and recording to writeChannel. Every refusal here comes before that
// call. The lock is taken before the mirror is read and lives until the return, so the state
// decided on is the one replaced.
CommandResult promote(const PromoteOptions& o, std::ostream& log) {
  ReleaseLock lock(o.out);
  Releases releases;
  if (CommandResult opened = openMirror(o.out, lock, &releases, log); !opened.ok) return opened;
  if (o.undo) return undoPromote(o, releases, log);
  const auto it = releases.versions.find(o.version);
  if (it == releases.versions.end()) return refuse("version " + o.version + " was never published in " + o.out);
  const VersionRecord& record = it->second;
  const std::string channel = o.channel.value_or(record.channel);
  if (!channel.empty() && !formats::isChannelName(channel))
    return refuse("channel '" + channel + "' is not 1 to 32 letters, digits or '-'");
  // Written as a negated range so that NaN is refused too: it fails both comparisons, while share
  // < 0 || share > 1 would let it through.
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
  // A partial rollout needs a live version for the devices outside the share, so the first promote
  // on a channel must be a full one.
  if (state.live.empty()) {
    if (!full)
      return refuse("nothing is live on " + channelLabel(channel) +
                    " for the other devices to stay on: promote a first version at 100%");
    state.live = v;
  } else if (compareVersion(v, state.live) < 0) {
    return refuse(v + " is below the live " + state.live + ": use mirror rollback --to " + v +
                  ", which publishes it as a higher version");
  } else if (v == state.live) {
    // Promoting the live version again is only meaningful at 100%, where it ends whatever is
    // rolling out: live 1.3.0 with 1.4.0 at 20% becomes 1.3.0 alone. previousLive is kept.
    if (!full) return refuse(v + " is already fully live on " + channelLabel(channel));
    state.rollout.clear();
    state.share = 0;
  } else if (!state.rollout.empty() && compareVersion(v, state.rollout) < 0) {
    // This holds for a full promote too: with live 1.3.0 and 1.5.0 rolling out, 1.4.0 is refused
    // at any share.
    return refuse(v + " is below " + state.rollout + ", which is being rolled out");
  } else if (full) {
    // The old live version must be saved before it is overwritten; it is what halt() returns to.
    // Live 1.3.0 with 1.4.0 at 20%, promoted to 1.4.0 at 100%, gives live 1.4.0, previousLive
    // 1.3.0 and no rollout.
    state.previousLive = state.live;
    state.live = v;
    state.rollout.clear();
    state.share = 0;
  } else {
    if (!state.rollout.empty() && state.rollout != v)
      log << "note: " << state.rollout << " stops rolling out; its devices outside the share of " << v
          << " are offered " << state.live << " again\n";
    // Live and previousLive do not move. For the version already rolling out only the share
    // changes, up or down, which is also how a halted rollout is resumed.
    state.rollout = v;
    state.share = o.share;
  }
  // Looked up again because state has been changed by now; a channel never promoted passes an
  // empty state.
  const ChannelState before = releases.channel(record.bundle, record.appversion, channel)
                                  ? *releases.channel(record.bundle, record.appversion, channel)
                                  : ChannelState{};
  return writeChannel(o.out, releases, state, "promote", o.serverlistOut, o.signKeyFile, o.expires, o.now, o.notes,
                      log, before);
}

// Takes back the latest step of a channel in one of two ways: a running rollout is frozen at share
// 0, or, with no rollout, the previous live version becomes live again. Both keep the withdrawn
// version as a rollout at share 0, so a second halt is refused until something is promoted.
CommandResult halt(const HaltOptions& o, std::ostream& log) {
  ReleaseLock lock(o.out);
  Releases releases;
  if (CommandResult opened = openMirror(o.out, lock, &releases, log); !opened.ok) return opened;
  std::vector<ChannelState*> matching;
  for (auto& s : releases.channels) {
    if (s.channel != o.channel) continue;
    if (!o.bundle.empty() && s.bundle != o.bundle) continue;
    if (!o.appversion.empty() && s.appversion != o.appversion) continue;
    matching.push_back(&s);
  }
  if (matching.empty()) return refuse("nothing was promoted on " + channelLabel(o.channel));
  if (matching.size() > 1) return refuse("several documents use " + channelLabel(o.channel) + ": give --bundle and --appversion");
  const ChannelState before = *matching.front();
  ChannelState state = before;
  if (!state.rollout.empty() && state.share > 0) {
    // Devices that took it keep it; nobody else is offered it.
    state.share = 0;
  } else if (!state.rollout.empty()) {
    return refuse(state.rollout + " is already halted on " + channelLabel(o.channel));
  } else if (!state.previousLive.empty()) {
    // The rollout takes the live version before live is overwritten. Live 1.4.0 with previousLive
    // 1.3.0 becomes live 1.3.0 with 1.4.0 at share 0, and previousLive is emptied because 1.3.0 is
    // live now.
    state.rollout = state.live;
    state.share = 0;
    state.live = state.previousLive;
    state.previousLive.clear();
  } else {
    return refuse("no earlier version was fully live on " + channelLabel(o.channel) + " to go back to");
  }
  return writeChannel(o.out, releases, state, "halt", "", o.signKeyFile, o.expires, o.now, o.notes, log, before);
}

}  // namespace launcher::mirror
