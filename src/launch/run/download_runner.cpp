#include "launcher/launch/run/download_runner.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <optional>

#include "launcher/formats/manifest_format.h"
#include "launcher/formats/temp_name.h"
#include "launcher/launch/core/url_path.h"
#include "launcher/launch/release/release_trial.h"
#include "launcher/launch/run/entry_fetch.h"
#include "launcher/platform/digest.h"
#include "launcher/platform/temp_name.h"

namespace launcher::launch {

namespace {

const char* const kTitle = "更新提示";
const char* const kDownloadError = "資源下載錯誤,請檢查您的網路。";
const char* const kDiskFull = "裝置儲存空間不足,請清理空間後重試。";
const std::vector<std::string> kRetryButtons = {"重試", "退出"};
constexpr int kExitButton = 2;
constexpr double kFrame = 1.0 / 30;
// Files from this size on are written to their partial as they arrive, so a killed launch keeps
// what had come; smaller ones are cheaper to fetch again than to tag and write twice.
constexpr double kKeepAsArrivesFrom = 1024.0 * 1024;

bool isLocalIndexName(std::string_view storedPath) {
  constexpr std::string_view kIndex = "md5.txt";
  if (storedPath.size() != kIndex.size()) return false;
  for (size_t i = 0; i < kIndex.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(storedPath[i])) != kIndex[i]) return false;
  return true;
}

// The folder part of a path below the download folder: "" or ending with "/".
std::string folderPartOf(const std::string& relative) {
  const size_t slash = relative.rfind('/');
  return slash == std::string::npos ? std::string() : relative.substr(0, slash + 1);
}

// Why an entry's name is never fetched, or nullptr: judged on the names alone.
const char* unsafeNameOf(const ManifestEntry& entry, bool keepsReleases) {
  // "md5.txt" at the top is the local index itself; a download must never replace it (also not
  // as "MD5.TXT" on a file system that folds case), nor anything of the kept release.
  // Both paths are judged as the file system reads them: "." and inner empty segments collapsed.
  if (!isSafeRelativePath(collapsedPath(entry.path)) || !isSafeRelativePath(entry.storedPath) ||
      isLocalIndexName(entry.storedPath) || (keepsReleases && LastKnownGood::isReserved(entry.storedPath)))
    return "unsafe";
  return nullptr;
}

// Why an entry is skipped for this run, or nullptr when it is fetched. Fetching it again could
// not help: it would come back every time until the error alert.
const char* refusalOf(const ManifestEntry& entry, const FileStore& store, bool keepsReleases) {
  if (const char* unsafe = unsafeNameOf(entry, keepsReleases)) return unsafe;
  return store.canEverStore(entry.storedPath) ? nullptr : "unstorable";
}

}  // namespace

std::string script64Url(std::string_view url) {
  static constexpr std::string_view kScript = "script";
  std::string out;
  out.reserve(url.size() + 8);
  size_t pos = 0;
  for (;;) {
    size_t hit = url.find(kScript, pos);
    if (hit == std::string_view::npos) break;
    out.append(url.substr(pos, hit - pos)).append("script64");
    pos = hit + kScript.size();
  }
  return out.append(url.substr(pos));
}

int64_t fileBodyLimitFor(const ManifestEntry& entry, bool entrysOwnUrl) {
  const std::optional<int64_t>& size = entry.exactSize;
  if (!size || !entrysOwnUrl) return RunLimits::kMaxInflatedBytes;
  if (formats::isCompressedKind(entry.storedPath)) return *size + RunLimits::kTextBodySlack;
  // 0 would mean "no limit" to the client: an empty file gets one byte, and the length check.
  return std::max<int64_t>(*size, 1);
}

int fileTimeoutFor(double size, double speed) {
  double seconds = std::ceil(10 + size / std::max(speed, 1.0));
  return seconds >= INT_MAX ? INT_MAX : static_cast<int>(seconds);
}

