#include "release_steps.h"

#include <algorithm>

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


bool writeEnvelope(const std::optional<SigningKey>& key, const fs::path& document, const std::string& bytes,
                   const std::string& version, const std::string& locale, int64_t expires, bool sized,
                   CommandResult* result) {
  for (const bool withSize : {false, true}) {
    const fs::path signature =
        document.string() + std::string(withSize ? formats::kSizedEnvelopeSuffix : formats::kEnvelopeSuffix);
    if (!key || (withSize && !sized)) {
      std::error_code ec;
      fs::remove(signature, ec);
      continue;
    }
    formats::EnvelopeFields fields{document.filename().string(), version, version.empty() ? "" : locale,
                                   std::nullopt, formats::sha256Hex(bytes)};
    if (expires > 0) fields.expires = expires;
    if (withSize) fields.size = static_cast<int64_t>(bytes.size());
    const std::string message = formats::envelopeMessage(fields);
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

std::string shaListFromBodies(const fs::path& folder, const std::string& manifestName) {
  std::string served;
  if (!readWhole(folder / manifestName, &served)) return "";
  const auto text = platform::inflateWhole(served, kMaxManifestBytes);
  if (!text) return "";
  std::vector<formats::ShaListEntry> entries;
  for (const auto& [path, value] : launch::parseManifest(*text)) {
    std::string body;
    if (!readWhole(folder / path, &body)) return "";
    if (formats::isCompressedKind(path)) {
      auto inflated = platform::inflateWhole(body, kMaxManifestBytes);
      if (!inflated) return "";
      body = std::move(*inflated);
    }
    entries.push_back({path, body.size(), *formats::sha256FromHex(formats::sha256Hex(body))});
  }
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  return formats::shaListText(entries);
}

bool loadKey(const std::string& file, std::optional<SigningKey>* key, CommandResult* result) {
  if (file.empty()) return true;
  *key = SigningKey::load(file, &result->error);
  if (!*key) {
    result->refused = true;
    return false;
  }
  return true;
}

CommandResult writeChannel(const std::string& out, const Releases& releases, ChannelState state,
                           const std::string& action, const std::string& serverlistOverride, const std::string& keyFile,
                           int64_t expires, int64_t now, std::ostream& log) {
  std::optional<SigningKey> key;
  CommandResult result;
  if (!loadKey(keyFile, &key, &result)) return result;
  const bool rolling = !state.rollout.empty();
  // The document is the release's: its mirrors and settings come from the version it offers.
  const std::string offered = rolling && state.share > 0 ? state.rollout : state.live;
  const auto recordIt = releases.versions.find(offered);
  if (recordIt == releases.versions.end()) return refuse("version " + offered + " was never published here");
  const VersionRecord& record = recordIt->second;
  for (const std::string& v : state.reachable()) {
    if (v == state.previousLive) continue;
    const auto it = releases.versions.find(v);
    if (it == releases.versions.end()) return refuse("version " + v + " was never published here");
    std::string why;
    if (!versionComplete(fs::path(out) / v, it->second, &why)) return refuse(why);
    if (!key && folderIsSigned(fs::path(out) / v, it->second))
      return refuse("version " + v + " is signed: give --sign-key so its devices accept the document");
  }
  // Where the document goes: as asked, as published, or where this channel's document already is.
  const std::string serverlistOut = !serverlistOverride.empty() ? serverlistOverride : record.serverlistOut;
  if (!serverlistOut.empty()) {
    state.documentPath = documentPathFor(record, state.channel, serverlistOut);
  } else if (state.documentPath.empty()) {
    return refuse("no --serverlist-out: say where the server configuration goes");
  }
  if (state.documentPath.empty())
    return refuse("--serverlist-out " + serverlistOut + " is one file; a channel's document needs a folder");
  std::error_code ec;
  if (!fs::is_directory(fs::path(state.documentPath).parent_path(), ec))
    return refuse("folder does not exist: " + fs::path(state.documentPath).parent_path().string());

  std::optional<DocumentRollout> rollout;
  if (rolling) rollout = DocumentRollout{state.rollout, state.share};
  const std::string document = serverListXml(record, state.live, rollout);
  if (!writeEnvelope(key, state.documentPath, document, "", "", expires, false, &result) ||
      !platform::atomicReplace(state.documentPath, document, &result.error))
    return result;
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


}  // namespace launcher::mirror
