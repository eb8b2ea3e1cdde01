#include "release_model.h"

#include <algorithm>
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

json pairsJson(const KeyValues& items) {
  json out = json::array();
  for (const auto& [k, v] : items) out.push_back({k, v});
  return out;
}

KeyValues pairsOf(const json& j) {
  KeyValues out;
  if (!j.is_array()) return out;
  for (const auto& p : j)
    if (p.is_array() && p.size() == 2 && p[0].is_string() && p[1].is_string()) out.emplace_back(p[0], p[1]);
  return out;
}

json recordJson(const VersionRecord& r) {
  return {{"version", r.version},       {"bundle", r.bundle},
          {"appversion", r.appversion}, {"channel", r.channel},
          {"locale", r.locale},         {"second", r.second},
          {"mirrorUrls", r.mirrorUrls}, {"config", pairsJson(r.config)},
          {"sdkconfig", pairsJson(r.sdkconfig)}, {"areas", pairsJson(r.areas)},
          {"serverlistOut", r.serverlistOut},    {"rollbackOf", r.rollbackOf}};
}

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
}  // namespace

bool versionLess(const std::string& a, const std::string& b) {
  const auto order = formats::compareVersions(a, b);
  return order ? *order < 0 : a < b;
}

int compareVersion(const std::string& a, const std::string& b) { return formats::compareVersions(a, b).value_or(0); }

std::string dumpLine(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

json stateJson(const ChannelState& s) {
  return {{"bundle", s.bundle},   {"appversion", s.appversion}, {"channel", s.channel},
          {"live", s.live},       {"rollout", s.rollout},       {"share", s.share},
          {"previousLive", s.previousLive}, {"documentPath", s.documentPath}};
}

std::string channelLabel(const std::string& channel) { return channel.empty() ? "default" : channel; }

std::vector<std::string> manifestNames(const VersionRecord& record) {
  std::vector<std::string> names{"md5" + record.locale + ".zip"};
  if (record.second) names.push_back("md51.zip");
  return names;
}

bool versionComplete(const fs::path& folder, const VersionRecord& record, std::string* why) {
  for (const auto& name : manifestNames(record)) {
    std::string served;
    if (!readWhole(folder / name, &served)) {
      *why = "version " + record.version + " has no manifest " + name;
      return false;
    }
    const auto text = platform::inflateWhole(served, kMaxManifestBytes);
    if (!text) {
      *why = "the manifest " + name + " of " + record.version + " is not a zlib stream";
      return false;
    }
    for (const auto& [path, value] : launch::parseManifest(*text)) {
      std::error_code ec;
      const auto size = fs::file_size(folder / path, ec);
      if (ec || static_cast<double>(size) != launch::entrySize(value)) {
        *why = "version " + record.version + " is incomplete: " + path + (ec ? " is missing" : " has another size");
        return false;
      }
    }
  }
  return true;
}

bool folderIsSigned(const fs::path& folder, const VersionRecord& record) {
  std::error_code ec;
  return fs::exists(folder / (manifestNames(record).front() + ".sig"), ec);
}

std::vector<std::string> ChannelState::reachable() const {
  std::vector<std::string> out;
  for (const auto* v : {&live, &rollout, &previousLive})
    if (!v->empty() && std::find(out.begin(), out.end(), *v) == out.end()) out.push_back(*v);
  return out;
}

bool Releases::load(const std::string& out, Releases* releases, std::string* error) {
  *releases = Releases{};
  const fs::path file = fs::path(out) / kHistoryFile;
  std::error_code ec;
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
    ++number;
    if (line.empty()) continue;
    json j = json::parse(line, nullptr, false);
    if (j.is_discarded() || !j.is_object() || !j.contains("action") || !j["action"].is_string()) {
      *error = file.string() + " line " + std::to_string(number) + " is not a history entry";
      return false;
    }
    HistoryEntry entry{j.value("time", int64_t{0}), j["action"], j.value("version", ""), j.value("channel", ""),
                       j.value("share", 0.0)};
    if (j.contains("record")) {
      VersionRecord record = recordOf(j["record"]);
      releases->versions[record.version] = record;
    } else if (j.contains("state")) {
      ChannelState state = stateOf(j["state"]);
      if (ChannelState* known = releases->channel(state.bundle, state.appversion, state.channel)) {
        *known = state;
      } else {
        releases->channels.push_back(state);
      }
    } else if (entry.action == "prune" && j.contains("versions")) {
      for (const auto& v : j["versions"])
        if (v.is_string()) releases->versions.erase(v.get<std::string>());
    }
    releases->history.push_back(entry);
  }
  return true;
}