int fileRequestTimeoutFor(double size, double speed) {
  const int partsTimeout = fileTimeoutFor(size, speed);
  const double deadline = std::ceil(kDeadlineGraceSeconds + std::max(size, 0.0) / kMinUsefulBytesPerSecond);
  return deadline < partsTimeout ? static_cast<int>(deadline) : partsTimeout;
}

DownloadRunner::DownloadRunner(Services& services, UpdaterHooks& hooks, FileStore& store, RequestGroup& requests,
                               Delay later, Events events, Source source, DownloadPlan plan, const LifeToken& life)
    : services_(services),
      hooks_(hooks),
      store_(store),
      requests_(requests),
      later_(std::move(later)),
      events_(std::move(events)),
      source_(std::move(source)),
      plan_(std::move(plan)),
      partials_(services.files),
      indexWriter_(store),
      life_(life) {}

void DownloadRunner::planDeltas(DeltaOffers offers, const Md5Map& index) {
  offers_ = std::move(offers);
  for (const ManifestEntry& entry : plan_.queued()) {
    // A 64-bit script URL names another file than the entry's content, which no delta rebuilds.
    if (!fetchesOwnFile(entry) || refusalOf(entry, store_, source_.keepsReleases)) continue;
    auto local = index.find(entry.path);
    if (local == index.end()) local = index.find(entry.indexPath);
    const formats::DeltaOffer* offer = local == index.end() ? nullptr : offers_.find(entry, local->second);
    if (offer && fileHasMd5(services_.files, targetOf(entry), offer->baseMd5)) plan_.planDelta(entry, *offer);
  }
}

bool DownloadRunner::isResumablePartial(const std::string& relative) const {
  return std::any_of(plan_.queued().begin(), plan_.queued().end(), [&](const ManifestEntry& entry) {
    return resumable(entry) &&
           (relative == platform::resumePathBeside(entry.storedPath) ||
            relative == platform::resumeTagPathBeside(entry.storedPath)) &&
           partials_.find(targetOf(entry), entry.value).has_value();
  });
}

bool DownloadRunner::resumable(const ManifestEntry& entry) const {
  // A text file too: its body is kept as served and inflated once whole.
  if (!source_.resume || !fetchesOwnFile(entry)) return false;
  return entry.exactSize && *entry.exactSize > 0;
}

bool DownloadRunner::startWorkers() {
  const int n = plan_.workersToStart(source_.workers);
  if (n <= 0) return false;
  // The offsets scale with the step wait: 1 + i/n s at the default 1/60 s.
  const double scale = source_.step / RunLimits::kDefaultStep;
  for (int i = 1; i <= n; ++i) later_(scale * (1 + static_cast<double>(i) / n), [this] { step(); });
  return true;
}

bool DownloadRunner::saveIndex() {
  if (!indexWriter_.write(plan_.index(), plan_.unsavedPaths())) return false;
  plan_.indexWritten();
  return true;
}

bool DownloadRunner::saveIfUnsaved() { return !plan_.hasUnsaved() || saveIndex(); }

bool DownloadRunner::recordIndex() {
  if (!indexWriter_.appended()) return saveIfUnsaved();
  if (!indexWriter_.compact(plan_.index())) return false;
  plan_.indexWritten();
  return true;
}

void DownloadRunner::showRetryAlert(bool diskFull) {
  // The plan has put the entries of pending request starts back in the queue; the cancel takes
  // their delayed calls, and they are fetched after "重試".
  hooks_.stopPerformWithDelay();
  // "退出" ends the process at once: what was stored must be in the index before the player
  // can press it, or the next launch fetches it again.
  saveIfUnsaved();
  hooks_.runFailed(diskFull ? "disk_full" : lastFailure_);
  hooks_.showAlert(kTitle, diskFull ? kDiskFull : kDownloadError, kRetryButtons,
                   life_.guard([this, diskFull](int button) {
                     plan_.alertAnswered(diskFull, button != kExitButton);
                     if (button == kExitButton) {
                       services_.native.endProcess();
                       return;
                     }
                     later_(kFrame, [this] { startWorkers(); });
                   }));
}

