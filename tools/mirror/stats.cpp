#include "stats.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string_view>
#include <unordered_map>

#include "launcher/formats/signed_envelope.h"

namespace launcher::mirror {

namespace {

uint64_t mix(uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

uint64_t hashText(std::string_view s) { return mix(std::hash<std::string_view>{}(s)); }

// Open addressing from 64-bit keys to 32-bit values: some 17 bytes a key where a node-based map
// takes near 60, which is what keeps a million devices well inside the memory a laptop gives.
class FlatMap {
 public:
  FlatMap() { resize(1024); }
  // The value slot of `key`, inserting `value` when it is new; `inserted` says which.
  uint32_t& at(uint64_t key, uint32_t value, bool* inserted) {
    if (key == 0) key = 1;  // 0 marks an empty slot
    if ((size_ + 1) * 10 > keys_.size() * 7) resize(keys_.size() * 2);
    size_t i = key & mask_;
    while (keys_[i] != 0 && keys_[i] != key) i = (i + 1) & mask_;
    *inserted = keys_[i] == 0;
    if (*inserted) {
      keys_[i] = key;
      values_[i] = value;
      ++size_;
    }
    return values_[i];
  }
  const uint32_t* find(uint64_t key) const {
    if (key == 0) key = 1;
    for (size_t i = key & mask_; keys_[i] != 0; i = (i + 1) & mask_)
      if (keys_[i] == key) return &values_[i];
    return nullptr;
  }
  size_t size() const { return size_; }

 private:
  void resize(size_t slots) {
    std::vector<uint64_t> oldKeys(slots, 0);
    std::vector<uint32_t> oldValues(slots, 0);
    oldKeys.swap(keys_);
    oldValues.swap(values_);
    mask_ = slots - 1;
    size_ = 0;
    for (size_t i = 0; i < oldKeys.size(); ++i) {
      if (oldKeys[i] == 0) continue;
      bool inserted = false;
      at(oldKeys[i], oldValues[i], &inserted);
    }
  }
  std::vector<uint64_t> keys_;
  std::vector<uint32_t> values_;
  size_t size_ = 0;
  size_t mask_ = 0;
};

// The members of one report line that the counts use; views into the line or into `scratch`.
struct Line {
  enum Field { Device, Idfa, Mac, Event, Channel, Handover, Rollout, RolloutVersion, RollbackFrom, Reason, ResVersion,
               kTextFields };
  std::string_view text[kTextFields];
  bool has[kTextFields] = {};
  double receivedAt = 0, share = -1, updateBytes = 0, failedStarts = -1;
  bool timed = false;
  std::string scratch[kTextFields];
};

int textField(std::string_view key) {
  static const std::pair<std::string_view, int> kNames[] = {
      {"openudid", Line::Device}, {"idfa", Line::Idfa},       {"mac", Line::Mac},
      {"event", Line::Event},     {"channel", Line::Channel}, {"handover", Line::Handover},
      {"rollout", Line::Rollout}, {"rolloutVersion", Line::RolloutVersion},
      {"rollbackfrom", Line::RollbackFrom}, {"reason", Line::Reason}, {"resVersion", Line::ResVersion}};
  for (const auto& [name, field] : kNames)
    if (name == key) return field;
  return -1;
}

void appendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

// A flat JSON object scanner: the members above, everything else (nested values too) skipped.
// Fast because a report line is small and flat; a line that is not one JSON object is refused.
class Scanner {
 public:
  Scanner(const char* p, const char* end) : p_(p), end_(end) {}

  bool object(Line& line, std::string* why) {
    space();
    if (!eat('{')) return fail(why, "not a JSON object");
    space();
    if (eat('}')) return rest(why);
    for (;;) {
      space();
      std::string_view key;
      std::string keyScratch;
      if (!string(&key, &keyScratch)) return fail(why, "bad member name");
      space();
      if (!eat(':')) return fail(why, "missing ':'");
      space();
      if (!value(key, line)) return fail(why, "bad value of \"" + std::string(key) + "\"");
      space();
      if (eat(',')) continue;
      if (eat('}')) return rest(why);
      return fail(why, "missing ',' or '}'");
    }
  }

 private:
  bool rest(std::string* why) {
    space();
    return p_ == end_ || fail(why, "text after the object");
  }
  static bool fail(std::string* why, std::string text) {
    *why = std::move(text);
    return false;
  }
  void space() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\r' || *p_ == '\n')) ++p_;
  }
  bool eat(char c) {
    if (p_ < end_ && *p_ == c) {
      ++p_;
      return true;
    }
    return false;
  }
  static int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }
  // A string; `out` views the raw text, or `scratch` when it held escapes.
  bool string(std::string_view* out, std::string* scratch) {
    if (!eat('"')) return false;
    const char* start = p_;
    while (p_ < end_ && *p_ != '"' && *p_ != '\\') {
      if (static_cast<unsigned char>(*p_) < 0x20) return false;
      ++p_;
    }
    if (p_ >= end_) return false;
    if (*p_ == '"') {
      *out = std::string_view(start, static_cast<size_t>(p_ - start));
      ++p_;
      return true;
    }
    scratch->assign(start, static_cast<size_t>(p_ - start));
    while (p_ < end_ && *p_ != '"') {
      const char c = *p_++;
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c != '\\') {
        *scratch += c;
        continue;
      }
      if (p_ >= end_) return false;
      const char e = *p_++;
      switch (e) {
        case '"': case '\\': case '/': *scratch += e; break;
        case 'b': *scratch += '\b'; break;
        case 'f': *scratch += '\f'; break;
        case 'n': *scratch += '\n'; break;
        case 'r': *scratch += '\r'; break;
        case 't': *scratch += '\t'; break;
        case 'u': {
          if (end_ - p_ < 4) return false;
          uint32_t cp = 0;
          for (int i = 0; i < 4; ++i) {
            const int h = hexValue(*p_++);
            if (h < 0) return false;
            cp = cp * 16 + static_cast<uint32_t>(h);
          }
          appendUtf8(*scratch, cp);
          break;
        }
        default: return false;
      }
    }
    if (!eat('"')) return false;
    *out = *scratch;
    return true;
  }
  bool number(double* out) {
    const char* start = p_;
    if (p_ < end_ && *p_ == '-') ++p_;
    while (p_ < end_ && (std::isdigit(static_cast<unsigned char>(*p_)) || *p_ == '.' || *p_ == 'e' || *p_ == 'E' ||
                         *p_ == '+' || *p_ == '-'))
      ++p_;
    const auto [ptr, ec] = std::from_chars(start, p_, *out);
    return ec == std::errc() && ptr == p_ && p_ > start;
  }
  bool literal(std::string_view word) {
    if (static_cast<size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
    p_ += word.size();
    return true;
  }
  // A nested array or object, skipped whole.
  bool skipNested() {
    int depth = 0;
    std::string_view ignored;
    std::string scratch;
    while (p_ < end_) {
      const char c = *p_;
      if (c == '"') {
        if (!string(&ignored, &scratch)) return false;
        continue;
      }
      ++p_;
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (--depth == 0) return true;
      }
    }
    return false;
  }
  bool value(std::string_view key, Line& line) {
    if (p_ >= end_) return false;
    const char c = *p_;
    if (c == '"') {
      const int field = textField(key);
      std::string_view text;
      std::string local;
      if (!string(&text, field >= 0 ? &line.scratch[field] : &local)) return false;
      if (field >= 0) {
        line.text[field] = text;
        line.has[field] = true;
      }
      return true;
    }
    if (c == '{' || c == '[') return skipNested();
    if (c == 't') return literal("true");
    if (c == 'f') return literal("false");
    if (c == 'n') return literal("null");
    double v = 0;
    if (!number(&v)) return false;
    if (key == "receivedAt") {
      line.receivedAt = v;
      line.timed = true;
    } else if (key == "rolloutShare") {
      line.share = v;
    } else if (key == "updateBytes") {
      line.updateBytes = v;
    } else if (key == "failedstarts") {
      line.failedStarts = v;
    }
    return true;
  }

