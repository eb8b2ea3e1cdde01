#include "release_steps.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "launcher/formats/manifest_format.h"
#include "launcher/formats/manifest_map.h"
#include "launcher/formats/release_channel.h"
#include "launcher/formats/sha_list.h"
#include "launcher/formats/signed_envelope.h"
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
  for (const auto& [path, value] : formats::parseManifest(*text)) {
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

// Whether a version's delta folder holds an index (deltas.h).
static bool holdsDeltaIndex(const fs::path& folder) {
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return false;
  for (const auto& e : fs::directory_iterator(folder, ec))
    if (e.path().extension() == ".index" && e.is_regular_file(ec)) return true;
  return false;
}

CommandResult planChannel(const std::string& out, const Releases& releases, ChannelState state,
                          const std::string& serverlistOverride, const std::string& keyFile,
                          const std::string& copying, ChannelWrite* plan) {
  CommandResult result;
  if (!loadKey(keyFile, &plan->key, &result)) return result;
  const bool rolling = !state.rollout.empty();
  // The document is the release's: its mirrors and settings come from the version it offers.
  const std::string offered = rolling && state.share > 0 ? state.rollout : state.live;
  const auto recordIt = releases.versions.find(offered);
  if (recordIt == releases.versions.end()) return refuse("version " + offered + " was never published here");
  const VersionRecord& record = recordIt->second;
  for (const std::string& v : state.reachable()) {
    if (v == state.previousLive || v == copying) continue;
    const auto it = releases.versions.find(v);
    if (it == releases.versions.end()) return refuse("version " + v + " was never published here");
    std::string why;
    if (!versionComplete(fs::path(out) / v, it->second, &why)) return refuse(why);
    if (!plan->key && folderIsSigned(fs::path(out) / v, it->second))
      return refuse("version " + v + " is signed: give --sign-key so its devices accept the document");
  }
  // Where the document goes: as asked, as published, or where this channel's document already is.
  std::string serverlistOut = serverlistOverride;
  if (serverlistOut.empty() && !record.serverlistOut.empty()) {
    std::string why;
    serverlistOut = resolveRecorded(out, record.serverlistOut, &why);
    if (serverlistOut.empty()) return refuse(why);
  }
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
  std::string why;
  if (resolveRecorded(out, recordedPath(out, state.documentPath), &why).empty())
    return refuse("the document " + state.documentPath + " would be outside the mirror's site: " + why);

  std::optional<DocumentRollout> rollout;
  if (rolling) rollout = DocumentRollout{state.rollout, state.share};
  // A device asks for a version's delta index only when the document announces one.
  std::vector<std::string> deltaVersions;
  for (const std::string& v : {state.live, rolling ? state.rollout : std::string()})
    if (!v.empty() && holdsDeltaIndex(fs::path(out) / (v + ".deltas")) &&
        std::find(deltaVersions.begin(), deltaVersions.end(), v) == deltaVersions.end())
      deltaVersions.push_back(v);
  const std::vector<std::string> announcing = {state.live, rolling ? state.rollout : ""};
  plan->document = serverListXml(record, state.live, rollout, deltaVersions, versionsWithRemovals(out, record, announcing),
                                 versionsWithCompressedLists(out, record, announcing));
  plan->state = std::move(state);
  plan->hadDocument = readWhole(plan->state.documentPath, &plan->beforeDocument);
  plan->hadEnvelope = readWhole(plan->state.documentPath + std::string(formats::kEnvelopeSuffix), &plan->beforeEnvelope);
  result.ok = true;
  return result;
}

bool writePair(const std::optional<SigningKey>& key, const std::string& path, const std::string& document,
               const std::optional<std::string>& envelope, int64_t expires, CommandResult* result) {
  const std::string signature = path + std::string(formats::kEnvelopeSuffix);
  std::string envelopeText;
  if (envelope) {
    envelopeText = *envelope;
  } else if (key) {
    formats::EnvelopeFields fields{fs::path(path).filename().string(), "", "", std::nullopt, formats::sha256Hex(document)};
    if (expires > 0) fields.expires = expires;
    const std::string message = formats::envelopeMessage(fields);
    const std::string signed_ = message.empty() ? "" : key->sign(message);
    if (signed_.empty()) {
      result->error = "signing " + fs::path(path).filename().string() + " failed";
      return false;
    }
    envelopeText = formats::envelopeText(message, signed_);
  }
  if (envelopeText.empty()) {
    // Unsigned: a stale envelope goes first, since it could only refuse the new document.
    std::error_code ec;
    fs::remove(signature, ec);
    return platform::atomicReplace(path, document, &result->error);
  }
  // Both written and synced under temp names, then renamed back to back: the moment a reader
  // can see one without the other is the gap between two renames, and a kill inside it leaves a
  // pair the next command's check finds (Releases::loadServed) and its write replaces.
  platform::AtomicFileWriter sig(signature), doc(path);
  if (!sig.ok() || !doc.ok() || !sig.write(envelopeText) || !doc.write(document)) {
    result->error = !sig.error().empty() ? sig.error() : doc.error();
    return false;
  }
  killPoint("envelope");
  if (!sig.commit()) {
    result->error = sig.error();
    return false;
  }
  result->signatureFiles.push_back(signature);
  killPoint("document");
  if (!doc.commit()) {
    result->error = doc.error();
    return false;
  }
  return true;
}

CommandResult commitChannel(const std::string& out, const ChannelWrite& plan, const std::string& action,
                            int64_t expires, int64_t now, const std::string& notes, std::ostream& log) {
  CommandResult result;
  const ChannelState& state = plan.state;
  if (!writePair(plan.key, state.documentPath, plan.document, std::nullopt, expires, &result)) return result;
  killPoint("history");
  const bool rolling = !state.rollout.empty();
  json entry = {{"action", action},
                {"channel", state.channel},
                {"version", rolling ? state.rollout : state.live},
                {"share", rolling ? state.share : 1.0},
                {"state", stateJson(state, out)},
                {"after", formats::sha256Hex(plan.document)}};
  // What an undo of this action puts back, byte for byte.
  if (plan.hadDocument) {
    entry["before"] = {{"document", plan.beforeDocument}, {"state", stateJson(plan.before, out)}};
    if (plan.hadEnvelope) entry["before"]["envelope"] = plan.beforeEnvelope;
  }
  stampLine(&entry, now, notes);
  if (!appendHistory(out, dumpLine(entry), &result.error)) return result;
  log << action << " " << channelLabel(state.channel) << ": live " << state.live;
  if (rolling) log << ", rollout " << state.rollout << " at " << formats::rolloutShareText(state.share);
  log << " (" << state.documentPath << ")\n";
  result.ok = true;
  result.documentPath = state.documentPath;
  result.version = rolling ? state.rollout : state.live;
  return result;
}

CommandResult writeChannel(const std::string& out, const Releases& releases, ChannelState state,
                           const std::string& action, const std::string& serverlistOverride, const std::string& keyFile,
                           int64_t expires, int64_t now, const std::string& notes, std::ostream& log,
                           const ChannelState& before) {
  ChannelWrite plan;
  plan.before = before;
  CommandResult planned = planChannel(out, releases, std::move(state), serverlistOverride, keyFile, "", &plan);
  if (!planned.ok) return planned;
  return commitChannel(out, plan, action, expires, now, notes, log);
}

CommandResult openMirror(const std::string& out, const ReleaseLock& lock, Releases* releases, std::ostream& log) {
  if (!lock.ok()) return failure(lock.error());
  std::string error;
  if (!Releases::loadServed(out, releases, &error)) return failure(error);
  for (const auto& w : releases->warnings) log << "note: " << w << "\n";
  CommandResult ok;
  ok.ok = true;
  return ok;
}

void killPoint(const char* step) {
  const char* at = std::getenv("MIRROR_KILL_AT");
  if (at && std::strcmp(at, step) == 0) raise(SIGKILL);
}

namespace {
// Locks held by this process, by lock file: the publish that promotes takes it once.
std::map<std::string, int>& heldLocks() {
  static std::map<std::string, int> held;
  return held;
}
std::mutex& heldMutex() {
  static std::mutex m;
  return m;
}
}  // namespace

ReleaseLock::ReleaseLock(const std::string& out) {
  // The lock is on the mirror folder itself, so taking it writes nothing there.
  std::error_code ec;
  const std::string folder = fs::absolute(out, ec).lexically_normal().string();
  {
    std::lock_guard<std::mutex> guard(heldMutex());
    auto it = heldLocks().find(folder);
    if (it != heldLocks().end()) {
      ++it->second;
      path_ = folder;
      ok_ = true;
      return;
    }
  }
  fd_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd_ < 0 && errno == ENOENT) {
    // No mirror yet: nothing another command could be changing.
    ok_ = true;
    return;
  }
  if (fd_ < 0) {
    error_ = "cannot open " + folder + ": " + std::strerror(errno);
    return;
  }
  // Waits for a command running beside this one; the kernel drops the lock of a killed one.
  while (::flock(fd_, LOCK_EX) != 0) {
    if (errno != EINTR) {
      error_ = "cannot lock " + folder + ": " + std::strerror(errno);
      ::close(fd_);
      fd_ = -1;
      return;
    }
  }
  std::lock_guard<std::mutex> guard(heldMutex());
  heldLocks()[folder] = 1;
  path_ = folder;
  ok_ = true;
}

ReleaseLock::~ReleaseLock() {
  if (!ok_ || path_.empty()) return;
  std::lock_guard<std::mutex> guard(heldMutex());
  auto it = heldLocks().find(path_);
  if (it != heldLocks().end() && --it->second > 0) return;
  heldLocks().erase(path_);
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace launcher::mirror
