#include "launcher/launch/updater.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <optional>

#include "launcher/formats/manifest_format.h"
#include "launcher/formats/temp_name.h"
#include "launcher/launch/release_trial.h"
#include "launcher/launch/signed_documents.h"
#include "launcher/launch/text.h"
#include "launcher/launch/url_path.h"
#include "launcher/platform/digest.h"
#include "launcher/platform/inflate.h"
#include "launcher/platform/signature.h"

namespace launch {

namespace {

const char* const kTitle = "更新提示";
const char* const kMirrorsExhausted = "連接資原始伺服器失敗,請檢查您的網路。";
const char* const kDownloadError = "資源下載錯誤,請檢查您的網路。";
const char* const kDiskFull = "裝置儲存空間不足,請清理空間後重試。";
const char* const kChecking = "檢查資源更新";
const char* const kEnterGame = "進入遊戲";
const std::vector<std::string> kRetryButtons = {"重試", "退出"};
constexpr int kExitButton = 2;
constexpr int kReportLevel = 2;
constexpr int kManifestTimeout = 30;
constexpr double kFrame = 1.0 / 30;
constexpr double kDefaultStep = 1.0 / 60;
// A step wait longer than this is a typo, not a pace.
constexpr double kMaxStep = 1;
constexpr double kEndDelay = 1.0 / 15;
constexpr double kManifestRetry = 1;
constexpr int kSaveEvery = 100;
// Files from this size on are written to their partial as they arrive, so a killed launch keeps
// what had come; smaller ones are cheaper to fetch again than to tag and write twice.
constexpr double kKeepAsArrivesFrom = 1024.0 * 1024;
// A signature is 64 bytes; anything much longer is not one.
constexpr int64_t kMaxSignatureBytes = 1024;

// The size an entry's value names when it is a whole number of bytes (digits only, after the
// first "_", up to the next "_" or the end); nullopt otherwise.
std::optional<int64_t> wholeSizeOf(std::string_view value) {
  const size_t underscore = value.find('_');
  if (underscore == std::string_view::npos) return std::nullopt;
  std::string_view digits = value.substr(underscore + 1);
  digits = digits.substr(0, digits.find('_'));
  if (digits.empty() || digits.size() > 15) return std::nullopt;
  int64_t size = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    size = size * 10 + (c - '0');
  }
  return size;
}

std::string validatorOf(const platform::HttpRequest& request) {
  return formats::resumeValidator(request.responseHeader("ETag"), request.responseHeader("Last-Modified"));
}

// The resversion attribute of the server configuration's resources element; "" without one.
std::string serverResourceVersion(const platform::Globals& globals) {
  const platform::Value& resource = globals.get("RESOURCE");
  if (!resource.isTable()) return "";
  const platform::Value& xarg = resource.asTable()->field("xarg");
  return xarg.isTable() ? xarg.asTable()->field("resversion").toText() : "";
}

// Why an entry is skipped for this run, or nullptr when it is fetched.
const char* refusalOf(const ManifestEntry& entry, const FileStore& store) {
  // "md5.txt" at the top is the local index itself; a download must never replace it, nor
  // anything of the kept release.
  if (!isSafeRelativePath(entry.path) || !isSafeRelativePath(entry.storedPath) || entry.storedPath == "md5.txt" ||
      LastKnownGood::isReserved(entry.storedPath))
    return "unsafe";
  // Fetching it again could not help: it would come back every time until the error alert.
  if (!store.canEverStore(entry.storedPath)) return "unstorable";
  return nullptr;
}

}  // namespace

const std::map<std::string, std::string> Updater::STATES = {
    {"kDownStart", "downloadStart"},     {"kDownDone", "downloadDone"},     {"kUncompressStart", "uncompressStart"},
    {"kUncompressDone", "uncompressDone"}, {"unknown", "stateUnknown"},
};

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
  const std::optional<int64_t> size = wholeSizeOf(entry.value);
  if (!size || !entrysOwnUrl) return Updater::kMaxInflatedBytes;
  if (formats::isCompressedKind(entry.storedPath)) return *size + Updater::kTextBodySlack;
  // 0 would mean "no limit" to the client: an empty file gets one byte, and the length check.
  return std::max<int64_t>(*size, 1);
}

