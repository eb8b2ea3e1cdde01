#pragma once
// The release report of `mirror publish`: what changed against the previous published version
// and what a device on each of the last few versions will download, computed from the manifests
// with the launcher's own comparison. A value built by one function, so a column is one field.

#include <cstddef>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace launcher::mirror {

struct ReleaseReport {
  std::string version;
  std::string against;  // the previous published version of the track; "" for a first release
  std::vector<std::string> added, changed, removed;  // main manifest paths, sorted
  size_t files = 0;           // entries of the main manifest (and the second pack's)
  long long totalBytes = 0;   // as served
  struct Download {
    std::string from;         // the version a device holds; "" for a device with nothing downloaded
    size_t files = 0;
    long long bytes = 0;      // the sum of the differing entries' sizes, as the launcher counts
  };
  std::vector<Download> downloads;  // newest version first, the empty device last
  bool dryRun = false;
};

// How many earlier versions the report shows downloads from.
inline constexpr size_t kReportedVersions = 5;

struct ReportInput {
  std::string version;
  std::string mainManifest;    // manifest text of the new version
  std::string secondManifest;  // "" without a second pack
  // Earlier versions of the track with their main manifest text, newest first.
  std::vector<std::pair<std::string, std::string>> previous;
};
ReleaseReport buildReleaseReport(const ReportInput& input);

void printReport(const ReleaseReport& report, std::ostream& out);
void printReportJson(const ReleaseReport& report, std::ostream& out);

}  // namespace launcher::mirror
