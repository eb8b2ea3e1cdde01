// rollback: an earlier version's content published again as a new, higher version, made live.

#include <algorithm>
#include <filesystem>

#include "launcher/formats/manifest_format.h"
#include "launcher/formats/manifest_map.h"
#include "launcher/formats/release_channel.h"
#include "launcher/formats/removal_list.h"
#include "launcher/formats/sha_list.h"
#include "launcher/formats/signed_envelope.h"
#include "launcher/platform/desktop/atomic_file.h"
#include "launcher/platform/inflate.h"
#include "publish.h"
#include "read_file.h"
#include "signing.h"
#include "release.h"
#include "release_steps.h"

namespace launcher::mirror {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// What every other published version of the track shipped under `manifestName` at paths the
// rolled-back content does not hold: a device still holding one of them exactly removes it.
std::vector<formats::RemovalEntry> removalsFor(const fs::path& out, const Releases& releases,
                                               const VersionRecord& record, const std::string& manifestName,
                                               const formats::Md5Map& kept) {
  std::vector<formats::RemovalEntry> entries;
  for (const auto& [version, other] : releases.versions) {
    if (other.bundle != record.bundle || other.appversion != record.appversion || version == record.version) continue;
    std::string served;
    if (!readWhole(out / version / manifestName, &served)) continue;
    const auto text = platform::inflateWhole(served, kMaxManifestBytes);
    if (!text) continue;
    for (const auto& [path, value] : formats::parseManifest(*text))
      if (!kept.count(path)) entries.push_back({path, value});
  }
  return entries;
}

}  // namespace