int fileTimeoutFor(double size, double speed) {
  double seconds = std::ceil(10 + size / std::max(speed, 1.0));
  return seconds >= INT_MAX ? INT_MAX : static_cast<int>(seconds);
}

LoopUpdaterHooks::~LoopUpdaterHooks() {
  for (auto id : timers_) services_.loop.cancel(id);
}

void LoopUpdaterHooks::performWithDelay(std::function<void()> fn, double seconds) {
  auto id = std::make_shared<engine::TimerId>(0);
  *id = services_.loop.scheduleAfter(seconds, [this, id, fn = std::move(fn)] {
    timers_.erase(*id);
    fn();
  });
  timers_.insert(*id);
}

void LoopUpdaterHooks::stopPerformWithDelay() {
  for (auto id : timers_) services_.loop.cancel(id);
  timers_.clear();
}

void LoopUpdaterHooks::showAlert(const std::string& title, const std::string& message,
                                 const std::vector<std::string>& buttons, std::function<void(int)> callback) {
  services_.native.showAlert(title, message, buttons, std::move(callback));
}

// ---- the manifest ----

ManifestSource::ManifestSource(Services& services, UpdaterHooks& hooks, RequestGroup& requests, Delay later,
                               Events events)
    : services_(services), hooks_(hooks), requests_(requests), later_(std::move(later)), events_(std::move(events)) {}

void ManifestSource::begin(std::vector<std::string> mirrors, Verification verification, std::string publicKeyHex) {
  mirrors_ = std::move(mirrors);
  mirrorIndex_ = 0;
  verification_ = verification;
  publicKeyHex_ = std::move(publicKeyHex);
}

std::string ManifestSource::resourceVersion() const { return serverResourceVersion(services_.globals); }

void ManifestSource::attempt(const std::string& name) {
  const int64_t startedAt = services_.clock().wallSeconds();
  ++mirrorIndex_;
  if (mirrorIndex_ > static_cast<int>(mirrors_.size())) {
    mirrorIndex_ = 0;
    hooks_.showAlert(kTitle, kMirrorsExhausted, kRetryButtons, life_.guard([this, name](int button) {
      if (button == kExitButton) {
        services_.native.endProcess();
        return;
      }
      later_(kFrame, [this, name] { attempt(name); });
    }));
    return;
  }
  baseUrl_ = mirrors_[static_cast<size_t>(mirrorIndex_ - 1)] + "/" + encodeUrlPath(resourceVersion()) + "/";
  auto request = requests_.create(
      platform::HttpMethod::Get, baseUrl_ + encodeUrlPath(name),
      [this, name, startedAt](const platform::HttpEvent& event, platform::HttpRequest& req) {
        onManifestEvent(event, req, name, startedAt);
      });
  request->setTimeout(kManifestTimeout);
  request->setMaxBodyBytes(Updater::kMaxInflatedBytes);
  request->start();
  events_.attemptStarted();
}

void ManifestSource::retry(const std::string& name, platform::HttpRequest& request) {
  later_(kManifestRetry, [this, name] { attempt(name); });
  request.cancel();
}

void ManifestSource::onManifestEvent(const platform::HttpEvent& event, platform::HttpRequest& request,
                                     const std::string& name, int64_t startedAt) {
  if (event.kind != platform::HttpEventKind::Completed) {
    if (RequestGroup::isLast(event, request)) retry(name, request);
    return;
  }
  if (request.statusCode() != 200) {
    retry(name, request);
    return;
  }
  const int64_t elapsed = std::max<int64_t>(1, services_.clock().wallSeconds() - startedAt);
  switch (verification_) {
    case Verification::Off:
      accept(request.responseText(), request.responseLength(), elapsed, name, request);
      return;
    case Verification::BadKey:
      services_.trace.record("bad_public_key", {});
      retry(name, request);
      return;
    case Verification::On:
      fetchSignature(name, request.responseText(), elapsed);
      return;
  }
}

