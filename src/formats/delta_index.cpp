/*
 * Writes and reads the delta index, one offer per line behind a fixed header. Both directions pass
 * each offer through canWrite, so the reader accepts no offer that the writer would refuse. One
 * bad offer voids the whole text: the writer returns an empty string and the reader nullopt.
 */
#include "launcher/formats/delta_index.h"

#include <set>
#include <utility>

#include "launcher/formats/decimal.h"
#include "launcher/formats/hex.h"
#include "launcher/formats/manifest_format.h"

namespace launcher::formats {

namespace {

// At most 15 digits: far above any file.
std::optional<uint64_t> countOf(std::string_view text) { return plainDecimal(text, 15); }

constexpr std::string_view kPixelsKind = "pixels";

// The size limit is the largest number of 15 digits, the most that countOf reads back.
bool canWrite(const DeltaOffer& o) {
  return !o.path.empty() && canCarryPath(o.path) && isLowerHexText(o.baseMd5, 32) && isLowerHexText(o.resultMd5, 32) &&
         isLowerHexText(o.deltaSha256, 64) && o.deltaSize <= 999999999999999 && o.resultSize <= 999999999999999;
}

std::optional<DeltaOffer> parseLine(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t start = 0;
  // Empty fields are kept, so "a@@b" gives three and a stray "@" shows up in the count.
  for (;;) {
    const size_t at = line.find('@', start);
    fields.push_back(line.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  // A seventh field must be exactly "pixels"; a byte delta has six and names no kind.
  if (fields.size() != 6 && !(fields.size() == 7 && fields[6] == kPixelsKind)) return std::nullopt;
  DeltaOffer o;
  o.path = std::string(fields[0]);
  o.baseMd5 = std::string(fields[1]);
  o.resultMd5 = std::string(fields[2]);
  const auto delta = countOf(fields[3]);
  const auto result = countOf(fields[4]);
  if (!delta || !result) return std::nullopt;
  o.deltaSize = *delta;
  o.resultSize = *result;
  o.deltaSha256 = std::string(fields[5]);
  if (fields.size() == 7) o.kind = DeltaKind::Pixels;
  // Path and digests were copied unchecked above; their form is tested here.
  if (!canWrite(o)) return std::nullopt;
  return o;
}

}  // namespace

std::string deltaIndexText(const std::vector<DeltaOffer>& offers) {
  std::string out(kDeltaIndexMagic);
  out += '\n';
  for (const auto& o : offers) {
    if (!canWrite(o)) return "";
    out += o.path + "@" + o.baseMd5 + "@" + o.resultMd5 + "@" + std::to_string(o.deltaSize) + "@" +
           std::to_string(o.resultSize) + "@" + o.deltaSha256;
    if (o.kind == DeltaKind::Pixels) out += "@" + std::string(kPixelsKind);
    out += "\n";
  }
  return out;
}

std::optional<std::vector<DeltaOffer>> parseDeltaIndex(std::string_view text) {
  if (text.size() > kMaxDeltaIndexBytes) return std::nullopt;
  if (text.substr(0, kDeltaIndexMagic.size()) != kDeltaIndexMagic) return std::nullopt;
  text.remove_prefix(kDeltaIndexMagic.size());
  // The line feed must follow at once, or a longer header such as "launcher-deltas-v10" would
  // pass. A header with no lines after it is a valid index of no offers.
  if (text.empty() || text.front() != '\n') return std::nullopt;
  text.remove_prefix(1);
  std::vector<DeltaOffer> offers;
  std::set<std::pair<std::string, std::string>> seen;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    // Every line ends with its line feed: a cut index is no index.
    if (end == std::string_view::npos) return std::nullopt;
    auto offer = parseLine(text.substr(0, end));
    // One path may be listed with several base md5s, but the same pair twice would leave two
    // answers for one lookup.
    if (!offer || !seen.emplace(offer->path, offer->baseMd5).second) return std::nullopt;
    offers.push_back(std::move(*offer));
    text.remove_prefix(end + 1);
  }
  return offers;
}

// Path "ui/a.png" gives "<base md5>/ui/a.png"; the inputs are joined as they are, without a check.
std::string deltaRelativePath(std::string_view path, std::string_view baseMd5) {
  return std::string(baseMd5) + "/" + std::string(path);
}

std::string deltaFolderName(std::string_view resversion) { return std::string(resversion) + ".deltas"; }

std::string deltaIndexName(std::string_view manifestName) { return std::string(manifestName) + ".index"; }

}  // namespace launcher::formats
