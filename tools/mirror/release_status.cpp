// status and prune: what each document makes live, and the version folders none can reach.

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <map>
#include <set>

#include "launcher/formats/release_channel.h"
#include "release.h"
#include "release_steps.h"

namespace launcher::mirror {

namespace fs = std::filesystem;
using nlohmann::json;

// Joins three sources: the version records, the channel states and the folders on disk. Each
// folder gets one state, and those left as unreachable are what prune() deletes, so any change to
// the rules here changes what is removed.
bool releaseStatus(const std::string& out, StatusReport* report, std::string* error) {
  *report = StatusReport{};
  Releases releases;
  if (!Releases::loadServed(out, &releases, error)) return false;
  report->channels = releases.channels;
  report->warnings = releases.warnings;
  // What a command cut short left and the next command repairs (nothing is changed here).
  if (!repairDocuments(out, releases, false, &report->warnings, error)) return false;

  // Later lines overwrite earlier ones, so a version keeps the time of its last publish or
  // rollback line.
  std::map<std::string, int64_t> publishedAt;
  for (const auto& h : releases.history)
    if (h.action == "publish" || h.action == "rollback") publishedAt[h.version] = h.time;

  // Every folder that holds a manifest, recorded or not.
  std::set<std::string> folders;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(out, ec)) {
    const std::string name = entry.path().filename().string();
    // Matches the staging name rollback uses, a dot, the version and .partial. The dot and suffix
    // alone are nine characters, so more than nine means there is something between them.
    if (entry.is_directory() && name.size() > 9 && name.front() == '.' &&
        name.compare(name.size() - 8, 8, ".partial") == 0)
      report->leftovers.push_back(name);
    // Only a dotted version names a version folder; anything else is not the publisher's.
    if (!entry.is_directory() || entry.is_symlink() || !isDottedVersion(name)) continue;
    for (const auto& inner : fs::directory_iterator(entry.path(), ec)) {
      const std::string name = inner.path().filename().string();
      // md5 and .zip make seven characters, so a name must have at least one more between them;
      // one such file is enough to count the folder.
      if (name.rfind("md5", 0) == 0 && name.size() > 7 && name.compare(name.size() - 4, 4, ".zip") == 0) {
        folders.insert(entry.path().filename().string());
        break;
      }
    }
  }
  // A mirror that cannot be opened gives an empty loop with ec set; without this test it would
  // pass for one with no version folders.
  if (ec) {
    *error = "cannot list " + out + ": " + ec.message();
    return false;
  }
  // Recorded versions count even when their folder holds no manifest, and the set drops
  // duplicates. A recorded version whose folder is gone is not listed.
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
    v.publishedAt = publishedAt.count(version) ? publishedAt[version] : 0;
    v.state = "unreachable";
    // Only a recorded version can be pending; a dotted folder no record knows is unreachable as
    // soon as no channel names it.
    bool pending = rec != releases.versions.end();
    for (const auto& s : releases.channels) {
      // One version can be named by several channels, and the strongest claim wins whatever their
      // order: live beats a rollout, and previous only replaces unreachable.
      if (s.live == version) v.state = "live";
      if (s.rollout == version && v.state != "live") v.state = s.share > 0 ? "rollout" : "halted";
      if (s.previousLive == version && v.state == "unreachable") v.state = "previous";
      if (rec != releases.versions.end() && s.bundle == v.bundle && s.appversion == v.appversion)
        for (const auto& reached : s.reachable())
          if (compareVersion(version, reached) <= 0) pending = false;
    }
    // Published but not yet overtaken: with a channel of its track at 1.4.0, an unpromoted 1.5.0
    // is pending and prune() leaves it alone. Once any channel of the same bundle and appversion
    // reaches 1.5.0 or higher, it no longer is.
    if (v.state == "unreachable" && pending) v.state = "pending";
    if (v.state == "unreachable") report->unreachable.push_back(version);
    report->versions.push_back(v);
  }
  // The set gave text order, in which 1.10.0 comes ahead of 1.9.0; versionLess puts them in
  // version order.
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
    j["leftovers"] = r.leftovers;
    j["warnings"] = r.warnings;
    out << j.dump(2, ' ', false, json::error_handler_t::replace) << "\n";
    return;
  }
  out << "versions:\n";
  if (r.versions.empty()) out << "  (none)\n";
  for (const auto& v : r.versions) {
    out << "  " << v.version << "  " << v.state;
    // The bundle is empty for a folder without a version record, so only its name and state are
    // shown.
    if (!v.bundle.empty()) out << "  " << v.bundle << " " << v.appversion << " " << channelLabel(v.channel);
    out << "\n";
  }
  out << "channels:\n";
  if (r.channels.empty()) out << "  (nothing promoted)\n";
  for (const auto& s : r.channels) {
    out << "  " << channelLabel(s.channel) << " (" << s.bundle << " " << s.appversion << "): live " << s.live;
    if (!s.rollout.empty()) out << ", rollout " << s.rollout << " at " << formats::rolloutShareText(s.share);
    // A rollout kept at share 0 is how halt() leaves a channel, but a promote at share 0 looks the
    // same.
    if (!s.rollout.empty() && s.share == 0) out << " (halted)";
    out << "\n    " << s.documentPath << "\n";
  }
  out << "unreachable:";
  if (r.unreachable.empty()) out << " none";
  for (const auto& v : r.unreachable) out << " " << v;
  out << "\n";
  if (!r.leftovers.empty()) {
    out << "left by a rollback cut short (the next rollback or prune removes them):";
    for (const auto& v : r.leftovers) out << " " << v;
    out << "\n";
  }
  for (const auto& w : r.warnings) out << "note: " << w << "\n";
}