void ManifestSource::accept(std::string_view manifest, int64_t length, int64_t elapsed, const std::string& name,
                            platform::HttpRequest& request) {
  const double speed = std::max(1.0, static_cast<double>(length) / static_cast<double>(elapsed));
  auto text = platform::inflateWhole(manifest, static_cast<size_t>(Updater::kMaxInflatedBytes));
  if (!text) {
    // Not a manifest: the mirror is as good as unreachable.
    retry(name, request);
    return;
  }
  events_.fetched(*text, speed);
}

void ManifestSource::fetchSignature(const std::string& name, std::string manifest, int64_t elapsed) {
  auto body = std::make_shared<const std::string>(std::move(manifest));
  auto request = requests_.create(
      platform::HttpMethod::Get, baseUrl_ + encodeUrlPath(name + Updater::kSignatureSuffix),
      [this, name, body, elapsed](const platform::HttpEvent& event, platform::HttpRequest& req) {
        onSignatureEvent(event, req, name, *body, elapsed);
      });
  request->setTimeout(kManifestTimeout);
  request->setMaxBodyBytes(kMaxSignatureBytes);
  request->start();
}

void ManifestSource::onSignatureEvent(const platform::HttpEvent& event, platform::HttpRequest& request,
                                      const std::string& name, const std::string& manifest, int64_t elapsed) {
  if (!RequestGroup::isLast(event, request)) return;
  std::string reason = "missing";
  if (event.kind == platform::HttpEventKind::Completed && request.statusCode() == 200) {
    const std::string version = resourceVersion();
    const ExpectedDocument expected{name, version, services_.globals.text("LOCALETYPE")};
    const auto refusal = signedDocumentRefusal(publicKeyHex_, manifest, request.responseText(), expected,
                                               services_.clock().wallSeconds());
    if (!refusal && isRollback(services_.prefs, publicKeyHex_, version)) {
      reason = "rollback";
    } else if (!refusal) {
      recordAccepted(services_.prefs, publicKeyHex_, version);
      accept(manifest, static_cast<int64_t>(manifest.size()), elapsed, name, request);
      return;
    } else {
      reason = *refusal;
    }
  }
  // Without a valid signature the mirror's manifest is worth nothing: on to the next mirror.
  services_.trace.record("bad_signature", {{"url", request.url()}, {"reason", reason}});
  retry(name, request);
}

// ---- the workers ----

DownloadQueue::DownloadQueue(Services& services, UpdaterHooks& hooks, FileStore& store, RequestGroup& requests,
                             Delay later, double& speed, Events events)
    : services_(services),
      hooks_(hooks),
      store_(store),
      requests_(requests),
      later_(std::move(later)),
      speed_(speed),
      events_(std::move(events)),
      partials_(services.files) {}

void DownloadQueue::fill(Difference difference, Md5Map localIndex, Source source) {
  source_ = std::move(source);
  queue_.assign(std::make_move_iterator(difference.entries.begin()), std::make_move_iterator(difference.entries.end()));
  pendingStarts_.clear();
  storeFailures_.clear();
  index_ = std::move(localIndex);
  progress_ = Progress{static_cast<int>(queue_.size()), 0, 0, difference.totalSize};
  errorCount_ = 0;
  unsaved_ = 0;
  ended_ = false;
  alertShowing_ = false;
  diskFullShowing_ = false;
}

bool DownloadQueue::isResumablePartial(const std::string& relative) const {
  return std::any_of(queue_.begin(), queue_.end(), [&](const ManifestEntry& entry) {
    return resumable(entry) &&
           (relative == platform::resumePathBeside(entry.storedPath) ||
            relative == platform::resumeTagPathBeside(entry.storedPath)) &&
           partials_.find(targetOf(entry), entry.value).has_value();
  });
}

bool DownloadQueue::resumable(const ManifestEntry& entry) const {
  if (!source_.resume || formats::isCompressedKind(entry.storedPath) || !fetchesOwnFile(entry)) return false;
  const auto size = wholeSizeOf(entry.value);
  return size && *size > 0;
}