void DownloadRunner::step(bool thenCountFailure) {
  const DownloadPlan::Step next = plan_.step();
  switch (next.action) {
    case DownloadPlan::Action::Take:
      later_(source_.step, [this, token = next.token] {
        if (auto taken = plan_.claim(token)) start(*taken);
      });
      break;
    case DownloadPlan::Action::Alert:
      showRetryAlert(false);
      break;
    case DownloadPlan::Action::Finish:
      events_.finished();
      break;
    case DownloadPlan::Action::None:
      break;
  }
  if (thenCountFailure) plan_.countFailure();
}

std::string DownloadRunner::urlOf(const ManifestEntry& entry) const {
  std::string url = source_.baseUrl + encodeUrlPath(entry.path);
  return source_.script64 ? script64Url(url) : url;
}

bool DownloadRunner::fetchesOwnFile(const ManifestEntry& entry) const {
  return !source_.script64 || (source_.baseUrl + encodeUrlPath(entry.path)).find("script") == std::string::npos;
}

void DownloadRunner::start(const ManifestEntry& entry) {
  // An entry's folders are looked at, and the missing ones made, when the first entry of them
  // starts this run; the partial lies beside the target, in its folder, and so does the temp
  // file a body goes to.
  const std::string folder = folderPartOf(entry.storedPath);
  const auto folders = readyFolders_.count(folder) > 0 ? FileStore::Folders::Known : FileStore::Folders::Look;
  const char* reason = unsafeNameOf(entry, source_.keepsReleases);
  if (!reason && !store_.admit(entry.storedPath, folders)) reason = "unstorable";
  if (reason) {
    services_.trace.record("skipped_path", {{"path", entry.path}, {"reason", reason}});
    plan_.skip();  // finished for this run, like an entry the mirror refuses
    step();
    return;
  }
  readyFolders_.insert(folder);
  std::function<void()> beforeStore;
  if (source_.beforeStore)
    beforeStore = [this, storedPath = entry.storedPath] { source_.beforeStore(storedPath); };
  EntryFetch::start(services_, requests_, partials_, requestOf(entry), std::move(beforeStore),
                    [this, entry](const EntryEnd& end) { onEnded(entry, end); });
}

EntryRequest DownloadRunner::requestOf(const ManifestEntry& entry) const {
  EntryRequest r;
  r.path = entry.path;
  // The delta planned for the entry, or its whole file; one request either way.
  const formats::DeltaOffer* offer = plan_.deltaFor(entry.path);
  if (offer) {
    r.url = offers_.urlOf(*offer);
    r.fetch = deltaFetchTargetOf(entry, *offer);
    r.delta = *offer;
    r.rebuilds = targetOf(entry);
    // The rebuilt file is judged as a fetched one (its MD5 always).
    r.rebuilt = contentRuleOf(entry, true);
  } else {
    r.url = urlOf(entry);
    r.fetch = fetchTargetOf(entry);
  }
  const double bytes = offer ? static_cast<double>(offer->deltaSize) : entry.size;
  r.timeoutSeconds = fileRequestTimeoutFor(bytes, plan_.counters().speed);
  r.maxBodyBytes = offer ? std::max<int64_t>(static_cast<int64_t>(offer->deltaSize), 1)
                         : fileBodyLimitFor(entry, fetchesOwnFile(entry));
  return r;
}