  const char* p_;
  const char* end_;
};

// The resource version of a version key ("1.0.5_1.0.0.2" -> "1.0.0.2"); a bare version as it is.
std::string_view resourceVersionOf(std::string_view key) {
  const size_t underscore = key.rfind('_');
  return underscore == std::string_view::npos ? key : key.substr(underscore + 1);
}

enum Kind : uint64_t { kTook = 1, kRolledBack = 2, kRollout = 3 };

uint64_t pairKey(uint64_t device, uint32_t version, Kind kind) {
  return mix(device ^ (static_cast<uint64_t>(version) << 8 | kind) * 0xff51afd7ed558ccdULL);
}

bool versionLess(const std::string& a, const std::string& b) {
  const std::optional<int> c = formats::compareVersions(a, b);
  return c ? *c < 0 : a < b;
}

std::string percent(double fraction) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f%%", fraction * 100);
  return buf;
}

std::string utcTime(int64_t t, bool withDate) {
  const std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, withDate ? "%Y-%m-%d %H:%M" : "%H:%M", &tm);
  return buf;
}

// A bucket width that gives at most `most` buckets over the range.
int64_t bucketWidth(int64_t first, int64_t last, int64_t most) {
  static const int64_t kWidths[] = {60, 300, 600, 900, 1800, 3600, 3 * 3600, 6 * 3600, 12 * 3600, 86400, 7 * 86400};
  for (int64_t w : kWidths)
    if ((last - first) / w + 1 <= most) return w;
  return 30 * 86400;
}

