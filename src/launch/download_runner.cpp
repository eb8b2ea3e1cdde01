#include "launcher/launch/download_runner.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <optional>

#include "launcher/formats/manifest_format.h"
#include "launcher/formats/temp_name.h"
#include "launcher/launch/release_trial.h"
#include "launcher/launch/url_path.h"
#include "launcher/platform/digest.h"

namespace launch {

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
std::string validatorOf(const platform::HttpRequest& request) {
  return formats::resumeValidator(request.responseHeader("ETag"), request.responseHeader("Last-Modified"));
}

// Why an entry is skipped for this run, or nullptr when it is fetched.
const char* refusalOf(const ManifestEntry& entry, const FileStore& store) {
  // "md5.txt" at the top is the local index itself; a download must never replace it, nor
  // anything of the kept release.
  // Both paths are judged as the file system reads them: "." and inner empty segments collapsed.
  if (!isSafeRelativePath(collapsedPath(entry.path)) || !isSafeRelativePath(entry.storedPath) ||
      entry.storedPath == "md5.txt" ||
      LastKnownGood::isReserved(entry.storedPath))
    return "unsafe";
  // Fetching it again could not help: it would come back every time until the error alert.
  if (!store.canEverStore(entry.storedPath)) return "unstorable";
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
      life_(life) {}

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
  if (!writeLocalMd5File(store_, plan_.index())) return false;
  plan_.indexWritten();
  return true;
}

bool DownloadRunner::saveIfUnsaved() { return !plan_.hasUnsaved() || saveIndex(); }

void DownloadRunner::showRetryAlert(bool diskFull) {
  // The plan has put the entries of pending request starts back in the queue; the cancel takes
  // their delayed calls, and they are fetched after "重試".
  hooks_.stopPerformWithDelay();
  // "退出" ends the process at once: what was stored must be in the index before the player
  // can press it, or the next launch fetches it again.
  saveIfUnsaved();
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

void DownloadRunner::start(const ManifestEntry& entry) {
  if (const char* reason = refusalOf(entry, store_)) {
    services_.trace.record("skipped_path", {{"path", entry.path}, {"reason", reason}});
    plan_.skip();  // finished for this run, like an entry the mirror refuses
    step();
    return;
  }
  Attempt attempt{services_.clock().wallSeconds(), 0, {}};
  if (ownsPartial(entry, attempt)) {
    const auto held = partials_.find(targetOf(entry), entry.value);
    if (held && static_cast<int64_t>(held->bytes) < *entry.exactSize) {
      attempt.resumeFrom = held->bytes;
      attempt.validator = held->validator;
    } else if (held) {
      partials_.discard(targetOf(entry));
    }
    attempt.appends = entry.size >= kKeepAsArrivesFrom;
    if (attempt.appends) appending_.insert(entry.storedPath);
  }
  auto request = requests_.create(
      platform::HttpMethod::Get, urlOf(entry),
      [this, entry, attempt](const platform::HttpEvent& event, platform::HttpRequest& req) {
        onEvent(event, entry, attempt, req);
      });
  if (attempt.resumeFrom > 0) {
    request->addHeader("Range: bytes=" + std::to_string(attempt.resumeFrom) + "-");
    request->addHeader("If-Range: " + attempt.validator);
    services_.trace.record("resume", {{"path", entry.path}, {"from", static_cast<double>(attempt.resumeFrom)}});
  }
  if (attempt.appends) {
    store_.checkPath(entry.storedPath);  // the partial lies beside the target, in its folder
    const std::string target = targetOf(entry);
    request->keepPartialAt({platform::resumePathBeside(target), platform::resumeTagPathBeside(target), entry.value,
                            attempt.resumeFrom, attempt.validator});
  }
  request->setTimeout(fileTimeoutFor(entry.size, plan_.counters().speed));
  // The whole file's limit also for a resumed request: a server that ignores the range sends it all.
  request->setMaxBodyBytes(fileBodyLimitFor(entry, fetchesOwnFile(entry)));
  request->start();
}

DownloadRunner::StoreOutcome DownloadRunner::storeResponse(platform::HttpRequest& request, const ManifestEntry& entry,
                                                        const Attempt& attempt) {
  // Empty: stored unchecked. With a key every entry must name an MD5, or nothing is stored.
  std::string_view expected;
  if (source_.verification != Verification::Off || source_.verifyMd5) {
    expected = entry.md5;
    if (!platform::isMd5Hex(expected)) return StoreOutcome::ContentMismatch;
  }
  const auto outcomeOf = [](int64_t saved) {
    if (saved > 0) return StoreOutcome::Stored;
    if (saved == platform::kSaveNoSpace) return StoreOutcome::NoSpace;
    return saved == platform::kSaveContentMismatch ? StoreOutcome::ContentMismatch : StoreOutcome::NotStored;
  };
  const auto outcomeOfStore = [](platform::Files::StoreResult result) {
    switch (result) {
      case platform::Files::StoreResult::Stored:
        return StoreOutcome::Stored;
      case platform::Files::StoreResult::ContentMismatch:
        return StoreOutcome::ContentMismatch;
      case platform::Files::StoreResult::NoSpace:
        return StoreOutcome::NoSpace;
      case platform::Files::StoreResult::NotStored:
        break;
    }
    return StoreOutcome::NotStored;
  };
  const std::string target = targetOf(entry);
  if (request.statusCode() == 206) {
    // The rest of a kept partial: the answer must start where the partial ends and, with it,
    // make up exactly the entry's size.
    const std::optional<int64_t>& size = entry.exactSize;
    const platform::BodyReader* rest = request.responseBody();
    if (!rest) return StoreOutcome::NotStored;
    if (!size || formats::contentRangeStart(request.responseHeader("Content-Range")) != attempt.resumeFrom ||
        static_cast<int64_t>(attempt.resumeFrom) + request.responseLength() != *size)
      return StoreOutcome::SizeMismatch;
    return outcomeOfStore(partials_.complete(target, attempt.resumeFrom, *rest, expected));
  }
  if (!formats::isCompressedKind(entry.storedPath)) {
    // A captive portal's page, a cut or a padded body: not the file the entry names.
    const std::optional<int64_t>& size = entry.exactSize;
    if (size && fetchesOwnFile(entry) && request.responseLength() != *size) return StoreOutcome::SizeMismatch;
    return outcomeOf(request.saveResponse(target, expected));
  }
  if (source_.inflateSave)
    return outcomeOf(request.inflateAndSaveResponse(target, RunLimits::kMaxInflatedBytes, expected));
  // Without the client's inflate-and-save the launcher inflates the body itself, into the same store.
  const platform::BodyReader* body = request.responseBody();
  if (!body) return StoreOutcome::NotStored;
  return outcomeOfStore(services_.files.storeVerified(*body, target, platform::Files::Decode::Inflate, expected,
                                                      RunLimits::kMaxInflatedBytes));
}

bool DownloadRunner::ownsPartial(const ManifestEntry& entry, const Attempt& attempt) const {
  return resumable(entry) && (attempt.appends || appending_.count(entry.storedPath) == 0);
}

void DownloadRunner::endAttempt(const ManifestEntry& entry, const Attempt& attempt) {
  if (attempt.appends) appending_.erase(entry.storedPath);
}

void DownloadRunner::keepPartial(const ManifestEntry& entry, const Attempt& attempt, platform::HttpRequest& request) {
  if (!ownsPartial(entry, attempt)) return;
  const int status = request.statusCode();
  if (status == 0) return;  // no answer began: what is kept stays for the next attempt
  const std::string target = targetOf(entry);
  const platform::BodyReader* arrived = request.partialBody();
  const auto size = static_cast<uint64_t>(*entry.exactSize);
  store_.checkPath(entry.storedPath);  // the partial lies beside the target, in its folder
  if (status == 206 && attempt.resumeFrom > 0 && arrived &&
      formats::contentRangeStart(request.responseHeader("Content-Range")) == attempt.resumeFrom) {
    partials_.keep(target, entry.value, attempt.validator, attempt.resumeFrom, *arrived, size);
    return;
  }
  const std::string validator = validatorOf(request);
  if (status == 200 && arrived && !validator.empty()) {
    partials_.keep(target, entry.value, validator, 0, *arrived, size);
    return;
  }
  // Any other answer (a 200 without a validator, a body past the limit, a range that does not
  // start where the partial ends) makes the kept bytes useless.
  partials_.discard(target);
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
      endAttempt(entry, attempt);
      keepPartial(entry, attempt, request);
      plan_.requeue(entry);
      later_(source_.step, [this] {
        if (plan_.indexDueAfterFailure()) saveIndex();
        step();
      });
      request.cancel();
      plan_.countFailure();
      return;
    case platform::HttpEventKind::Other:
      if (request.errorCode() == 0) return;
      endAttempt(entry, attempt);
      keepPartial(entry, attempt, request);
      plan_.requeue(entry);
      later_(source_.step, [this] { step(); });
      request.cancel();
      plan_.countFailure();
      return;
    case platform::HttpEventKind::Completed:
      endAttempt(entry, attempt);
      onCompleted(entry, attempt, request);
      return;
  }
}

void DownloadRunner::onCompleted(const ManifestEntry& entry, const Attempt& attempt, platform::HttpRequest& request) {
  const int status = request.statusCode();
  const bool resumed = attempt.resumeFrom > 0 && status == 206;
  // A 416 answers the range, not the file: the kept bytes go and the file is fetched whole again.
  const bool rangeRefused = attempt.resumeFrom > 0 && status == 416;
  if (rangeRefused) partials_.discard(targetOf(entry));
  if (status != 200 && !resumed) {
    request.cancel();
    if (status >= 400 && !rangeRefused) {
      plan_.skip();
    } else {
      plan_.requeue(entry);
    }
    stepThenCountFailure(true);
    return;
  }
  store_.checkPath(entry.storedPath);
  if (source_.beforeStore) source_.beforeStore(entry.storedPath);
  bool countFailure = false;
  const StoreOutcome outcome = storeResponse(request, entry, attempt);
  // A whole answer starts over, a stored or wrong rest ends the partial; only a full disk keeps
  // the bytes for the retry after the player frees space.
  if (ownsPartial(entry, attempt) && !(resumed && outcome == StoreOutcome::NoSpace)) partials_.discard(targetOf(entry));
  if (outcome == StoreOutcome::Stored) {
    onStored(entry, attempt.startedAt);
  } else if (outcome == StoreOutcome::NoSpace) {
    // Not the network's fault, and fetching again cannot help until the player frees space.
    services_.trace.record("disk_full", {{"path", entry.path}});
    if (plan_.diskFull(entry)) showRetryAlert(true);
  } else {
    // A file whose content is not what the manifest names goes the way of any unstored one: the
    // old file stays, the entry is fetched again, and the bounded store failures end the run in
    // the download-error alert if the mirror keeps serving it.
    if (outcome == StoreOutcome::ContentMismatch) services_.trace.record("bad_checksum", {{"path", entry.path}});
    if (outcome == StoreOutcome::SizeMismatch) {
      services_.trace.record("bad_size", {{"path", entry.path},
                                          {"length", static_cast<double>(request.responseLength())}});
    }
    countFailure = plan_.storeFailed(entry);
  }
  stepThenCountFailure(countFailure);
  request.cancel();
}

}  // namespace launch
