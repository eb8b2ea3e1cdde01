#pragma once
// `mirror stats`: what the devices report, counted per channel and version, in one pass over
// report lines, so a studio sees within the hour how many took a release, how many rolled it
// back on the device and why. The rollout watch of `promote` and `halt` decides on the same
// figures.
//
// The input is report lines: one JSON object per line, as `mirror serve --reports` writes them
// (any collector can export the same; docs/mirror.md "Report lines"). A line is read for:
//   "openudid" (else "idfa", else "mac")  the device;
//   "event"          "decision", "rollback" or "downloadfailed" (every other event only counts
//                    its device);
//   "channel"        the device's channel ("" or absent: the default one);
//   "receivedAt"     Unix seconds the collector got it (`mirror serve --received-at`); lines
//                    without it count in the totals, not in the adoption over time;
//   decision:        "handover" (app version "_" resource version the launch hands over),
//                    "rollout" (in, out, kept), "rolloutVersion", "rolloutShare", "updateBytes";
//   rollback:        "rollbackfrom" (the version key rolled back), "reason", "failedstarts";
//   downloadfailed:  "reason" (counted for the version the device's last decision named).
// Devices are told apart by a 64-bit hash of their id: two of a million devices share one with
// a chance of about 3 in 100 million.

#include <cstdint>
#include <istream>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace launcher::mirror {

struct VersionStats {
  std::string channel;  // "" for the default channel
  std::string version;  // resource version
  uint64_t devices = 0;  // distinct devices that took it (a decision handing it over, or a rollback of it)
  // A rollout of this version: distinct devices by their latest decision for it.
  uint64_t rolloutIn = 0, rolloutOut = 0, rolloutKept = 0;
  double share = -1;  // the share the latest decision named; -1 without a rollout
  uint64_t rollbacks = 0;  // distinct devices that rolled it back
  std::map<std::string, uint64_t> rollbackReasons;
  std::map<int64_t, uint64_t> failedStartsBefore;  // failed starts before a rollback -> devices
  std::map<std::string, uint64_t> failedDownloads;  // by traced reason
  uint64_t updates = 0;      // decisions whose update fetched bytes
  double updateBytes = 0;    // their sum
  double maxUpdateBytes = 0;
  // Unix second -> devices that first took it (adoption) or rolled it back then.
  std::map<int64_t, uint64_t> adoptedAt, rolledBackAt;

  double rollbackRate() const { return devices ? static_cast<double>(rollbacks) / static_cast<double>(devices) : 0; }
};

struct FleetStats {
  uint64_t lines = 0;
  uint64_t badLines = 0;
  std::string firstBadLine;  // "FILE:LINE: why"
  uint64_t devices = 0;      // distinct devices in all the lines
  uint64_t untimedLines = 0;  // lines without "receivedAt"
  int64_t firstTime = 0, lastTime = 0;  // range of "receivedAt"; 0 when none
  std::vector<VersionStats> versions;   // by channel, then version (ascending)

  const VersionStats* find(const std::string& channel, const std::string& version) const;
};

// Reads report lines one at a time; memory grows with devices and versions, not with lines.
class StatsReader {
 public:
  StatsReader();
  ~StatsReader();
  // `name` labels the first line that cannot be read.
  void read(std::istream& in, const std::string& name);
  void readLine(const char* data, size_t size, const std::string& name, uint64_t lineNo);
  FleetStats finish() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Reads every file; false (and `error`) for one that cannot be opened ("-" is standard input).
bool readReportFiles(const std::vector<std::string>& files, FleetStats* stats, std::string* error);

void printStats(const FleetStats& stats, std::ostream& out);
void printStatsJson(const FleetStats& stats, std::ostream& out);
// Adoption (devices on each version, cumulative) above rollbacks (cumulative) over time, one
// colour per version, as a standalone SVG.
std::string statsSvg(const FleetStats& stats);

// The rollout watch: the figures `promote --max-rollback-rate` and `halt --if-rollbacks-above`
// decide on.
struct RolloutWatch {
  std::string channel, version;
  uint64_t devices = 0, rollbacks = 0;
  double rate = 0;
  double limit = 0;
  uint64_t minDevices = 0;
  bool enoughDevices() const { return devices >= minDevices; }
  // "devices 20, rollbacks 19 (95.0%), limit 20.0%, at least 10 devices"
  std::string figures() const;
};
RolloutWatch watchRollout(const FleetStats& stats, const std::string& channel, const std::string& version,
                          double limit, uint64_t minDevices);

// Devices a rollout watch needs before it widens or halts anything.
inline constexpr uint64_t kDefaultMinDevices = 10;

}  // namespace launcher::mirror