// Cumulative counts at the end of each bucket from `first`.
std::vector<uint64_t> cumulative(const std::map<int64_t, uint64_t>& at, int64_t first, int64_t width, size_t buckets) {
  std::vector<uint64_t> out(buckets, 0);
  for (const auto& [t, n] : at) {
    const int64_t b = std::clamp<int64_t>((t - first) / width, 0, static_cast<int64_t>(buckets) - 1);
    out[static_cast<size_t>(b)] += n;
  }
  for (size_t i = 1; i < out.size(); ++i) out[i] += out[i - 1];
  return out;
}

}  // namespace

struct StatsReader::Impl {
  FleetStats stats;
  FlatMap devices;       // device -> 1 + the version index of its last decision (0: none)
  FlatMap pairs;         // (device, version, kind) -> for a rollout, its latest outcome
  std::unordered_map<std::string, uint32_t> versionIndex;  // channel "\n" version
  std::vector<VersionStats> versions;
  std::string keyBuffer;
  Line line;

  uint32_t version(std::string_view channel, std::string_view name) {
    keyBuffer.assign(channel);
    keyBuffer += '\n';
    keyBuffer.append(name);
    auto it = versionIndex.find(keyBuffer);
    if (it != versionIndex.end()) return it->second;
    const uint32_t index = static_cast<uint32_t>(versions.size());
    versionIndex.emplace(keyBuffer, index);
    VersionStats v;
    v.channel = std::string(channel);
    v.version = std::string(name);
    versions.push_back(std::move(v));
    return index;
  }

  void took(uint64_t device, uint32_t v, const Line& l) {
    bool inserted = false;
    pairs.at(pairKey(device, v, kTook), 0, &inserted);
    if (!inserted) return;
    ++versions[v].devices;
    if (l.timed) ++versions[v].adoptedAt[static_cast<int64_t>(l.receivedAt)];
  }

