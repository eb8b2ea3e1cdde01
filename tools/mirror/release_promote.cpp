// promote and halt: a channel's document moved forward, or back to what was live before.

#include <algorithm>
#include <filesystem>

#include "launcher/formats/release_channel.h"
#include "release.h"
#include "release_steps.h"

namespace launcher::mirror {

namespace fs = std::filesystem;
using nlohmann::json;

CommandResult promote(const PromoteOptions& o, std::ostream& log) {
  Releases releases;
  std::string error;
  if (!Releases::load(o.out, &releases, &error)) return failure(error);
  const auto it = releases.versions.find(o.version);
  if (it == releases.versions.end()) return refuse("version " + o.version + " was never published in " + o.out);
  const VersionRecord& record = it->second;
  const std::string channel = o.channel.value_or(record.channel);
  if (!channel.empty() && !formats::isChannelName(channel))
    return refuse("channel '" + channel + "' is not 1 to 32 letters, digits or '-'");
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
    state.live = v;
  } else if (compareVersion(v, state.live) < 0) {
    return refuse(v + " is below the live " + state.live + ": use mirror rollback --to " + v +
                  ", which publishes it as a higher version");
  } else if (v == state.live) {
    if (!full) return refuse(v + " is already fully live on " + channelLabel(channel));
    state.rollout.clear();
    state.share = 0;
  } else if (!state.rollout.empty() && compareVersion(v, state.rollout) < 0) {
    return refuse(v + " is below " + state.rollout + ", which is being rolled out");
  } else if (full) {
    state.previousLive = state.live;
    state.live = v;
    state.rollout.clear();
    state.share = 0;
  } else {
    if (!state.rollout.empty() && state.rollout != v)
      log << "note: " << state.rollout << " stops rolling out; its devices outside the share of " << v
          << " are offered " << state.live << " again\n";
    state.rollout = v;
    state.share = o.share;
  }
  return writeChannel(o.out, releases, state, "promote", o.serverlistOut, o.signKeyFile, o.expires, o.now, log);
}

CommandResult halt(const HaltOptions& o, std::ostream& log) {
  Releases releases;
  std::string error;
  if (!Releases::load(o.out, &releases, &error)) return failure(error);
  std::vector<ChannelState*> matching;
  for (auto& s : releases.channels) {
    if (s.channel != o.channel) continue;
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
    state.rollout = state.live;
    state.share = 0;
    state.live = state.previousLive;
    state.previousLive.clear();
  } else {
    return refuse("no earlier version was fully live on " + channelLabel(o.channel) + " to go back to");
  }
  return writeChannel(o.out, releases, state, "halt", "", o.signKeyFile, o.expires, o.now, log);
}

}  // namespace launcher::mirror
