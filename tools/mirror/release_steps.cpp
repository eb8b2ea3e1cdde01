#include "release_steps.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>

#include "launcher/formats/manifest_format.h"
#include "launcher/formats/manifest_map.h"
#include "launcher/formats/release_channel.h"
#include "launcher/formats/sha_list.h"
#include "launcher/formats/signed_envelope.h"
#include "launcher/formats/temp_name.h"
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

namespace {

// The expiry of an envelope's text, when it has one.
std::optional<int64_t> expiryOf(const std::string& envelopeText) {
  const auto parsed = formats::parseEnvelope(envelopeText);
  return parsed ? parsed->fields.expires : std::nullopt;
}

// An origin's validators are a file's size and its last-modified time in whole seconds (nginx's
// ETag and Last-Modified). A document or envelope replaced within the second its predecessor was
// written, at the same size (every envelope has one size), would keep them, and an edge
// revalidating its copy would be told to keep the old bytes, for good. So the new file is dated
// at least a second after the one it replaces.
bool datedAfterReplaced(platform::AtomicFileWriter& writer, const std::string& path, std::string* error) {
  struct stat replaced {};
  if (::stat(path.c_str(), &replaced) != 0) return true;
  const int64_t now = static_cast<int64_t>(::time(nullptr));
  if (now > static_cast<int64_t>(replaced.st_mtim.tv_sec)) return true;
  if (writer.setModifiedTime(static_cast<int64_t>(replaced.st_mtim.tv_sec) + 1)) return true;
  *error = "cannot date " + path + ": " + std::strerror(errno);
  return false;
}

// The pair envelope from the document on disk to `document`, or "" when there is none to write:
// no document before, the same bytes, or one its envelope does not sign under `key` (the
// publisher never signs bytes it did not sign before). It expires no later than either envelope,
// so it lets neither document live longer than its own envelope does.
std::string pairEnvelopeText(const SigningKey& key, const std::string& path, const std::string& document,
                             const std::string& envelopeText) {
  std::string before, beforeEnvelope;
  if (!readWhole(path, &before) || !readWhole(path + std::string(formats::kEnvelopeSuffix), &beforeEnvelope))
    return "";
  const auto old = formats::parseEnvelope(beforeEnvelope);
  const std::string name = fs::path(path).filename().string();
  if (!old || old->fields.file != name || !old->fields.version.empty() ||
      old->fields.sha256Hex != formats::sha256Hex(before) || !key.verifies(old->message, old->signature))
    return "";
  formats::PairEnvelopeFields fields{name, std::nullopt, old->fields.sha256Hex, formats::sha256Hex(document)};
  for (const auto& expires : {old->fields.expires, expiryOf(envelopeText)})
    if (expires && (!fields.expires || *expires < *fields.expires)) fields.expires = expires;
  const std::string message = formats::pairEnvelopeMessage(fields);
  const std::string signature = message.empty() ? "" : key.sign(message);
  return signature.empty() ? "" : formats::envelopeText(message, signature);
}

}  // namespace

