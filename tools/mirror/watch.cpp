/*
 * Decides from report lines whether a rollout may widen or must stop, then leaves the change
 * itself to promote or halt. Both entry points take the release lock, repair the mirror and load
 * the served releases, and only then count the reports, so the version judged is the one being
 * served. The device minimum is tested before the rate, and a rate equal to the limit triggers
 * neither action: at limit 0.2, a rate of 0.2 holds a promote and also leaves a halt undone.
 */
#include "watch.h"

#include <nlohmann/json.hpp>

namespace launcher::mirror {

namespace {

// Sets refused, which tells a decision not to act apart from the plain error that failed()
// returns.
CommandResult held(const std::string& why) {
  CommandResult r;
  r.refused = true;
  r.error = why;
  return r;
}

CommandResult failed(const std::string& why) {
  CommandResult r;
  r.error = why;
  return r;
}

// The decision and its figures as one history line.
bool recordWatch(const std::string& out, const RolloutWatch& w, const char* command, const char* decision,
                 int64_t now, std::string* error) {
  // ordered_json keeps the keys in insertion order, and dump() without an indent keeps the record
  // on one line.
  nlohmann::ordered_json j = {{"time", now},
                              {"action", "watch"},
                              {"command", command},
                              {"decision", decision},
                              {"version", w.version},
                              {"channel", w.channel}};
  j["devices"] = w.devices;
  j["rollbacks"] = w.rollbacks;
  j["rate"] = w.rate;
  j["limit"] = w.limit;
  j["minDevices"] = w.minDevices;
  return appendHistory(out, j.dump(), error);
}

// Rereads the report files on each call; when one cannot be read, *w keeps its old contents and
// error says why.
bool figuresFor(const WatchOptions& o, const std::string& channel, const std::string& version, RolloutWatch* w,
                std::string* error) {
  FleetStats stats;
  if (!readReportFiles(o.reports, &stats, error)) return false;
  *w = watchRollout(stats, channel, version, o.limit, o.minDevices);
  return true;
}

}  // namespace

CommandResult watchedPromote(const PromoteOptions& p, const WatchOptions& o, std::ostream& log) {
  // One lock over the decision, the promote and its history line: no other command between them.
  ReleaseLock lock(p.out);
  if (!lock.ok()) return failed(lock.error());
  Releases releases;
  std::string error;
  if (!repairMirror(p.out, log, &error) || !Releases::loadServed(p.out, &releases, &error)) return failed(error);
  const auto it = releases.versions.find(p.version);
  if (it == releases.versions.end()) return held("version " + p.version + " was never published in " + p.out);
  // Without an explicit channel, the devices counted are those on the channel stored with the
  // version.
  const std::string channel = p.channel.value_or(it->second.channel);
  RolloutWatch w;
  if (!figuresFor(o, channel, p.version, &w, &error)) return failed(error);
  log << "rollout watch: " << w.figures() << "\n";
  std::string why;
  if (!w.enoughDevices()) {
    why = "held: " + std::to_string(w.devices) + " devices took " + p.version + ", the watch needs " +
          std::to_string(w.minDevices) + " before it widens";
  } else if (w.rate >= w.limit) {
    why = "held: rollbacks are at or above the limit; " + p.version + " stays where it is";
  }
  if (!why.empty()) {
    log << why << "\n";
    // A hold is recorded too; if that write fails, the caller gets the failure instead of the
    // refusal.
    if (!recordWatch(p.out, w, "promote", "held", p.now, &error)) return failed(error);
    return held(why);
  }
  CommandResult result = promote(p, log);
  if (!result.ok) return result;
  log << "widened: rollbacks are under the limit\n";
  // The promote has already succeeded here, so a failed history write is reported without undoing
  // it.
  if (!recordWatch(p.out, w, "promote", "widened", p.now, &error)) return failed(error);
  return result;
}

CommandResult watchedHalt(const HaltOptions& h, const WatchOptions& o, std::ostream& log) {
  ReleaseLock lock(h.out);
  if (!lock.ok()) return failed(lock.error());
  Releases releases;
  std::string error;
  // What the served document says is live is what the watch looks at.
  if (!repairMirror(h.out, log, &error) || !Releases::loadServed(h.out, &releases, &error)) return failed(error);
  // Points into releases.channels and is used only when exactly one entry matched.
  const ChannelState* state = nullptr;
  int matching = 0;
  for (const auto& s : releases.channels) {
    if (s.channel != h.channel) continue;
    // An empty bundle or appversion matches every document of the channel.
    if (!h.bundle.empty() && s.bundle != h.bundle) continue;
    if (!h.appversion.empty() && s.appversion != h.appversion) continue;
    state = &s;
    ++matching;
  }
  // Nothing or several documents: halt itself says which.
  if (matching != 1) return halt(h, log);
  // A named rollout with a share of zero counts as halted, so the reports are not read.
  if (!state->rollout.empty() && state->share <= 0) {
    log << "rollout watch: " << state->rollout << " is already halted; nothing to do\n";
    return held(state->rollout + " is already halted");
  }
  // With no rollout under way, the live version is judged.
  const std::string version = state->rollout.empty() ? state->live : state->rollout;
  RolloutWatch w;
  if (!figuresFor(o, h.channel, version, &w, &error)) return failed(error);
  log << "rollout watch: " << w.figures() << "\n";
  // Unlike a held promote, a halt that is not carried out adds no history line.
  if (!w.enoughDevices()) {
    log << "not halted: too few devices to decide\n";
    return held("not halted: " + std::to_string(w.devices) + " devices took " + version + ", the watch needs " +
                std::to_string(w.minDevices));
  }
  if (w.rate <= w.limit) {
    log << "not halted: rollbacks are at or under the limit\n";
    return held("not halted: rollbacks are at or under the limit");
  }
  CommandResult result = halt(h, log);
  if (!result.ok) return result;
  log << "halted: rollbacks are above the limit\n";
  if (!recordWatch(h.out, w, "halt", "halted", h.now, &error)) return failed(error);
  return result;
}

}  // namespace launcher::mirror
