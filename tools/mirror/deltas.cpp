#include "deltas.h"

#include <zstd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include "launcher/formats/manifest_format.h"
#include "launcher/formats/md5.h"
#include "launcher/formats/signed_envelope.h"
#include "launcher/platform/body.h"
#include "launcher/platform/desktop/atomic_file.h"
#include "launcher/platform/desktop/zstd_patcher.h"
#include "launcher/platform/inflate.h"
#include "pixel_deltas.h"
#include "read_file.h"

namespace launcher::mirror {

namespace fs = std::filesystem;

namespace {

// Larger inflated text than this is no text of ours.
constexpr size_t kMaxStored = size_t{1} << 31;
// Earlier versions looked at, newest first; older devices fetch whole files.
constexpr size_t kVersionsScanned = 32;
// Above this result size the compressor trades a little size for time.
constexpr size_t kFinestUpTo = size_t{8} << 20;

struct CctxFree {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};

// The content as a device stores it: text kinds inflated.
std::optional<std::string> storedContent(const fs::path& served, const std::string& path) {
  auto bytes = readWholeFile(served);
  if (!bytes || !formats::isCompressedKind(path)) return bytes;
  return platform::inflateWhole(*bytes, kMaxStored);
}

struct Previous {
  std::string version;
  std::map<std::string, std::string> md5Of;  // path -> md5
  std::map<std::string, std::string> valueOf;  // path -> md5 "_" size, as the device records it
};

// Earlier versions below `out` that publish `manifestName`, newest first.
std::vector<Previous> previousVersions(const fs::path& out, const std::string& resversion,
                                       const std::string& manifestName) {
  std::vector<std::string> names;
  std::error_code ec;
  for (auto it = fs::directory_iterator(out, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (!it->is_directory()) continue;
    const std::string name = it->path().filename().string();
    const auto order = formats::compareVersions(name, resversion);
    if (order && *order < 0) names.push_back(name);
  }
  std::sort(names.begin(), names.end(),
            [](const std::string& a, const std::string& b) { return *formats::compareVersions(a, b) > 0; });
  std::vector<Previous> found;
  for (const auto& name : names) {
    if (found.size() >= kVersionsScanned) break;
    const auto served = readWholeFile(out / name / manifestName);
    if (!served) continue;
    const auto text = platform::inflateWhole(*served, kMaxStored);
    if (!text) continue;
    Previous p{name, {}, {}};
    std::string_view rest = *text;
    while (!rest.empty()) {
      const size_t end = rest.find(formats::kEntrySeparator);
      const auto parts = formats::cutEntry(rest.substr(0, end));
      p.valueOf.emplace(std::string(parts.path), std::string(parts.value));
      p.md5Of.emplace(std::string(parts.path), std::string(parts.value.substr(0, parts.value.find('_'))));
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
    found.push_back(std::move(p));
  }
  return found;
}

bool writeFile(const fs::path& path, const std::string& data, std::string* error) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) {
    *error = "cannot create " + path.parent_path().string() + ": " + ec.message();
    return false;
  }
  return platform::atomicReplace(path.string(), data, error);
}

}  // namespace

bool rebuildsExactly(platform::DeltaPatcher& patcher, std::string_view base, std::string_view delta,
                     std::string_view result) {
  size_t at = 0;
  bool same = true;
  const platform::TextBody body(delta);
  const auto outcome = patcher.rebuild(base, body, result.size(), [&](std::string_view piece) {
    same = same && result.substr(at, piece.size()) == piece;
    at += piece.size();
    return same;
  });
  return outcome == platform::DeltaPatcher::Outcome::Rebuilt && same && at == result.size();
}

namespace {

bool rebuildsExactly(std::string_view base, std::string_view delta, std::string_view result) {
  platform::ZstdPatcher patcher;
  return mirror::rebuildsExactly(patcher, base, delta, result);
}

}  // namespace

std::string makeDelta(std::string_view base, std::string_view result) {
  std::unique_ptr<ZSTD_CCtx, CctxFree> cctx(ZSTD_createCCtx());
  if (!cctx) return "";
  const int level = result.size() <= kFinestUpTo ? 19 : 9;
  std::string out;
  size_t at = 0;
  // One frame per piece of the result, each free to copy from anywhere in the base; an empty
  // result is one empty frame.
  do {
    const size_t piece = std::min<size_t>(result.size() - at, platform::ZstdPatcher::kFrameContent);
    ZSTD_CCtx_reset(cctx.get(), ZSTD_reset_session_and_parameters);
    ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, level);
    ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_windowLog, platform::zstdPatchWindowLog(base.size(), piece));
    ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_enableLongDistanceMatching, 1);
    ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_contentSizeFlag, 1);
    ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_checksumFlag, 1);
    if (ZSTD_isError(ZSTD_CCtx_refPrefix(cctx.get(), base.data(), base.size()))) return "";
    std::string frame(ZSTD_compressBound(piece), '\0');
    const size_t n = ZSTD_compress2(cctx.get(), frame.data(), frame.size(), result.data() + at, piece);
    if (ZSTD_isError(n)) return "";
    out.append(frame.data(), n);
    at += piece;
  } while (at < result.size());
  return out;
}