bool writePair(const std::optional<SigningKey>& key, const std::string& path, const std::string& document,
               const std::optional<std::string>& envelope, int64_t expires, CommandResult* result) {
  const std::string signature = path + std::string(formats::kEnvelopeSuffix);
  const std::string pair = path + std::string(formats::kPairEnvelopeSuffix);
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
    // Unsigned: stale envelopes go first, since they could only refuse the new document.
    std::error_code ec;
    fs::remove(signature, ec);
    fs::remove(pair, ec);
    platform::AtomicFileWriter doc(path);
    if (!doc.ok() || !doc.write(document) || !datedAfterReplaced(doc, path, &result->error) || !doc.commit()) {
      if (result->error.empty()) result->error = doc.error();
      return false;
    }
    return true;
  }
  // Both are written and synced under temp names first. Then the pair envelope, which signs the
  // document before and the one after, so from then on a reader holding either document with
  // either envelope can check what it holds (launchers read it on a digest mismatch); then the
  // envelope and the document, renamed back to back. A kill at any point leaves a folder whose
  // pair verifies for those readers, and temp files the next command completes from or removes
  // (repairDocuments).
  platform::AtomicFileWriter sig(signature), doc(path);
  if (!sig.ok() || !doc.ok() || !sig.write(envelopeText) || !doc.write(document)) {
    result->error = !sig.error().empty() ? sig.error() : doc.error();
    return false;
  }
  if (!datedAfterReplaced(sig, signature, &result->error) || !datedAfterReplaced(doc, path, &result->error))
    return false;
  killPoint("pair");
  if (key) {
    const std::string pairText = pairEnvelopeText(*key, path, document, envelopeText);
    if (!pairText.empty()) {
      platform::AtomicFileWriter pairFile(pair);
      if (!pairFile.ok() || !pairFile.write(pairText) || !datedAfterReplaced(pairFile, pair, &result->error) ||
          !pairFile.commit()) {
        if (result->error.empty()) result->error = pairFile.error();
        return false;
      }
      result->signatureFiles.push_back(pair);
    }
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

std::vector<std::string> knownDocuments(const std::string& out, const Releases& releases) {
  std::vector<std::string> paths;
  const auto add = [&paths](const std::string& path) {
    if (!path.empty() && std::find(paths.begin(), paths.end(), path) == paths.end()) paths.push_back(path);
  };
  for (const auto& s : releases.channels) add(s.documentPath);
  // A first promote cut short has no channel in the history yet: its document is where the
  // version's record says documents go.
  for (const auto& [version, record] : releases.versions) {
    if (record.serverlistOut.empty()) continue;
    std::string why;
    const std::string folder = resolveRecorded(out, record.serverlistOut, &why);
    if (!folder.empty()) add(documentPathFor(record, record.channel, folder));
  }
  return paths;
}

bool repairDocuments(const std::string& out, const Releases& releases, bool apply, std::vector<std::string>* notes,
                     std::string* error) {
  for (const std::string& path : knownDocuments(out, releases)) {
    const fs::path document(path);
    const std::string name = document.filename().string();
    const std::string names[] = {name, name + std::string(formats::kEnvelopeSuffix),
                                 name + std::string(formats::kPairEnvelopeSuffix)};
    // The temp files an atomic write of one of the three left: "." + name + ".part" + digits.
    std::vector<std::pair<fs::path, std::string>> temps;  // with the name each was for
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(document.parent_path(), ec)) {
      const std::string file = entry.path().filename().string();
      if (!formats::isTempFileName(file) || !entry.is_regular_file(ec)) continue;
      const std::string stem = file.substr(1, file.rfind(".part") - 1);
      if (std::find(std::begin(names), std::end(names), stem) != std::end(names)) temps.emplace_back(entry.path(), stem);
    }
    std::sort(temps.begin(), temps.end());
    // An envelope that names another document than the one served, with that document in a
    // temp file beside it: a write killed between its renames. The rename it did not make is
    // made now (the bytes are the ones the envelope signs).
    std::string served, envelopeText;
    const bool hasDocument = readWhole(path, &served);
    const auto envelope = readWhole(path + std::string(formats::kEnvelopeSuffix), &envelopeText)
                              ? formats::parseEnvelope(envelopeText)
                              : std::nullopt;
    if (envelope && (!hasDocument || formats::sha256Hex(served) != envelope->fields.sha256Hex)) {
      for (auto t = temps.begin(); t != temps.end(); ++t) {
        std::string bytes;
        if (t->second != name || !readWhole(t->first, &bytes) || formats::sha256Hex(bytes) != envelope->fields.sha256Hex)
          continue;
        if (apply) {
          fs::rename(t->first, document, ec);
          if (ec) {
            *error = "cannot complete " + path + ": " + ec.message();
            return false;
          }
          platform::syncParentFolder(path);
          notes->push_back("completed " + path + ": a command cut short between its renames left the document "
                           "its envelope signs beside it; it is in place now");
        } else {
          notes->push_back(path + ": a command cut short between its renames left the document its envelope signs "
                           "beside it; the next promote, halt, rollback, prune or status completes it");
        }
        temps.erase(t);
        break;
      }
    }
    if (temps.empty()) continue;
    if (apply) {
      for (const auto& t : temps) fs::remove(t.first, ec);
      notes->push_back("removed " + std::to_string(temps.size()) + " temp file(s) a command cut short left beside " +
                       path);
    } else {
      notes->push_back(std::to_string(temps.size()) + " temp file(s) a command cut short left beside " + path +
                       "; the next promote, halt, rollback, prune or status removes them");
    }
  }
  return true;
}

bool repairMirror(const std::string& out, std::ostream& log, std::string* error) {
  Releases releases;
  if (!Releases::load(out, &releases, error)) return false;
  std::vector<std::string> notes;
  const bool ok = repairDocuments(out, releases, true, &notes, error);
  for (const auto& n : notes) log << "repaired: " << n << "\n";
  return ok;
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
  // What a command cut short left is completed or removed before anything is read from it.
  if (!repairMirror(out, log, &error)) return failure(error);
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

ReleaseLock::ReleaseLock(const std::string& out, bool wait) {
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
  while (::flock(fd_, wait ? LOCK_EX : LOCK_EX | LOCK_NB) != 0) {
    if (errno != EINTR) {
      busy_ = errno == EWOULDBLOCK;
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