CommandResult rollback(const RollbackOptions& o, std::ostream& log) {
  ReleaseLock lock(o.out);
  Releases releases;
  if (CommandResult opened = openMirror(o.out, lock, &releases, log); !opened.ok) return opened;
  const auto it = releases.versions.find(o.to);
  if (it == releases.versions.end()) return refuse("version " + o.to + " was never published in " + o.out);
  VersionRecord record = it->second;
  const std::string channel = o.channel.value_or(record.channel);
  const fs::path source = fs::path(o.out) / o.to;
  std::string why;
  if (!versionComplete(source, record, &why)) return refuse(why);

  std::vector<std::string> published = releases.publishedFor(record.bundle, record.appversion, record.channel);
  for (const auto& s : releases.channels) {
    if (s.bundle != record.bundle || s.appversion != record.appversion || s.channel != channel) continue;
    for (const auto& v : s.reachable()) published.push_back(v);
  }
  // A folder no history line records (a rollback cut short after its rename) still takes its number.
  std::error_code listed;
  for (const auto& entry : fs::directory_iterator(o.out, listed)) {
    const std::string name = entry.path().filename().string();
    if (entry.is_directory() && isDottedVersion(name) && !releases.versions.count(name)) published.push_back(name);
  }
  std::sort(published.begin(), published.end(), versionLess);
  const std::string highest = published.empty() ? o.to : published.back();
  const std::string version = o.resversion.empty() ? nextVersion(highest) : o.resversion;
  if (version.empty() || !formats::compareVersions(version, version))
    return refuse("cannot number the new version after " + highest + ": give --resversion");
  if (canonicalVersion(version) != version)
    return refuse("--resversion " + version + " has a leading zero: write " + canonicalVersion(version));
  if (compareVersion(version, highest) <= 0) return refuse("--resversion " + version + " is not above " + highest);
  const fs::path target = fs::path(o.out) / version;
  std::error_code ec;
  if (fs::exists(target, ec)) return refuse("version folder " + target.string() + " already exists");

  std::optional<SigningKey> key;
  CommandResult result;
  if (!loadKey(o.signKeyFile, &key, &result)) return result;
  if (!key && folderIsSigned(source, record))
    return refuse("version " + o.to + " is signed: give --sign-key so its devices accept the new version");

  // The document the new version goes live with, checked before a byte is copied, so a refusal
  // writes nothing.
  VersionRecord renamed = record;
  renamed.version = version;
  renamed.rollbackOf = o.to;
  Releases planned = releases;
  planned.versions[version] = renamed;
  ChannelState before;
  if (const ChannelState* known = releases.channel(record.bundle, record.appversion, channel)) before = *known;
  ChannelState state = before;
  state.bundle = record.bundle;
  state.appversion = record.appversion;
  state.channel = channel;
  state.previousLive = state.live;
  state.live = version;
  state.rollout.clear();
  state.share = 0;
  ChannelWrite plan;
  plan.before = before;
  if (CommandResult checked = planChannel(o.out, planned, state, "", o.signKeyFile, version, &plan); !checked.ok)
    return checked;

  // Copied into a staging folder no device, status or prune takes for a version, renamed into
  // place when whole; one left by a rollback that was cut short is removed first.
  const fs::path staging = fs::path(o.out) / ("." + version + ".partial");
  fs::remove_all(staging, ec);
  if (ec) return failure("cannot remove " + staging.string() + ": " + ec.message());
  const fs::path finalTarget = target;
  size_t removedPaths = 0;
  {
  const fs::path& target = staging;

  // The same bytes under the new name: bodies first, then the manifests with envelopes naming
  // the new version. Envelopes of the old version could not be valid here and are not copied.
  const std::vector<std::string> manifests = manifestNames(record);
  std::vector<fs::path> bodies;
  for (auto entry = fs::recursive_directory_iterator(source, ec); !ec && entry != fs::recursive_directory_iterator();
       entry.increment(ec)) {
    if (!entry->is_regular_file()) continue;
    const std::string rel = entry->path().lexically_relative(source).generic_string();
    if (std::find(manifests.begin(), manifests.end(), rel) != manifests.end()) continue;
    if (rel.size() > 4 && rel.compare(rel.size() - 4, 4, ".sig") == 0) continue;
    // The SHA-256 lists go with their manifests, signed for the new version.
    if (std::any_of(manifests.begin(), manifests.end(), [&](const auto& m) {
          return rel == formats::shaListName(m) || rel == formats::compressedShaListName(m);
        }))
      continue;
    bodies.push_back(rel);
  }
  if (ec) return failure("cannot list " + source.string() + ": " + ec.message());
  const auto copy = [&](const fs::path& rel, std::string* bytes) {
    if (!readWhole(source / rel, bytes)) {
      result.error = "cannot read " + (source / rel).string();
      return false;
    }
    fs::create_directories((target / rel).parent_path(), ec);
    return platform::atomicReplace((target / rel).string(), *bytes, &result.error);
  };
  std::string bytes;
  for (const auto& rel : bodies) {
    if (!copy(rel, &bytes)) return result;
    killPoint("copy");
  }
  for (const auto& name : manifests) {
    // The list before the manifest whose acceptance makes a device ask for it; without a key
    // none is written (a signed source was refused above).
    if (key) {
      const std::string list = formats::shaListName(name);
      if (fs::exists(source / list, ec)) {
        if (!copy(list, &bytes)) return result;
      } else {
        bytes = shaListFromBodies(source, name);
        if (bytes.empty()) return failure("the SHA-256 list of " + name + " of " + o.to + " cannot be made");
        if (!platform::atomicReplace((target / list).string(), bytes, &result.error)) return result;
      }
      if (!writeEnvelope(key, target / list, bytes, version, record.locale, o.expires, false, &result)) return result;
      // And compressed, with envelopes like the manifest's, for the launchers the document tells.
      const std::string packed = zlibStream(bytes, true);
      if (packed.empty()) return failure("the compressed SHA-256 list of " + name + " cannot be made");
      const fs::path packedPath = target / formats::compressedShaListName(name);
      if (!platform::atomicReplace(packedPath.string(), packed, &result.error)) return result;
      if (!writeEnvelope(key, packedPath, packed, version, record.locale, o.expires, true, &result)) return result;
    }
    // The files the bad releases added, before the manifest whose acceptance makes a device ask
    // for them.
    std::string manifest;
    if (!readWhole(source / name, &manifest)) return failure("cannot read " + (source / name).string());
    const auto manifestText = platform::inflateWhole(manifest, kMaxManifestBytes);
    if (!manifestText) return failure("the manifest " + name + " of " + o.to + " is not a zlib stream");
    const auto removals = removalsFor(o.out, releases, record, name, formats::parseManifest(*manifestText));
    if (!removals.empty()) {
      const std::string listName = name + std::string(formats::kRemovalListSuffix);
      const std::string list = formats::removalListText(removals);
      if (!platform::atomicReplace((target / listName).string(), list, &result.error)) return result;
      if (!writeEnvelope(key, target / listName, list, version, record.locale, o.expires, false, &result))
        return result;
      removedPaths += removals.size();
      for (const auto& entry : removals)
        log << "rollback: devices holding " << entry.path << " (" << entry.value << ") remove it\n";
    }
    if (!copy(name, &bytes)) return result;
    if (!writeEnvelope(key, target / name, bytes, version, record.locale, o.expires, true, &result)) return result;
  }

  }
  killPoint("rename");
  fs::rename(staging, finalTarget, ec);
  if (ec) return failure("cannot rename " + staging.string() + " to " + finalTarget.string() + ": " + ec.message());
  platform::syncParentFolder(finalTarget.string());
  for (auto& file : result.signatureFiles)
    file = (finalTarget / fs::path(file).lexically_relative(staging)).string();

  if (!appendHistory(o.out, publishHistoryLine(renamed, o.now, o.notes), &result.error)) return result;
  log << "rollback: " << o.to << " published again as " << version << "\n";
  // The document announces the removal lists and compressed SHA-256 lists the version now holds
  // (planned before the folder was there). A rollback copies no delta index, so it announces none.
  const auto compressedLists = versionsWithCompressedLists(o.out, renamed, {version});
  if (removedPaths > 0 || !compressedLists.empty()) {
    plan.document = serverListXml(renamed, version, std::nullopt, {},
                                  removedPaths > 0 ? std::vector<std::string>{version} : std::vector<std::string>{},
                                  compressedLists);
  }
  CommandResult promoted = commitChannel(o.out, plan, "promote", o.expires, o.now, o.notes, log);
  promoted.signatureFiles.insert(promoted.signatureFiles.begin(), result.signatureFiles.begin(),
                                 result.signatureFiles.end());
  return promoted;
}

}  // namespace launcher::mirror