  void count(const std::string& name, uint64_t lineNo, const char* data, size_t size) {
    ++stats.lines;
    for (auto& h : line.has) h = false;
    line.timed = false;
    line.share = -1;
    line.updateBytes = 0;
    line.failedStarts = -1;
    std::string why;
    Scanner scanner(data, data + size);
    if (!scanner.object(line, &why)) return refuse(name, lineNo, why);
    const int idField = line.has[Line::Device] ? Line::Device : line.has[Line::Idfa] ? Line::Idfa : Line::Mac;
    if (!line.has[idField] || line.text[idField].empty()) return refuse(name, lineNo, "no device id (openudid, idfa or mac)");
    if (line.timed) {
      const int64_t t = static_cast<int64_t>(line.receivedAt);
      if (stats.firstTime == 0 || t < stats.firstTime) stats.firstTime = t;
      stats.lastTime = std::max(stats.lastTime, t);
    } else {
      ++stats.untimedLines;
    }
    const uint64_t device = hashText(line.text[idField]);
    bool newDevice = false;
    devices.at(device, 0, &newDevice);
    const std::string_view channel = line.has[Line::Channel] ? line.text[Line::Channel] : std::string_view();
    const std::string_view event = line.text[Line::Event];
    if (event == "decision" && line.has[Line::Handover]) {
      const uint32_t v = version(channel, resourceVersionOf(line.text[Line::Handover]));
      devices.at(device, 0, &newDevice) = v + 1;
      took(device, v, line);
      VersionStats& vs = versions[v];
      if (line.updateBytes > 0) {
        ++vs.updates;
        vs.updateBytes += line.updateBytes;
        vs.maxUpdateBytes = std::max(vs.maxUpdateBytes, line.updateBytes);
      }
      if (line.has[Line::Rollout] && line.has[Line::RolloutVersion]) rollout(device, channel, line);
    } else if (event == "rollback" && line.has[Line::RollbackFrom]) {
      const uint32_t v = version(channel, resourceVersionOf(line.text[Line::RollbackFrom]));
      took(device, v, line);
      bool inserted = false;
      pairs.at(pairKey(device, v, kRolledBack), 0, &inserted);
      if (!inserted) return;
      VersionStats& vs = versions[v];
      ++vs.rollbacks;
      ++vs.rollbackReasons[line.has[Line::Reason] ? std::string(line.text[Line::Reason]) : "(none)"];
      ++vs.failedStartsBefore[line.failedStarts < 0 ? -1 : static_cast<int64_t>(line.failedStarts)];
      if (line.timed) ++vs.rolledBackAt[static_cast<int64_t>(line.receivedAt)];
    } else if (event == "downloadfailed") {
      const uint32_t lastVersion = *devices.find(device);
      const uint32_t v = lastVersion > 0 ? lastVersion - 1
                                         : version(channel, resourceVersionOf(line.text[Line::ResVersion]));
      ++versions[v].failedDownloads[line.has[Line::Reason] ? std::string(line.text[Line::Reason]) : "(none)"];
    }
  }

  void rollout(uint64_t device, std::string_view channel, const Line& l) {
    const std::string_view outcome = l.text[Line::Rollout];
    const uint32_t code = outcome == "in" ? 1 : outcome == "out" ? 2 : outcome == "kept" ? 3 : 0;
    if (code == 0) return;
    const uint32_t v = version(channel, l.text[Line::RolloutVersion]);
    VersionStats& vs = versions[v];
    if (l.share >= 0) vs.share = l.share;
    bool inserted = false;
    uint32_t& latest = pairs.at(pairKey(device, v, kRollout), code, &inserted);
    uint64_t* counts[] = {nullptr, &vs.rolloutIn, &vs.rolloutOut, &vs.rolloutKept};
    if (!inserted) {
      if (latest == code) return;
      --*counts[latest];
      latest = code;
    }
    ++*counts[code];
  }

  void refuse(const std::string& name, uint64_t lineNo, const std::string& why) {
    if (stats.badLines++ == 0) stats.firstBadLine = name + ":" + std::to_string(lineNo) + ": " + why;
  }
};

StatsReader::StatsReader() : impl_(std::make_unique<Impl>()) {}
StatsReader::~StatsReader() = default;

void StatsReader::readLine(const char* data, size_t size, const std::string& name, uint64_t lineNo) {
  impl_->count(name, lineNo, data, size);
}