bool DownloadQueue::startWorkers() {
  if (progress_.count <= 0) return false;
  const int n = std::min(source_.workers, progress_.count);
  // The offsets scale with the step wait: 1 + i/n s at the default 1/60 s.
  const double scale = source_.step / kDefaultStep;
  for (int i = 1; i <= n; ++i) later_(scale * (1 + static_cast<double>(i) / n), [this] { step(); });
  return true;
}

bool DownloadQueue::saveIndex() {
  if (!writeLocalMd5File(store_, index_)) return false;
  unsaved_ = 0;
  return true;
}

bool DownloadQueue::saveIfUnsaved() { return unsaved_ <= 0 || saveIndex(); }

void DownloadQueue::showRetryAlert(const char* message, bool& showing) {
  hooks_.stopPerformWithDelay();
  // The cancel took their request starts with it; back in the queue they are fetched after "重試".
  for (auto& pending : pendingStarts_) queue_.push_back(std::move(pending.entry));
  pendingStarts_.clear();
  showing = true;
  hooks_.showAlert(kTitle, message, kRetryButtons, life_.guard([this, &showing](int button) {
    showing = false;
    if (button == kExitButton) {
      services_.native.endProcess();
      return;
    }
    errorCount_ = 0;
    later_(kFrame, [this] { startWorkers(); });
  }));
}

void DownloadQueue::step() {
  // While the disk-full alert is up no worker takes an entry; "重試" starts them again.
  if (diskFullShowing_) return;
  if (!queue_.empty()) {
    if (errorCount_ >= Updater::kErrorLimit) {
      if (!alertShowing_) showRetryAlert(kDownloadError, alertShowing_);
      return;
    }
    const uint64_t token = ++nextToken_;
    pendingStarts_.push_back({token, std::move(queue_.front())});
    queue_.pop_front();
    later_(source_.step, [this, token] {
      auto it = std::find_if(pendingStarts_.begin(), pendingStarts_.end(),
                             [token](const PendingStart& p) { return p.token == token; });
      if (it == pendingStarts_.end()) return;
      const ManifestEntry taken = std::move(it->entry);
      pendingStarts_.erase(it);
      start(taken);
    });
    return;
  }
  if (progress_.finished >= progress_.count && !ended_) {
    ended_ = true;
    events_.finished();
  }
}

void DownloadQueue::stepThenCountFailure(bool failed) {
  step();
  if (failed) ++errorCount_;
}

std::string DownloadQueue::urlOf(const ManifestEntry& entry) const {
  std::string url = source_.baseUrl + encodeUrlPath(entry.path);
  return source_.script64 ? script64Url(url) : url;
}

bool DownloadQueue::fetchesOwnFile(const ManifestEntry& entry) const {
  return !source_.script64 || (source_.baseUrl + encodeUrlPath(entry.path)).find("script") == std::string::npos;
}

