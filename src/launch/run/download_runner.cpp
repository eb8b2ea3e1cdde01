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

// Why an entry is skipped for this run, or nullptr when it is fetched.
const char* refusalOf(const ManifestEntry& entry, const FileStore& store, bool keepsReleases,
                      FileStore::Folders folders = FileStore::Folders::Look) {
  // "md5.txt" at the top is the local index itself; a download must never replace it (also not
  // as "MD5.TXT" on a file system that folds case), nor anything of the kept release.
  // Both paths are judged as the file system reads them: "." and inner empty segments collapsed.
  if (!isSafeRelativePath(collapsedPath(entry.path)) || !isSafeRelativePath(entry.storedPath) ||
      isLocalIndexName(entry.storedPath) || (keepsReleases && LastKnownGood::isReserved(entry.storedPath)))
    return "unsafe";
  // Fetching it again could not help: it would come back every time until the error alert.
  if (!store.canEverStore(entry.storedPath, folders)) return "unstorable";
  return nullptr;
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
  if (!source_.resume || formats::isCompressedKind(entry.storedPath) || !fetchesOwnFile(entry)) return false;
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

void DownloadRunner::step() {
  const DownloadPlan::Step next = plan_.step();
  switch (next.action) {
    case DownloadPlan::Action::Take:
      later_(source_.step, [this, token = next.token] {
        if (auto taken = plan_.claim(token)) start(*taken);
      });
      return;
    case DownloadPlan::Action::Alert:
      showRetryAlert(false);
      return;
    case DownloadPlan::Action::Finish:
      events_.finished();
      return;
    case DownloadPlan::Action::None:
      return;
  }
}

void DownloadRunner::stepThenCountFailure(bool failed) {
  step();
  if (failed) plan_.countFailure();
}

std::string DownloadRunner::urlOf(const ManifestEntry& entry) const {
  std::string url = source_.baseUrl + encodeUrlPath(entry.path);
  return source_.script64 ? script64Url(url) : url;
}

bool DownloadRunner::fetchesOwnFile(const ManifestEntry& entry) const {
  return !source_.script64 || (source_.baseUrl + encodeUrlPath(entry.path)).find("script") == std::string::npos;
}

void DownloadRunner::prepareFolders(const ManifestEntry& entry) {
  if (readyFolders_.insert(folderPartOf(entry.storedPath)).second) store_.checkPath(entry.storedPath);
}

void DownloadRunner::start(const ManifestEntry& entry) {
  const bool folderReady = readyFolders_.count(folderPartOf(entry.storedPath)) > 0;
  if (const char* reason =
          refusalOf(entry, store_, source_.keepsReleases, folderReady ? FileStore::Folders::Known : FileStore::Folders::Look)) {
    services_.trace.record("skipped_path", {{"path", entry.path}, {"reason", reason}});
    plan_.skip();  // finished for this run, like an entry the mirror refuses
    step();
    return;
  }
  // The delta planned for the entry, or its whole file; one request either way.
  const formats::DeltaOffer* offer = plan_.deltaFor(entry.path);
  // The partial lies beside the target, in its folder, and so does the temp file a body goes to.
  prepareFolders(entry);
  Attempt attempt{services_.clock().wallSeconds(),
                  FileFetch::create(partials_, offer ? deltaFetchTargetOf(entry, *offer) : fetchTargetOf(entry)),
                  offer ? std::optional<formats::DeltaOffer>(*offer) : std::nullopt};
  auto request = requests_.create(
      platform::HttpMethod::Get, offer ? offers_.urlOf(*offer) : urlOf(entry),
      [this, entry, attempt](const platform::HttpEvent& event, platform::HttpRequest& req) {
        if (attempt.delta) {
          onDeltaEvent(event, entry, *attempt.delta, attempt, req);
        } else {
          onEvent(event, entry, attempt, req);
        }
      });
  attempt.fetch->attachTo(*request);
  if (attempt.fetch->resumeFrom() > 0) {
    platform::Trace::Fields fields{{"path", entry.path}, {"from", static_cast<double>(attempt.fetch->resumeFrom())}};
    if (offer) fields.emplace_back("delta", true);
    services_.trace.record("resume", fields);
  }
  const double bytes = offer ? static_cast<double>(offer->deltaSize) : entry.size;
  request->setTimeout(fileRequestTimeoutFor(bytes, plan_.counters().speed));
  // The whole file's limit also for a resumed request: a server that ignores the range sends it all.
  request->setMaxBodyBytes(offer ? std::max<int64_t>(static_cast<int64_t>(offer->deltaSize), 1)
                                 : fileBodyLimitFor(entry, fetchesOwnFile(entry)));
  request->start();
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

void DownloadRunner::onDeltaEvent(const platform::HttpEvent& event, const ManifestEntry& entry,
                                  const formats::DeltaOffer& offer, const Attempt& attempt,
                                  platform::HttpRequest& request) {
  switch (event.kind) {
    case platform::HttpEventKind::Progress:
      return;
    case platform::HttpEventKind::Other:
      if (request.errorCode() == 0) return;
      [[fallthrough]];
    case platform::HttpEventKind::Failed: {
      attempt.fetch->failed(request);
      // Longer than the index says (refused by the store or by the body limit), or not storable:
      // asking again would bring the same.
      if (attempt.fetch->storeFailed() || request.error() == platform::HttpError::TooLarge) {
        request.cancel();
        if (attempt.fetch->outOfSpace()) {
          onDeltaNoSpace(entry);
        } else {
          fallBackToWholeFile(entry, EntryOutcome::BadDelta);
        }
        return;
      }
      // A dropped transfer is the line's fault, not the delta's: queued again and counted like
      // any file; the next attempt asks for the rest of the delta when its bytes were kept.
      onDropped(entry, event.kind == platform::HttpEventKind::Failed, request);
      return;
    }
    case platform::HttpEventKind::Completed:
      break;
  }
  const int status = request.statusCode();
  if (status != 200 && !(attempt.fetch->resumeFrom() > 0 && status == 206)) {
    attempt.fetch->refused(request);
    lastFailure_ = describe(EntryOutcome::Status).report + std::to_string(status);
    request.cancel();
    fallBackToWholeFile(entry, EntryOutcome::Status);
    return;
  }
  const EntryOutcome fetched = attempt.fetch->complete(request);
  request.cancel();
  if (fetched == EntryOutcome::NoSpace) {
    onDeltaNoSpace(entry);
    return;
  }
  if (fetched != EntryOutcome::Stored) {
    fallBackToWholeFile(entry, fetched);
    return;
  }
  const std::string& deltaPath = attempt.fetch->storedAt();
  if (source_.beforeStore) source_.beforeStore(entry.storedPath);
  const auto body = services_.files.openReader(deltaPath);
  // The rebuilt file is judged as a fetched one (its MD5 always).
  const EntryOutcome outcome =
      body ? rebuildFromDelta(services_.files, services_.patcher, targetOf(entry), offer, contentRuleOf(entry, true),
                              *body)
           : EntryOutcome::NotStored;
  services_.files.removeFile(deltaPath);
  if (outcome == EntryOutcome::Stored) {
    services_.trace.record("delta_stored", {{"path", entry.path}, {"bytes", static_cast<double>(offer.deltaSize)}});
    onStored(entry, attempt.startedAt);
    step();
    return;
  }
  if (outcome == EntryOutcome::NoSpace) {
    onDeltaNoSpace(entry);
    return;
  }
  fallBackToWholeFile(entry, outcome);
}

void DownloadRunner::onDropped(const ManifestEntry& entry, bool failureNotification, platform::HttpRequest& request) {
  lastFailure_ = describe(EntryOutcome::Dropped).report;
  plan_.requeue(entry);
  // The worker goes on after the step wait; after a failure notification it writes the index
  // first when a file was stored since its last write.
  later_(source_.step, [this, failureNotification] {
    if (failureNotification && plan_.indexDueAfterFailure()) saveIndex();
    step();
  });
  request.cancel();
  plan_.countFailure();
}

void DownloadRunner::onDeltaNoSpace(const ManifestEntry& entry) {
  services_.trace.record(describe(EntryOutcome::NoSpace).trace, {{"path", entry.path}});
  if (plan_.diskFull(entry)) showRetryAlert(true);
  step();
}

void DownloadRunner::fallBackToWholeFile(const ManifestEntry& entry, EntryOutcome why) {
  plan_.dropDelta(entry.path);
  services_.trace.record("delta_fallback", {{"path", entry.path}, {"reason", describe(why).deltaFallback}});
  start(entry);
}

void DownloadRunner::onStored(const ManifestEntry& entry, int64_t startedAt) {
  const bool indexDue = plan_.stored(entry, services_.clock().wallSeconds() - startedAt);
  events_.stored(plan_.progress().storedBytes, plan_.progress().totalBytes);
  if (indexDue) saveIndex();
}

void DownloadRunner::onEvent(const platform::HttpEvent& event, const ManifestEntry& entry, const Attempt& attempt,
                             platform::HttpRequest& request) {
  switch (event.kind) {
    case platform::HttpEventKind::Progress:
      return;
    case platform::HttpEventKind::Failed:
    case platform::HttpEventKind::Other:
      if (event.kind == platform::HttpEventKind::Other && request.errorCode() == 0) return;
      attempt.fetch->failed(request);
      if (attempt.fetch->storeFailed()) {
        // The disk stopped the transfer, not the network.
        onNotStored(entry, attempt.fetch->storeFailure(), request);
        request.cancel();
        return;
      }
      onDropped(entry, event.kind == platform::HttpEventKind::Failed, request);
      return;
    case platform::HttpEventKind::Completed:
      onCompleted(entry, attempt, request);
      return;
  }
}

void DownloadRunner::onCompleted(const ManifestEntry& entry, const Attempt& attempt, platform::HttpRequest& request) {
  const int status = request.statusCode();
  const bool resumed = attempt.fetch->resumeFrom() > 0 && status == 206;
  if (status != 200 && !resumed) {
    attempt.fetch->refused(request);
    lastFailure_ = describe(EntryOutcome::Status).report + std::to_string(status);
    request.cancel();
    // A 416 answers the range, not the file: it is fetched whole again.
    const bool rangeRefused = attempt.fetch->resumeFrom() > 0 && status == 416;
    if (status >= 400 && !rangeRefused) {
      plan_.skip();
    } else {
      plan_.requeue(entry);
    }
    stepThenCountFailure(true);
    return;
  }
  // The old file is kept first when the run keeps the release it replaces.
  if (source_.beforeStore) source_.beforeStore(entry.storedPath);
  const EntryOutcome outcome = attempt.fetch->complete(request);
  if (outcome == EntryOutcome::Stored) {
    onStored(entry, attempt.startedAt);
    stepThenCountFailure(false);
  } else {
    onNotStored(entry, outcome, request);
  }
  request.cancel();
}

void DownloadRunner::onNotStored(const ManifestEntry& entry, EntryOutcome outcome,
                                 const platform::HttpRequest& request) {
  // A folder removed or replaced since it was made is made (or refused) again next time.
  readyFolders_.erase(folderPartOf(entry.storedPath));
  const OutcomeNames& names = describe(outcome);
  lastFailure_ = names.report;
  if (outcome == EntryOutcome::NoSpace) {
    // Not the network's fault, and fetching again cannot help until the player frees space.
    services_.trace.record(names.trace, {{"path", entry.path}});
    if (plan_.diskFull(entry)) showRetryAlert(true);
    step();
    return;
  }
  // A file whose content is not what the manifest names goes the way of any unstored one: the
  // old file stays, the entry is fetched again, and the bounded store failures end the run in
  // the download-error alert if the mirror keeps serving it.
  if (*names.trace) {
    platform::Trace::Fields fields{{"path", entry.path}};
    if (*names.reason) fields.emplace_back("reason", names.reason);
    if (outcome == EntryOutcome::BadSize) fields.emplace_back("length", static_cast<double>(request.responseLength()));
    services_.trace.record(names.trace, fields);
  }
  stepThenCountFailure(plan_.storeFailed(entry));
}

}  // namespace launcher::launch