void StatsReader::read(std::istream& in, const std::string& name) {
  // Blocks of 1 MiB split at line ends: no allocation per line.
  std::vector<char> buffer(1 << 20);
  size_t held = 0;
  uint64_t lineNo = 0;
  for (;;) {
    if (held == buffer.size()) buffer.resize(buffer.size() * 2);  // a line longer than the buffer
    in.read(buffer.data() + held, static_cast<std::streamsize>(buffer.size() - held));
    const size_t got = static_cast<size_t>(in.gcount());
    const size_t end = held + got;
    size_t start = 0;
    for (size_t i = held; i < end; ++i) {
      if (buffer[i] != '\n') continue;
      ++lineNo;
      if (i > start) readLine(buffer.data() + start, i - start, name, lineNo);
      start = i + 1;
    }
    held = end - start;
    std::memmove(buffer.data(), buffer.data() + start, held);
    if (got == 0) break;
  }
  if (held > 0) readLine(buffer.data(), held, name, ++lineNo);  // a last line without its end
}

FleetStats StatsReader::finish() const {
  FleetStats out = impl_->stats;
  out.devices = impl_->devices.size();
  out.versions = impl_->versions;
  std::sort(out.versions.begin(), out.versions.end(), [](const VersionStats& a, const VersionStats& b) {
    if (a.channel != b.channel) return a.channel < b.channel;
    return versionLess(a.version, b.version);
  });
  return out;
}

const VersionStats* FleetStats::find(const std::string& channel, const std::string& version) const {
  for (const auto& v : versions)
    if (v.channel == channel && v.version == version) return &v;
  return nullptr;
}

bool readReportFiles(const std::vector<std::string>& files, FleetStats* stats, std::string* error) {
  StatsReader reader;
  for (const auto& file : files) {
    if (file == "-") {
      reader.read(std::cin, "(stdin)");
      continue;
    }
    std::ifstream in(file, std::ios::binary);
    if (!in) {
      *error = "cannot read " + file;
      return false;
    }
    reader.read(in, file);
    if (in.bad()) {
      *error = "cannot read " + file;
      return false;
    }
  }
  *stats = reader.finish();
  return true;
}

namespace {

std::string channelName(const std::string& c) { return c.empty() ? "(default)" : c; }

std::string countsOf(const std::map<std::string, uint64_t>& m) {
  std::string out;
  for (const auto& [k, n] : m) out += (out.empty() ? "" : ", ") + k + " " + std::to_string(n);
  return out;
}

std::string megabytes(double bytes) {
  char buf[32];
  if (bytes < 1e4) {
    std::snprintf(buf, sizeof buf, "%.0f bytes", bytes);
  } else if (bytes < 1e7) {
    std::snprintf(buf, sizeof buf, "%.1f kB", bytes / 1e3);
  } else {
    std::snprintf(buf, sizeof buf, "%.1f MB", bytes / 1e6);
  }
  return buf;
}

}  // namespace

