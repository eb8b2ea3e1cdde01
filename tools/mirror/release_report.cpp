/*
 * Compares a new version's manifest with those of earlier versions and prints the result as text
 * or JSON. buildReleaseReport takes the added, changed and removed paths from the newest earlier
 * version alone, while several earlier versions each give a download row. The second manifest
 * counts toward the file and byte totals but not toward the path lists or downloads. Both printers
 * only read the finished report and treat an empty against as a first release; dryRun is left for
 * the caller to set.
 */
#include "release_report.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "launcher/formats/manifest_map.h"

namespace launcher::mirror {

namespace {

// Adds up in double and converts once at the end, so a fraction is cut from the sum and not from
// each entry.
long long bytesOf(const formats::Md5Map& manifest) {
  double total = 0;
  for (const auto& [path, value] : manifest) total += formats::entrySize(value);
  return static_cast<long long>(total);
}

}  // namespace

ReleaseReport buildReleaseReport(const ReportInput& input) {
  ReleaseReport report;
  report.version = input.version;
  const formats::Md5Map current = formats::parseManifest(input.mainManifest);
  const formats::Md5Map second = formats::parseManifest(input.secondManifest);
  report.files = current.size() + second.size();
  report.totalBytes = bytesOf(current) + bytesOf(second);

  const formats::Md5View remote = formats::parseManifestView(input.mainManifest);
  const auto downloadFrom = [&remote](const std::string& from, const formats::Md5Map& local) {
    const formats::Difference diff = formats::differingEntries(remote, local);
    return ReleaseReport::Download{from, diff.entries.size(), static_cast<long long>(diff.totalSize)};
  };
  // previous is newest first, so index 0 is the version compared path by path and the rest only
  // add a download row. With eight earlier versions the report has five rows plus the empty
  // device.
  for (size_t i = 0; i < input.previous.size() && i < kReportedVersions; ++i) {
    const auto& [version, text] = input.previous[i];
    const formats::Md5Map before = formats::parseManifest(text);
    if (i == 0) {
      report.against = version;
      for (const auto& [path, value] : current) {
        auto it = before.find(path);
        if (it == before.end()) {
          report.added.push_back(path);
        } else if (it->second != value) {
          // The whole manifest value is compared, so any difference in it counts as a change.
          report.changed.push_back(path);
        }
      }
      for (const auto& [path, value] : before)
        if (!current.count(path)) report.removed.push_back(path);
    }
    report.downloads.push_back(downloadFrom(version, before));
  }
  if (input.previous.empty())
    for (const auto& [path, value] : current) report.added.push_back(path);
  // Against an empty manifest every entry differs, which gives the full download; the empty name
  // marks this row for the printers.
  report.downloads.push_back(downloadFrom("", {}));
  for (auto* list : {&report.added, &report.changed, &report.removed}) std::sort(list->begin(), list->end());
  return report;
}

void printReport(const ReleaseReport& r, std::ostream& out) {
  out << "release " << r.version << (r.dryRun ? " (dry run: nothing written)" : "") << "\n";
  out << "  " << r.files << " files, " << r.totalBytes << " bytes as served\n";
  if (r.against.empty()) {
    out << "  first release of this track: " << r.added.size() << " files\n";
  } else {
    out << "  against " << r.against << ": " << r.added.size() << " added, " << r.changed.size() << " changed, "
        << r.removed.size() << " removed\n";
    const auto list = [&out](const char* mark, const std::vector<std::string>& paths) {
      for (const auto& p : paths) out << "    " << mark << " " << p << "\n";
    };
    list("+", r.added);
    list("~", r.changed);
    list("-", r.removed);
  }
  out << "  a device on            downloads\n";
  for (const auto& d : r.downloads) {
    std::string from = d.from.empty() ? "(nothing downloaded)" : d.from;
    // Pads to 22 columns and never cuts: 1.2.3 gets 17 spaces, while a longer name keeps its
    // length and pushes its own row right.
    from.resize(std::max<size_t>(from.size(), 22), ' ');
    out << "  " << from << " " << d.bytes << " bytes in " << d.files << " files\n";
  }
}

void printReportJson(const ReleaseReport& r, std::ostream& out) {
  nlohmann::json j;
  j["version"] = r.version;
  j["dryRun"] = r.dryRun;
  j["files"] = r.files;
  j["totalBytes"] = r.totalBytes;
  // A first release is null in JSON, not an empty string, and so is the device with nothing
  // downloaded below.
  j["against"] = r.against.empty() ? nlohmann::json(nullptr) : nlohmann::json(r.against);
  j["added"] = r.added;
  j["changed"] = r.changed;
  j["removed"] = r.removed;
  j["downloads"] = nlohmann::json::array();
  for (const auto& d : r.downloads) {
    j["downloads"].push_back({{"from", d.from.empty() ? nlohmann::json(nullptr) : nlohmann::json(d.from)},
                              {"files", d.files},
                              {"bytes", d.bytes}});
  }
  // Paths need not be valid UTF-8; with the replace handler bad bytes become U+FFFD, where the
  // default handler would throw.
  out << j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
}

}  // namespace launcher::mirror