bool worthOffering(uint64_t deltaSize, uint64_t servedSize) { return deltaSize * 100 <= servedSize * kKeepPercent; }

DeltaChoice chooseDelta(const std::string* base, std::string_view baseMd5, std::string_view result,
                        uint64_t servedSize, std::string* delta) {
  delta->clear();
  // A version folder that lost or changed the file cannot be a base.
  if (!base || formats::md5Hex(*base) != baseMd5) return DeltaChoice::BaseMissing;
  std::string made = makeDelta(*base, result);
  const bool bytesWorth = !made.empty() && worthOffering(made.size(), servedSize);
  std::string pixels = makePixelDelta(*base, result);
  if (!pixels.empty() && worthOffering(pixels.size(), bytesWorth ? made.size() : servedSize)) {
    *delta = std::move(pixels);
    return DeltaChoice::KeptPixels;
  }
  if (!bytesWorth) return DeltaChoice::NotSmaller;
  if (!rebuildsExactly(*base, made, result)) return DeltaChoice::Unsound;
  *delta = std::move(made);
  return DeltaChoice::Kept;
}

bool makeDeltas(const fs::path& out, const std::string& resversion, const std::string& manifestName,
                const std::vector<PublishedFile>& files, int from, DeltaRun* run, std::string* error) {
  *run = {};
  const fs::path folder = out / formats::deltaFolderName(resversion);
  const std::vector<Previous> previous =
      from > 0 ? previousVersions(out, resversion, manifestName) : std::vector<Previous>{};
  // (path, base md5) -> delta size, for the costs below.
  std::map<std::pair<std::string, std::string>, uint64_t> offered;
  for (const auto& file : files) {
    // The last `from` other contents of the path, newest first, each once.
    std::vector<std::pair<std::string, std::string>> bases;  // md5, version
    std::set<std::string> seen{file.md5};
    for (const auto& p : previous) {
      if (static_cast<int>(bases.size()) >= from) break;
      const auto it = p.md5Of.find(file.path);
      if (it == p.md5Of.end() || !seen.insert(it->second).second) continue;
      bases.emplace_back(it->second, p.version);
    }
    if (bases.empty()) continue;
    const auto result = storedContent(out / resversion / file.path, file.path);
    if (!result || formats::md5Hex(*result) != file.md5) {
      *error = "cannot read back " + (out / resversion / file.path).string();
      return false;
    }
    for (const auto& [baseMd5, version] : bases) {
      const auto base = storedContent(out / version / file.path, file.path);
      std::string delta;
      const DeltaChoice choice =
          chooseDelta(base ? &*base : nullptr, baseMd5, *result, static_cast<uint64_t>(file.size), &delta);
      if (choice == DeltaChoice::Unsound) {
        *error = "the delta of " + file.path + " from " + version + " does not rebuild it";
        return false;
      }
      if (choice != DeltaChoice::Kept && choice != DeltaChoice::KeptPixels) continue;
      if (!writeFile(folder / formats::deltaRelativePath(file.path, baseMd5), delta, error)) return false;
      run->offers.push_back({file.path, baseMd5, file.md5, delta.size(), result->size(), formats::sha256Hex(delta),
                             choice == DeltaChoice::KeptPixels ? formats::DeltaKind::Pixels : formats::DeltaKind::Bytes});
      offered.emplace(std::make_pair(file.path, baseMd5), delta.size());
    }
  }
  for (const auto& p : previous) {
    PreviousVersionCost cost{p.version};
    for (const auto& file : files) {
      const auto value = p.valueOf.find(file.path);
      if (value != p.valueOf.end() && value->second == formats::entryValue(file.md5, static_cast<uint64_t>(file.size)))
        continue;
      ++cost.files;
      cost.wholeBytes += static_cast<uint64_t>(file.size);
      const auto md5 = p.md5Of.find(file.path);
      const auto delta = md5 == p.md5Of.end() ? offered.end() : offered.find({file.path, md5->second});
      if (delta != offered.end()) {
        ++cost.deltas;
        cost.withDeltaBytes += delta->second;
      } else {
        cost.withDeltaBytes += static_cast<uint64_t>(file.size);
      }
    }
    run->costs.push_back(std::move(cost));
  }
  return true;
}

}  // namespace launcher::mirror