void printStats(const FleetStats& s, std::ostream& out) {
  out << "reports: " << s.lines << " lines, " << s.devices << " devices";
  if (s.firstTime) out << ", " << utcTime(s.firstTime, true) << " to " << utcTime(s.lastTime, true) << " UTC";
  out << "\n";
  if (s.badLines) out << "  " << s.badLines << " lines not read; the first: " << s.firstBadLine << "\n";
  if (s.untimedLines) out << "  " << s.untimedLines << " lines without receivedAt (not in the adoption over time)\n";
  const int64_t width = s.firstTime ? bucketWidth(s.firstTime, s.lastTime, 12) : 0;
  const size_t buckets = s.firstTime ? static_cast<size_t>((s.lastTime - s.firstTime) / width + 1) : 0;
  const bool withDate = s.lastTime - s.firstTime > 86400;
  std::string channel = "\x01";
  for (const auto& v : s.versions) {
    if (v.channel != channel) {
      channel = v.channel;
      out << "channel " << channelName(channel) << "\n";
    }
    out << "  " << v.version << ": " << v.devices << " devices";
    if (v.updates)
      out << ", " << v.updates << " updates fetching " << megabytes(v.updateBytes / static_cast<double>(v.updates))
          << " on average (largest " << megabytes(v.maxUpdateBytes) << ", " << megabytes(v.updateBytes) << " in all)";
    out << "\n";
    const uint64_t decided = v.rolloutIn + v.rolloutOut + v.rolloutKept;
    if (decided) {
      out << "    rollout";
      if (v.share >= 0) out << " at " << percent(v.share);
      out << ": in " << v.rolloutIn << ", kept " << v.rolloutKept << ", out " << v.rolloutOut << " of " << decided
          << " devices deciding; " << percent(static_cast<double>(v.rolloutIn + v.rolloutKept) / static_cast<double>(decided))
          << " took it\n";
    }
    if (v.rollbacks) {
      out << "    rollbacks: " << v.rollbacks << " of " << v.devices << " devices (" << percent(v.rollbackRate())
          << "); reasons: " << countsOf(v.rollbackReasons) << "; failed starts before:";
      for (const auto& [starts, n] : v.failedStartsBefore)
        out << " " << (starts < 0 ? std::string("?") : std::to_string(starts)) << " x" << n;
      out << "\n";
    }
    if (!v.failedDownloads.empty()) out << "    failed downloads: " << countsOf(v.failedDownloads) << "\n";
    if (buckets > 1 && (!v.adoptedAt.empty() || !v.rolledBackAt.empty())) {
      const auto adopted = cumulative(v.adoptedAt, s.firstTime, width, buckets);
      const auto rolled = cumulative(v.rolledBackAt, s.firstTime, width, buckets);
      out << "    over time (devices / rollbacks, cumulative, UTC):";
      for (size_t b = 0; b < buckets; ++b)
        out << " " << utcTime(s.firstTime + static_cast<int64_t>(b) * width, withDate) << " " << adopted[b] << "/"
            << rolled[b];
      out << "\n";
    }
  }
}

void printStatsJson(const FleetStats& s, std::ostream& out) {
  nlohmann::ordered_json j;
  j["lines"] = s.lines;
  j["badLines"] = s.badLines;
  if (s.badLines) j["firstBadLine"] = s.firstBadLine;
  j["untimedLines"] = s.untimedLines;
  j["devices"] = s.devices;
  j["firstTime"] = s.firstTime ? nlohmann::ordered_json(s.firstTime) : nlohmann::ordered_json(nullptr);
  j["lastTime"] = s.firstTime ? nlohmann::ordered_json(s.lastTime) : nlohmann::ordered_json(nullptr);
  j["versions"] = nlohmann::ordered_json::array();
  const auto series = [](const std::map<int64_t, uint64_t>& at) {
    nlohmann::ordered_json a = nlohmann::ordered_json::array();
    uint64_t total = 0;
    for (const auto& [t, n] : at) a.push_back({t, total += n});
    return a;
  };
  for (const auto& v : s.versions) {
    nlohmann::ordered_json e;
    e["channel"] = v.channel;
    e["version"] = v.version;
    e["devices"] = v.devices;
    if (v.rolloutIn + v.rolloutOut + v.rolloutKept > 0 || v.share >= 0) {
      e["rollout"] = {{"share", v.share >= 0 ? nlohmann::ordered_json(v.share) : nlohmann::ordered_json(nullptr)},
                      {"in", v.rolloutIn},
                      {"out", v.rolloutOut},
                      {"kept", v.rolloutKept}};
    }
    e["rollbacks"] = v.rollbacks;
    e["rollbackRate"] = v.rollbackRate();
    e["rollbackReasons"] = v.rollbackReasons;
    nlohmann::ordered_json starts = nlohmann::ordered_json::object();
    for (const auto& [n, devices] : v.failedStartsBefore) starts[n < 0 ? "unknown" : std::to_string(n)] = devices;
    e["failedStartsBefore"] = starts;
    e["failedDownloads"] = v.failedDownloads;
    e["updates"] = {{"count", v.updates}, {"bytes", v.updateBytes}, {"maxBytes", v.maxUpdateBytes}};
    // [Unix second, devices so far] at each second something changed.
    e["adoption"] = series(v.adoptedAt);
    e["rollbacksOverTime"] = series(v.rolledBackAt);
    j["versions"].push_back(std::move(e));
  }
  out << j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
}