void DownloadQueue::start(const ManifestEntry& entry) {
  if (const char* reason = refusalOf(entry, store_)) {
    services_.trace.record("skipped_path", {{"path", entry.path}, {"reason", reason}});
    ++progress_.finished;  // finished for this run, like an entry the mirror refuses
    step();
    return;
  }
  Attempt attempt{services_.clock().wallSeconds(), 0, {}};
  if (ownsPartial(entry, attempt)) {
    const auto held = partials_.find(targetOf(entry), entry.value);
    if (held && static_cast<int64_t>(held->bytes) < *wholeSizeOf(entry.value)) {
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
  request->setTimeout(fileTimeoutFor(entry.size, speed_));
  // The whole file's limit also for a resumed request: a server that ignores the range sends it all.
  request->setMaxBodyBytes(fileBodyLimitFor(entry, fetchesOwnFile(entry)));
  request->start();
}

DownloadQueue::StoreOutcome DownloadQueue::storeResponse(platform::HttpRequest& request, const ManifestEntry& entry,
                                                        const Attempt& attempt) {
  // Empty: stored unchecked. With a key every entry must name an MD5, or nothing is stored.
  std::string_view expected;
  if (source_.verification != Verification::Off || source_.verifyMd5) {
    expected = entry.md5();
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
    const std::optional<int64_t> size = wholeSizeOf(entry.value);
    const platform::BodyReader* rest = request.responseBody();
    if (!rest) return StoreOutcome::NotStored;
    if (!size || formats::contentRangeStart(request.responseHeader("Content-Range")) != attempt.resumeFrom ||
        static_cast<int64_t>(attempt.resumeFrom) + request.responseLength() != *size)
      return StoreOutcome::SizeMismatch;
    return outcomeOfStore(partials_.complete(target, attempt.resumeFrom, *rest, expected));
  }
  if (!formats::isCompressedKind(entry.storedPath)) {
    // A captive portal's page, a cut or a padded body: not the file the entry names.
    const std::optional<int64_t> size = wholeSizeOf(entry.value);
    if (size && fetchesOwnFile(entry) && request.responseLength() != *size) return StoreOutcome::SizeMismatch;
    return outcomeOf(request.saveResponse(target, expected));
  }
  if (source_.inflateSave)
    return outcomeOf(request.inflateAndSaveResponse(target, Updater::kMaxInflatedBytes, expected));
  // Without the client's inflate-and-save the launcher inflates the body itself, into the same store.
  const platform::BodyReader* body = request.responseBody();
  if (!body) return StoreOutcome::NotStored;
  return outcomeOfStore(services_.files.storeVerified(*body, target, platform::Files::Decode::Inflate, expected,
                                                      Updater::kMaxInflatedBytes));
}

bool DownloadQueue::ownsPartial(const ManifestEntry& entry, const Attempt& attempt) const {
  return resumable(entry) && (attempt.appends || appending_.count(entry.storedPath) == 0);
}

void DownloadQueue::endAttempt(const ManifestEntry& entry, const Attempt& attempt) {
  if (attempt.appends) appending_.erase(entry.storedPath);
}

void DownloadQueue::keepPartial(const ManifestEntry& entry, const Attempt& attempt, platform::HttpRequest& request) {
  if (!ownsPartial(entry, attempt)) return;
  const int status = request.statusCode();
  if (status == 0) return;  // no answer began: what is kept stays for the next attempt
  const std::string target = targetOf(entry);
  const platform::BodyReader* arrived = request.partialBody();
  const auto size = static_cast<uint64_t>(*wholeSizeOf(entry.value));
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

void DownloadQueue::onStored(const ManifestEntry& entry, int64_t startedAt) {
  const int64_t elapsed = std::max<int64_t>(1, services_.clock().wallSeconds() - startedAt);
  const double rate = entry.size / static_cast<double>(elapsed);
  speed_ = std::max(1.0, speed_ + (rate - speed_) / 2);
  index_.insert_or_assign(entry.path, entry.value);
  index_.insert_or_assign(entry.storedPath, entry.value);
  storeFailures_.erase(entry.path);
  ++unsaved_;
  ++progress_.finished;
  progress_.storedBytes += entry.size;
  events_.stored(progress_.storedBytes, progress_.totalBytes);
  if (unsaved_ > kSaveEvery) saveIndex();
  errorCount_ = 0;
}

void DownloadQueue::onEvent(const platform::HttpEvent& event, const ManifestEntry& entry, const Attempt& attempt,
                            platform::HttpRequest& request) {
  switch (event.kind) {
    case platform::HttpEventKind::Progress:
      return;
    case platform::HttpEventKind::Failed:
      endAttempt(entry, attempt);
      keepPartial(entry, attempt, request);
      queue_.push_back(entry);
      later_(source_.step, [this] {
        if (unsaved_ > 0) saveIndex();
        step();
      });
      request.cancel();
      ++errorCount_;
      return;
    case platform::HttpEventKind::Other:
      if (request.errorCode() == 0) return;
      endAttempt(entry, attempt);
      keepPartial(entry, attempt, request);
      queue_.push_back(entry);
      later_(source_.step, [this] { step(); });
      request.cancel();
      ++errorCount_;
      return;
    case platform::HttpEventKind::Completed:
      endAttempt(entry, attempt);
      onCompleted(entry, attempt, request);
      return;
  }
}

void DownloadQueue::onCompleted(const ManifestEntry& entry, const Attempt& attempt, platform::HttpRequest& request) {
  const int status = request.statusCode();
  const bool resumed = attempt.resumeFrom > 0 && status == 206;
  // A 416 answers the range, not the file: the kept bytes go and the file is fetched whole again.
  const bool rangeRefused = attempt.resumeFrom > 0 && status == 416;
  if (rangeRefused) partials_.discard(targetOf(entry));
  if (status != 200 && !resumed) {
    request.cancel();
    if (status >= 400 && !rangeRefused) {
      ++progress_.finished;
    } else {
      queue_.push_back(entry);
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
    queue_.push_back(entry);
    if (!diskFullShowing_) showRetryAlert(kDiskFull, diskFullShowing_);
  } else {
    // A file whose content is not what the manifest names goes the way of any unstored one: the
    // old file stays, the entry is fetched again, and the bounded store failures end the run in
    // the download-error alert if the mirror keeps serving it.
    if (outcome == StoreOutcome::ContentMismatch) services_.trace.record("bad_checksum", {{"path", entry.path}});
    if (outcome == StoreOutcome::SizeMismatch) {
      services_.trace.record("bad_size", {{"path", entry.path},
                                          {"length", static_cast<double>(request.responseLength())}});
    }
    queue_.push_back(entry);
    countFailure = ++storeFailures_[entry.path] >= Updater::kStoreFailuresBeforeCounting;
  }
  stepThenCountFailure(countFailure);
  request.cancel();
}

// ---- the run ----

Updater::Updater(Services& services, FileStore& store, UpdaterHooks& hooks, ReleaseTrial* trial)
    : services_(services),
      store_(store),
      hooks_(hooks),
      trial_(trial),
      requests_(services.http),
      source_(services, hooks, requests_, [this](double s, std::function<void()> fn) { later(s, std::move(fn)); },
              ManifestSource::Events{[this] { send("state", kChecking); },
                                     [this](const std::string& text, double speed) {
                                       speed_ = speed;
                                       readMd5File(text);
                                     }}),
      queue_(services, hooks, store, requests_, [this](double s, std::function<void()> fn) { later(s, std::move(fn)); },
             speed_,
             DownloadQueue::Events{
                 [this](double stored, double total) {
                   send("progress", platform::Value::list(std::vector<platform::Value>{stored, total}));
                 },
                 [this] {
                   phase_ = Phase::Ending;
                   later(kEndDelay, [this] {
                     phase_ = Phase::Finished;
                     send("success", kEnterGame);
                   });
                   report("updateover");
                 }}) {}

Updater::~Updater() = default;

void Updater::send(const std::string& stateName, const platform::Value& value) {
  if (handler_) handler_(stateName, value);
}

void Updater::report(const std::string& event) { hooks_.sendReport(event, kReportLevel); }

void Updater::later(double seconds, std::function<void()> fn) {
  hooks_.performWithDelay(life_.guard(std::move(fn)), seconds);
}

void Updater::recordState(const std::string& state, const platform::Value& value) {
  state_ = state;
  stateValue_ = value;
}

std::string Updater::resourceVersion() const { return serverResourceVersion(services_.globals); }

void Updater::startRun(UpdateHandler handler, bool second, const std::string& manifestName) {
  phase_ = Phase::Fetching;
  handler_ = std::move(handler);
  isSecondRes_ = second;
  std::vector<std::string> mirrors;
  const platform::Value& resource = services_.globals.get("RESOURCE");
  // A resources element without text names no mirror: the first attempt brings up the alert.
  if (resource.isTable() && !resource.asTable()->array.empty() && resource.asTable()->array.front().isText()) {
    mirrors = *split(resource.asTable()->array.front().asText(), ",");
  }
  std::string key = services_.globals.text(kPublicKeySetting);
  // A key that is present but unusable never falls back to unchecked downloads.
  const Verification verification = key.empty()                           ? Verification::Off
                                    : platform::isEd25519PublicKeyHex(key) ? Verification::On
                                                                           : Verification::BadKey;
  source_.begin(std::move(mirrors), verification, std::move(key));
  readPacing();
  if (!second) canInflateSave_ = services_.http.canInflateSave();
  checkUpdate(manifestName);
}

void Updater::readPacing() {
  workers_ = kMaxWorkers;
  step_ = kDefaultStep;
  const auto read = [this](const char* name, double low, double high, bool whole, auto apply) {
    const platform::Value& v = services_.globals.get(name);
    if (v.isNil()) return;
    double d = 0;
    if (v.toNumber(&d) && d >= low && d <= high && (!whole || d == std::floor(d))) {
      apply(d);
    } else {
      services_.trace.record("bad_setting", {{"name", name}, {"value", v.toText()}});
    }
  };
  read(kWorkersSetting, 1, kWorkersCeiling, true, [this](double d) { workers_ = static_cast<int>(d); });
  read(kStepSetting, 0, kMaxStep, false, [this](double d) { step_ = d; });
}

void Updater::update(UpdateHandler h) {
  startRun(std::move(h), false, "md5" + services_.globals.text("LOCALETYPE") + ".zip");
  services_.native.setKeepScreenOn(true);
  report("checkupdate");
}

void Updater::updateSecond(UpdateHandler h) { startRun(std::move(h), true, "md51.zip"); }

void Updater::checkUpdate(const std::string& manifestName) {
  const auto target = services_.native.targetPlatform();
  if ((target == platform::TargetPlatform::IPhone || target == platform::TargetPlatform::IPad) &&
      services_.native.nativeLongBytes() >= 8) {
    is64Bit_ = true;
  }
  source_.attempt(manifestName);
}

void Updater::readMd5File(const std::string& manifestText) {
  Md5Map local = readLocalMd5File(store_);
  Difference diff = differingEntries(parseManifestView(manifestText), local);
  std::function<void(const std::string&)> beforeStore;
  if (trial_) {
    // A main run that changes files keeps the release it replaces, before its first store.
    if (!isSecondRes_ && !diff.entries.empty())
      trial_->runStarting(services_.globals.text("APPResVersion"),
                          services_.globals.text("AppVersion") + "_" + resourceVersion());
    beforeStore = [trial = trial_](const std::string& storedPath) { trial->beforeStore(storedPath); };
  }
  queue_.fill(std::move(diff), std::move(local),
              {source_.baseUrl(), is64Bit_, canInflateSave_, source_.verification(),
               services_.globals.isOn(kVerifyMd5Setting), workers_, step_, resumeOn(), std::move(beforeStore)});
  // Temp files of writes that a killed process never finished; no write of ours is under way
  // now, since every save runs to its end on this thread and no worker has started yet. A name
  // the index lists stays, and so does the kept partial of a queued entry whose value is the
  // one its bytes belong to.
  store_.removeLeftoverTempFiles([this](const std::string& relative) {
    return queue_.localIndex().count(relative) > 0 || queue_.isResumablePartial(relative);
  });
  phase_ = Phase::Downloading;
  const int count = queue_.progress().count;
  if (count > 0) send(STATES.at("kDownStart"), "0/" + std::to_string(count));
  later(kFrame, [this] { loadMd5File(); });
  report("startdownload");
}

bool Updater::resumeOn() const {
  const platform::Value& v = services_.globals.get(kResumeSetting);
  if (v.isNil()) return true;
  std::string text = v.toText();
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text != "0" && text != "false" && text != "off";
}

void Updater::loadMd5File() {
  if (queue_.startWorkers()) return;
  phase_ = Phase::Finished;
  send("success", kEnterGame);
}

void Updater::updateFinalResInfo() {
  queue_.saveIfUnsaved();
  auto& prefs = services_.prefs;
  auto& globals = services_.globals;
  const std::string key = globals.text("AppVersion") + "_" + resourceVersion();
  if (key != prefs.getString("resversion", "")) {
    prefs.setString("resversion", key);
    prefs.setString("LOCALETYPE", globals.text("LOCALETYPE"));
    prefs.flush();
    globals.set("APPResVersion", key);
  }
  if (isSecondRes_) {
    prefs.setString("SecondRes", "2");
    prefs.flush();
  } else if (trial_) {
    trial_->runRecorded();
  }
}

}  // namespace launch
