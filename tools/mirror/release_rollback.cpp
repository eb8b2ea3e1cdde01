// rollback: an earlier version's content published again as a new, higher version, made live.

#include <algorithm>
#include <filesystem>

#include "launcher/formats/manifest_format.h"
#include "launcher/formats/release_channel.h"
#include "launcher/formats/sha_list.h"
#include "launcher/formats/signed_envelope.h"
#include "launcher/launch/run/manifest.h"
#include "launcher/platform/desktop/atomic_file.h"
#include "launcher/platform/inflate.h"
#include "read_file.h"
#include "signing.h"
#include "release.h"
#include "release_steps.h"

namespace launcher::mirror {

namespace fs = std::filesystem;
using nlohmann::json;

CommandResult rollback(const RollbackOptions& o, std::ostream& log) {
  Releases releases;
  std::string error;
  if (!Releases::load(o.out, &releases, &error)) return failure(error);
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
  std::sort(published.begin(), published.end(), versionLess);
  const std::string highest = published.empty() ? o.to : published.back();
  const std::string version = o.resversion.empty() ? nextVersion(highest) : o.resversion;
  if (version.empty() || !formats::compareVersions(version, version))
    return refuse("cannot number the new version after " + highest + ": give --resversion");
  if (compareVersion(version, highest) <= 0) return refuse("--resversion " + version + " is not above " + highest);
  const fs::path target = fs::path(o.out) / version;
  std::error_code ec;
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
    if (std::find(manifests.begin(), manifests.end(), rel) != manifests.end()) continue;
    if (rel.size() > 4 && rel.compare(rel.size() - 4, 4, ".sig") == 0) continue;
    // The SHA-256 lists go with their manifests, signed for the new version.
    if (std::any_of(manifests.begin(), manifests.end(), [&](const auto& m) { return rel == formats::shaListName(m); }))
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
  for (const auto& rel : bodies)
    if (!copy(rel, &bytes)) return result;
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
    }
    if (!copy(name, &bytes)) return result;
    if (!writeEnvelope(key, target / name, bytes, version, record.locale, o.expires, true, &result)) return result;
  }

  record.version = version;
  record.rollbackOf = o.to;
  if (!appendHistory(o.out, publishHistoryLine(record, o.now), &result.error)) return result;
  releases.versions[version] = record;
  log << "rollback: " << o.to << " published again as " << version << "\n";

  ChannelState state;
  if (const ChannelState* known = releases.channel(record.bundle, record.appversion, channel)) state = *known;
  state.bundle = record.bundle;
  state.appversion = record.appversion;
  state.channel = channel;
  state.previousLive = state.live;
  state.live = version;
  state.rollout.clear();
  state.share = 0;
  CommandResult promoted = writeChannel(o.out, releases, state, "promote", "", o.signKeyFile, o.expires, o.now, log);
  promoted.signatureFiles.insert(promoted.signatureFiles.begin(), result.signatureFiles.begin(),
                                 result.signatureFiles.end());
  return promoted;
}

}  // namespace launcher::mirror