namespace {

std::string xmlText(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// A round axis maximum and step for counts up to `most`.
std::pair<double, double> axis(uint64_t most) {
  double step = 1;
  while (static_cast<double>(most) / step > 5) {
    if (static_cast<double>(most) / (step * 2) <= 5) {
      step *= 2;
    } else if (static_cast<double>(most) / (step * 5) <= 5) {
      step *= 5;
    } else {
      step *= 10;
    }
  }
  return {std::max(step, std::ceil(static_cast<double>(most) / step) * step), step};
}

}  // namespace

std::string statsSvg(const FleetStats& s) {
  static const char* kColours[] = {"#1f77b4", "#ff7f0e", "#2ca02c", "#9467bd", "#8c564b", "#17becf", "#e377c2", "#7f7f7f"};
  constexpr double kW = 960, kLeft = 70, kRight = 300, kTop1 = 84, kH1 = 250, kTop2 = 384, kH2 = 156;
  const double plotW = kW - kLeft - kRight;
  const int64_t first = s.firstTime, last = std::max(s.lastTime, s.firstTime + 60);
  const auto x = [&](int64_t t) { return kLeft + plotW * static_cast<double>(t - first) / static_cast<double>(last - first); };
  uint64_t mostDevices = 1, mostRollbacks = 1;
  for (const auto& v : s.versions) {
    mostDevices = std::max(mostDevices, v.devices);
    mostRollbacks = std::max(mostRollbacks, v.rollbacks);
  }
  const auto [topMax, topStep] = axis(mostDevices);
  const auto [bottomMax, bottomStep] = axis(mostRollbacks);
  std::ostringstream o;
  o << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << kW << "\" height=\"600\" viewBox=\"0 0 " << kW
    << " 600\" font-family=\"sans-serif\" font-size=\"12\">\n"
    << "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n"
    << "<text x=\"" << kLeft << "\" y=\"28\" font-size=\"18\" font-weight=\"bold\">Adoption and device rollbacks per "
       "version</text>\n"
    << "<text x=\"" << kLeft << "\" y=\"46\" fill=\"#555\">" << s.devices << " devices, " << s.lines << " reports";
  if (first) o << ", " << utcTime(first, true) << " to " << utcTime(s.lastTime, true) << " UTC";
  o << "</text>\n";
  const auto panel = [&](double top, double height, double max, double step, const char* title) {
    o << "<text x=\"" << kLeft << "\" y=\"" << top - 6 << "\" font-weight=\"bold\">" << title << "</text>\n";
    for (double v = 0; v <= max + 1e-9; v += step) {
      const double y = top + height - height * v / max;
      o << "<line x1=\"" << kLeft << "\" x2=\"" << kLeft + plotW << "\" y1=\"" << y << "\" y2=\"" << y
        << "\" stroke=\"#ddd\"/>\n<text x=\"" << kLeft - 6 << "\" y=\"" << y + 4 << "\" text-anchor=\"end\">" << v
        << "</text>\n";
    }
    o << "<rect x=\"" << kLeft << "\" y=\"" << top << "\" width=\"" << plotW << "\" height=\"" << height
      << "\" fill=\"none\" stroke=\"#888\"/>\n";
  };
  panel(kTop1, kH1, topMax, topStep, "Devices on each version (cumulative)");
  panel(kTop2, kH2, bottomMax, bottomStep, "Device rollbacks of each version (cumulative)");
  // Time ticks under both panels.
  const int64_t width = bucketWidth(first, last, 8);
  const bool withDate = last - first > 86400;
  for (int64_t t = first - first % width + width; first && t <= last; t += width) {
    for (double top : {kTop1 + kH1, kTop2 + kH2})
      o << "<line x1=\"" << x(t) << "\" x2=\"" << x(t) << "\" y1=\"" << top << "\" y2=\"" << top + 4
        << "\" stroke=\"#888\"/>\n";
    o << "<text x=\"" << x(t) << "\" y=\"" << kTop2 + kH2 + 18 << "\" text-anchor=\"middle\">" << utcTime(t, withDate)
      << "</text>\n";
  }
  o << "<text x=\"" << kLeft + plotW / 2 << "\" y=\"" << kTop2 + kH2 + 38 << "\" text-anchor=\"middle\" fill=\"#555\">"
    << "time (UTC)</text>\n";
  const auto steps = [&](const std::map<int64_t, uint64_t>& at, double top, double height, double max) {
    std::ostringstream p;
    uint64_t total = 0;
    double lastY = top + height;
    p << kLeft << "," << lastY;
    for (const auto& [t, n] : at) {
      total += n;
      const double y = top + height - height * static_cast<double>(total) / max;
      p << " " << x(t) << "," << lastY << " " << x(t) << "," << y;
      lastY = y;
    }
    p << " " << x(last) << "," << lastY;
    return p.str();
  };
  double legendY = kTop1 + 10;
  for (size_t i = 0; i < s.versions.size(); ++i) {
    const VersionStats& v = s.versions[i];
    const char* colour = kColours[i % (sizeof kColours / sizeof *kColours)];
    if (!v.adoptedAt.empty())
      o << "<polyline fill=\"none\" stroke=\"" << colour << "\" stroke-width=\"2.5\" points=\""
        << steps(v.adoptedAt, kTop1, kH1, topMax) << "\"/>\n";
    if (!v.rolledBackAt.empty())
      o << "<polyline fill=\"none\" stroke=\"" << colour << "\" stroke-width=\"2.5\" points=\""
        << steps(v.rolledBackAt, kTop2, kH2, bottomMax) << "\"/>\n";
    // The legend names each version with its figures, the share of rollbacks in red when any.
    const double lx = kLeft + plotW + 20;
    o << "<rect x=\"" << lx << "\" y=\"" << legendY - 10 << "\" width=\"14\" height=\"14\" fill=\"" << colour
      << "\"/>\n<text x=\"" << lx + 20 << "\" y=\"" << legendY + 2 << "\" font-weight=\"bold\">"
      << xmlText(v.version + (v.channel.empty() ? "" : " (" + v.channel + ")")) << "</text>\n";
    o << "<text x=\"" << lx + 20 << "\" y=\"" << legendY + 18 << "\">" << v.devices << " devices";
    if (v.rolloutIn + v.rolloutOut + v.rolloutKept > 0 && v.share >= 0) o << ", rollout " << percent(v.share);
    o << "</text>\n";
    o << "<text x=\"" << lx + 20 << "\" y=\"" << legendY + 34 << "\" fill=\"" << (v.rollbacks ? "#c00" : "#555")
      << "\">" << v.rollbacks << " rolled back (" << percent(v.rollbackRate()) << ")</text>\n";
    legendY += 54;
  }
  if (!first)
    o << "<text x=\"" << kLeft + 10 << "\" y=\"" << kTop1 + 30 << "\" fill=\"#c00\">No receivedAt in the reports: "
         "nothing to draw over time</text>\n";
  o << "</svg>\n";
  return o.str();
}

std::string RolloutWatch::figures() const {
  std::ostringstream o;
  o << "version " << version << " on channel " << channelName(channel) << ": " << devices << " devices took it, "
    << rollbacks << " rolled back (" << percent(rate) << "), limit " << percent(limit) << ", at least " << minDevices
    << " devices before deciding";
  return o.str();
}

RolloutWatch watchRollout(const FleetStats& stats, const std::string& channel, const std::string& version, double limit,
                          uint64_t minDevices) {
  RolloutWatch w;
  w.channel = channel;
  w.version = version;
  w.limit = limit;
  w.minDevices = minDevices;
  if (const VersionStats* v = stats.find(channel, version)) {
    w.devices = v->devices;
    w.rollbacks = v->rollbacks;
    w.rate = v->rollbackRate();
  }
  return w;
}

}  // namespace launcher::mirror