// Deletes the staging folders and unreachable versions that releaseStatus finds. The lock comes
// first, so no rollback holding it can still be filling a staging folder. The repair runs before
// the status is read, so that reachability is judged on settled documents; it runs in a dry run
// too, where only the deletions and the history line are held back.
CommandResult prune(const PruneOptions& o, std::ostream& log) {
  ReleaseLock lock(o.out);
  if (!lock.ok()) return failure(lock.error());
  StatusReport status;
  std::string error;
  if (!repairMirror(o.out, log, &error)) return failure(error);
  if (!releaseStatus(o.out, &status, &error)) return failure(error);
  for (const auto& w : status.warnings) log << "note: " << w << "\n";
  CommandResult result;
  for (const auto& name : status.leftovers) {
    log << (o.dryRun ? "would delete " : "deleting ") << (fs::path(o.out) / name).string() << "/\n";
    std::error_code ec;
    if (!o.dryRun) fs::remove_all(fs::path(o.out) / name, ec);
    if (ec) return failure("cannot delete " + (fs::path(o.out) / name).string() + ": " + ec.message());
  }
  for (const auto& v : status.unreachable) {
    // Only a direct child named by a dotted version is ever deleted, whatever a file said.
    if (!isDottedVersion(v) || fs::path(v).has_parent_path()) return failure("refusing to delete '" + v + "'");
    log << (o.dryRun ? "would delete " : "deleting ") << (fs::path(o.out) / v).string() << "/\n";
    if (o.dryRun) continue;
    std::error_code ec;
    // A version's deltas (deltas.h) go with it.
    fs::remove_all(fs::path(o.out) / (v + ".deltas"), ec);
    // The version folder goes last: if the deletion is cut short, it still stands and the next
    // prune finds it again. The deltas folder has no dotted version name, so left alone it would
    // not be listed. Removing one that does not exist is no error.
    if (!ec) fs::remove_all(fs::path(o.out) / v, ec);
    if (ec) return failure("cannot delete " + (fs::path(o.out) / v).string() + ": " + ec.message());
  }
  if (status.unreachable.empty() && status.leftovers.empty()) log << "nothing to prune\n";
  // One line covers all the versions and is written only after every deletion succeeded. Leftovers
  // were never published, so removing them alone records nothing.
  if (!o.dryRun && !status.unreachable.empty()) {
    json entry = {{"action", "prune"}, {"versions", status.unreachable}};
    stampLine(&entry, o.now, "");
    if (!appendHistory(o.out, dumpLine(entry), &result.error)) return result;
  }
  result.ok = true;
  return result;
}


// Lists the recorded actions in the order the history holds them, as a JSON array of the parsed
// lines or as one text line each. It takes no lock and uses load, not the loadServed that
// releaseStatus needs for its channels.
bool printHistory(const std::string& out, bool asJson, std::ostream& os, std::string* error) {
  Releases releases;
  if (!Releases::load(out, &releases, error)) return false;
  if (asJson) {
    json lines = json::array();
    for (const auto& h : releases.history) {
      json j = json::parse(h.line, nullptr, false);
      // The undo copies of documents stay in the file; the listing is what was done.
      if (j.is_object()) j.erase("before");
      lines.push_back(j);
    }
    os << lines.dump(2, ' ', false, json::error_handler_t::replace) << "\n";
    return true;
  }
  for (const auto& h : releases.history) {
    // The question mark stays when the time is zero, negative or cannot be converted. gmtime_r
    // gives UTC, which the Z in the format promises.
    char when[32] = "?";
    const time_t t = static_cast<time_t>(h.time);
    std::tm utc{};
    if (h.time > 0 && gmtime_r(&t, &utc)) std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%SZ", &utc);
    os << when << "  " << h.action;
    if (!h.version.empty()) os << " " << h.version;
    if (h.action == "promote" || h.action == "halt" || h.action == "undo" || h.action == "publish" ||
        h.action == "rollback")
      os << " " << channelLabel(h.channel);
    // A full promote or undo shows no share, and a halt never does.
    if ((h.action == "promote" || h.action == "undo") && h.share < 1)
      os << " at " << formats::rolloutShareText(h.share);
    if (!h.user.empty() || !h.host.empty()) os << "  by " << h.user << "@" << h.host;
    if (!h.notes.empty()) os << "  \"" << h.notes << "\"";
    os << "\n";
  }
  if (releases.history.empty()) os << "(no history)\n";
  for (const auto& w : releases.warnings) os << "note: " << w << "\n";
  return true;
}

}  // namespace launcher::mirror