void DownloadRunner::onEnded(const ManifestEntry& entry, const EntryEnd& end) {
  const DownloadPlan::Handling h = plan_.apply(entry, end);
  const OutcomeNames& names = describe(end.outcome);
  // A folder removed or replaced since it was made is made (or refused) again next time.
  if (h.forgetFolders) readyFolders_.erase(folderPartOf(entry.storedPath));
  if (h.lastFailure)
    lastFailure_ = std::string(names.report) + (end.outcome == EntryOutcome::Status ? std::to_string(end.status) : "");
  if (h.disposition == DownloadPlan::Disposition::WholeFile) {
    services_.trace.record("delta_fallback", {{"path", entry.path}, {"reason", names.deltaFallback}});
  } else if (h.disposition == DownloadPlan::Disposition::Stored && end.delta) {
    services_.trace.record("delta_stored", {{"path", entry.path}, {"bytes", static_cast<double>(end.deltaSize)}});
  } else if (*names.trace) {
    platform::Trace::Fields fields{{"path", entry.path}};
    if (*names.reason) fields.emplace_back("reason", names.reason);
    if (end.outcome == EntryOutcome::BadSize) fields.emplace_back("length", static_cast<double>(end.responseLength));
    services_.trace.record(names.trace, fields);
  }
  if (h.disposition == DownloadPlan::Disposition::Stored)
    events_.stored(plan_.progress().storedBytes, plan_.progress().totalBytes);
  if (h.writeIndex) saveIndex();
  if (h.diskFullAlert) showRetryAlert(true);
  switch (h.next) {
    case DownloadPlan::Next::Step:
      step(h.countAfterStep);
      return;
    case DownloadPlan::Next::StepAfterWait:
      later_(source_.step, [this, writeIndex = h.writeIndexAtStep] {
        if (writeIndex && plan_.indexDueAfterFailure()) saveIndex();
        step();
      });
      break;
    case DownloadPlan::Next::WholeFile:
      start(entry);
      break;
  }
  if (h.countAfterStep) plan_.countFailure();  // no row of the table asks for it with these
}

FetchTarget DownloadRunner::fetchTargetOf(const ManifestEntry& entry) const {
  FetchTarget t;
  t.target = targetOf(entry);
  t.value = entry.value;
  t.inflate = formats::isCompressedKind(entry.storedPath);
  t.resumable = resumable(entry);
  t.appendsAsArrives = entry.size >= kKeepAsArrivesFrom;
  t.content = contentRuleOf(entry, source_.verification != Verification::Off || source_.verifyMd5);
  if (t.inflate) t.content.maxBytes = static_cast<uint64_t>(RunLimits::kMaxInflatedBytes);
  if (t.inflate) t.maxServedBytes = static_cast<uint64_t>(fileBodyLimitFor(entry, fetchesOwnFile(entry)));
  // A captive portal's page, a cut or a padded body is not the file the entry names.
  if (entry.exactSize && !t.inflate && fetchesOwnFile(entry))
    t.content.exactSize = static_cast<uint64_t>(*entry.exactSize);
  return t;
}

FetchTarget DownloadRunner::deltaFetchTargetOf(const ManifestEntry& entry, const formats::DeltaOffer& offer) const {
  FetchTarget t;
  t.target = targetOf(entry);
  // The entry's partial slot, under a value no manifest names: a whole-file fetch of the entry
  // never resumes from a delta's bytes, nor a delta from the file's.
  t.value = "delta@" + offer.baseMd5 + "@" + offer.deltaSha256;
  t.storeAs = platform::tempPathBeside(t.target);
  t.content.exactSize = offer.deltaSize;
  t.resumable = source_.resume && offer.deltaSize > 0;
  t.appendsAsArrives = static_cast<double>(offer.deltaSize) >= kKeepAsArrivesFrom;
  return t;
}

ContentRule DownloadRunner::contentRuleOf(const ManifestEntry& entry, bool checkMd5) const {
  ContentRule rule;
  // With a key every entry must name an MD5, or nothing is stored.
  rule.checkMd5 = checkMd5;
  if (checkMd5) rule.expectedMd5 = entry.md5;
  // Under a key the signed list vouches for the content; a 64-bit script file stands for its
  // entry's content, as with the MD5.
  rule.checkListed = source_.shaList != nullptr;
  if (const formats::ShaListEntry* listed = source_.shaList ? source_.shaList->find(entry.path) : nullptr)
    rule.listed = *listed;
  return rule;
}

}  // namespace launcher::launch