std::vector<std::string> Releases::publishedFor(const std::string& bundle, const std::string& appversion,
                                                const std::string& channel) const {
  std::vector<std::string> out;
  for (const auto& [version, r] : versions)
    if (r.bundle == bundle && r.appversion == appversion && r.channel == channel) out.push_back(version);
  std::sort(out.begin(), out.end(), versionLess);
  return out;
}

ChannelState* Releases::channel(const std::string& bundle, const std::string& appversion, const std::string& channel) {
  for (auto& s : channels)
    if (s.bundle == bundle && s.appversion == appversion && s.channel == channel) return &s;
  return nullptr;
}

bool appendHistory(const std::string& out, const std::string& jsonLine, std::string* error) {
  const fs::path file = fs::path(out) / kHistoryFile;
  std::string text;
  std::error_code ec;
  if (fs::exists(file, ec) && !readWhole(file, &text)) {
    *error = "cannot read " + file.string();
    return false;
  }
  if (!text.empty() && text.back() != '\n') text += '\n';
  text += jsonLine + "\n";
  return platform::atomicReplace(file.string(), text, error);
}

std::string publishHistoryLine(const VersionRecord& record, int64_t time) {
  return dumpLine({{"time", time},
                   {"action", record.rollbackOf.empty() ? "publish" : "rollback"},
                   {"version", record.version},
                   {"channel", record.channel},
                   {"record", recordJson(record)}});
}

std::string nextVersion(const std::string& version) {
  if (!formats::compareVersions(version, version)) return "";
  const size_t dot = version.rfind('.');
  const std::string head = dot == std::string::npos ? "" : version.substr(0, dot + 1);
  const std::string last = version.substr(head.size());
  const std::string next = std::to_string(std::stoll(last) + 1);
  return next.size() > 9 ? "" : head + next;
}

std::string serverListXml(const VersionRecord& r, const std::string& resversion,
                          const std::optional<DocumentRollout>& rollout) {
  std::ostringstream x;
  x << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  x << "<!-- server configuration for " << r.bundle << " " << r.appversion << " -->\n";
  x << "<areas>\n";
  if (r.areas.empty()) {
    x << "  <area id=\"1\" name=\"1\"/>\n";
  } else {
    for (const auto& [id, name] : r.areas) x << "  <area id=\"" << id << "\" name=\"" << name << "\"/>\n";
  }
  x << "</areas>\n";
  std::string urls;
  for (const auto& u : r.mirrorUrls) urls += (urls.empty() ? "" : ",") + u;
  // The mirror list is the element's first text, taken verbatim: no white space around it.
  x << "<resources resversion=\"" << resversion << "\" appversion=\"" << r.appversion << "\">" << urls
    << "</resources>\n";
  if (rollout) {
    x << "<rollout resversion=\"" << rollout->version << "\" share=\"" << formats::rolloutShareText(rollout->share)
      << "\"/>\n";
  }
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

std::string documentPathFor(const VersionRecord& record, const std::string& channel, const std::string& serverlistOut) {
  std::error_code ec;
  const bool folder = fs::is_directory(serverlistOut, ec) || (!serverlistOut.empty() && serverlistOut.back() == '/');
  if (folder) return (fs::path(serverlistOut) / formats::serverListName(record.bundle, record.appversion, channel)).string();
  return channel.empty() ? serverlistOut : "";
}

}  // namespace launcher::mirror
