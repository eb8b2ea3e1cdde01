#include "launch/updater.h"

#include <algorithm>
#include <climits>
#include <cmath>

#include "launch/text.h"
#include "platform/digest.h"
#include "platform/inflate.h"
#include "platform/signature.h"

namespace launch {

namespace {

const char* const kTitle = "更新提示";
const char* const kMirrorsExhausted = "連接資原始伺服器失敗,請檢查您的網路。";
const char* const kDownloadError = "資源下載錯誤,請檢查您的網路。";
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
// A signature is 64 bytes; anything much longer is not one.
constexpr int64_t kMaxSignatureBytes = 1024;

bool isLower(char c) { return c >= 'a' && c <= 'z'; }
bool isUpper(char c) { return c >= 'A' && c <= 'Z'; }

bool isLocaleFolderAt(std::string_view s, size_t i) {
  return i + 7 <= s.size() && s[i] == '/' && isLower(s[i + 1]) && isLower(s[i + 2]) && s[i + 3] == '-' &&
         isUpper(s[i + 4]) && isUpper(s[i + 5]) && s[i + 6] == '/';
}

// The piece after the last "."; the whole path when it has none.
std::string_view extensionOf(std::string_view path) {
  size_t dot = path.rfind('.');
  return dot == std::string_view::npos ? path : path.substr(dot + 1);
}

bool isCompressedText(std::string_view path) {
  std::string_view ext = extensionOf(path);
  return ext == "lua" || ext == "txt" || ext == "plist";
}

// The md5 text of an entry's value: the piece before its first "_".
std::string_view md5Of(std::string_view value) { return value.substr(0, value.find('_')); }

}  // namespace

const std::map<std::string, std::string> Updater::STATES = {
    {"kDownStart", "downloadStart"},     {"kDownDone", "downloadDone"},     {"kUncompressStart", "uncompressStart"},
    {"kUncompressDone", "uncompressDone"}, {"unknown", "stateUnknown"},
};

const std::map<std::string, std::string> Updater::ERRORS = {
    {"kNetwork", "errorNetwork"},       {"kCreateFile", "errorCreateFile"}, {"kNoNewVersion", "errorNoNewVersion"},
    {"kUncompress", "errorUncompress"}, {"unknown", "errorUnknown"},
};

Updater::Updater(Services& services, FileStore& store, ReportHook report)
    : sendReport(std::move(report)), services_(services), store_(store) {
  performWithDelayGlobal = [this](std::function<void()> fn, double seconds) {
    auto id = std::make_shared<engine::TimerId>(0);
    *id = services_.loop.scheduleAfter(seconds, [this, id, fn = std::move(fn)] {
      timers_.erase(*id);
      fn();
    });
    timers_.insert(*id);
  };
  stopPerformWithDelayGlobal = [this] {
    for (auto id : timers_) services_.loop.cancel(id);
    timers_.clear();
  };
  showAlert = [this](const std::string& title, const std::string& message, const std::vector<std::string>& buttons,
                     std::function<void(int)> callback) {
    services_.native.showAlert(title, message, buttons, std::move(callback));
  };
}

Updater::~Updater() {
  *alive_ = false;
  for (auto id : timers_) services_.loop.cancel(id);
  auto live = std::move(live_);
  for (auto& [id, request] : live) request->cancel();
}

// ---- hooks and small helpers ----

void Updater::send(const std::string& stateName, const platform::Value& value) {
  if (handler) handler(stateName, value);
}

void Updater::report(const std::string& event) {
  if (sendReport) sendReport(event, kReportLevel);
}

void Updater::later(double seconds, std::function<void()> fn) {
  std::weak_ptr<bool> alive = alive_;
  performWithDelayGlobal(
      [alive, fn = std::move(fn)] {
        if (auto a = alive.lock(); a && *a) fn();
      },
      seconds);
}

uint64_t Updater::track(std::shared_ptr<platform::HttpRequest> request) {
  uint64_t id = ++nextToken_;
  live_.emplace(id, std::move(request));
  return id;
}

void Updater::release(uint64_t id) { live_.erase(id); }

std::string Updater::resourceVersion() const {
  const platform::Value& resource = services_.globals.get("RESOURCE");
  if (!resource.isTable()) return "";
  const platform::Value& xarg = resource.asTable()->field("xarg");
  return xarg.isTable() ? xarg.asTable()->field("resversion").toText() : "";
}

std::string Updater::storedPathOf(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  size_t i = 0;
  while (i < path.size()) {
    if (isLocaleFolderAt(path, i)) {
      out.push_back('/');
      i += 7;
    } else {
      out.push_back(path[i++]);
    }
  }
  return out;
}

std::string Updater::script64Url(std::string_view url) {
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

int Updater::timeoutFor(double size, double speed) {
  double seconds = std::ceil(10 + size / std::max(speed, 1.0));
  return seconds >= INT_MAX ? INT_MAX : static_cast<int>(seconds);
}

// ---- the run ----

void Updater::startRun(UpdateHandler h, bool second) {
  isSecondRes = second;
  handler = std::move(h);
  DOWNLOAD_URLS.clear();
  const platform::Value& resource = services_.globals.get("RESOURCE");
  // A resources element without text names no mirror: the first attempt brings up the alert.
  if (resource.isTable() && !resource.asTable()->array.empty() && resource.asTable()->array.front().isText()) {
    DOWNLOAD_URLS = *split(resource.asTable()->array.front().asText(), ",");
  }
  DOWNLOAD_URL_INDEX = 0;
  publicKeyHex_ = services_.globals.text(kPublicKeySetting);
  if (publicKeyHex_.empty()) {
    verification_ = Verification::Off;
  } else {
    // A key that is present but unusable never falls back to unchecked downloads.
    verification_ = platform::isEd25519PublicKeyHex(publicKeyHex_) ? Verification::On : Verification::BadKey;
  }
  readPacing();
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
  startRun(std::move(h), false);
  canInflateSave = services_.http.canInflateSave();
  checkUpdate("md5" + services_.globals.text("LOCALETYPE") + ".zip");
  services_.native.setKeepScreenOn(true);
  report("checkupdate");
}

void Updater::updateSecond(UpdateHandler h) {
  startRun(std::move(h), true);
  checkUpdate("md51.zip");
}

void Updater::checkUpdate(const std::string& manifestName) {
  const int64_t startedAt = services_.clock().wallSeconds();
  const auto target = services_.native.targetPlatform();
  if ((target == platform::TargetPlatform::IPhone || target == platform::TargetPlatform::IPad) &&
      services_.native.nativeLongBytes() >= 8) {
    is64Bit_ = true;
  }
  ++DOWNLOAD_URL_INDEX;
  if (DOWNLOAD_URL_INDEX > static_cast<int>(DOWNLOAD_URLS.size())) {
    DOWNLOAD_URL_INDEX = 0;
    std::weak_ptr<bool> alive = alive_;
    showAlert(kTitle, kMirrorsExhausted, kRetryButtons, [this, alive, manifestName](int button) {
      if (auto a = alive.lock(); !a || !*a) return;
      if (button == kExitButton) {
        services_.native.endProcess();
        return;
      }
      later(kFrame, [this, manifestName] { checkUpdate(manifestName); });
    });
    return;
  }
  DOWNLOAD_URL = DOWNLOAD_URLS[DOWNLOAD_URL_INDEX - 1] + "/" + resourceVersion() + "/";

  auto id = std::make_shared<uint64_t>(0);
  std::weak_ptr<bool> alive = alive_;
  auto request = services_.http.createRequest(
      platform::HttpMethod::Get, DOWNLOAD_URL + manifestName,
      [this, alive, id, manifestName, startedAt](const platform::HttpEvent& event, platform::HttpRequest& req) {
        if (auto a = alive.lock(); !a || !*a) return;
        const bool final = event.kind == platform::HttpEventKind::Completed ||
                           event.kind == platform::HttpEventKind::Failed ||
                           (event.kind == platform::HttpEventKind::Other && req.errorCode() != 0);
        onManifestEvent(event, req, manifestName, startedAt);
        if (final) release(*id);
      });
  request->setTimeout(kManifestTimeout);
  request->setMaxBodyBytes(kMaxInflatedBytes);
  *id = track(request);
  request->start();
  send("state", kChecking);
}

void Updater::retryManifest(const std::string& name, platform::HttpRequest& request) {
  later(kManifestRetry, [this, name] { checkUpdate(name); });
  request.cancel();
}

void Updater::onManifestEvent(const platform::HttpEvent& event, platform::HttpRequest& request,
                              const std::string& name, int64_t startedAt) {
  switch (event.kind) {
    case platform::HttpEventKind::Progress:
      return;
    case platform::HttpEventKind::Failed:
      retryManifest(name, request);
      return;
    case platform::HttpEventKind::Other:
      if (request.errorCode() != 0) retryManifest(name, request);
      return;
    case platform::HttpEventKind::Completed:
      break;
  }
  if (request.statusCode() != 200) {
    retryManifest(name, request);
    return;
  }
  const int64_t elapsed = std::max<int64_t>(1, services_.clock().wallSeconds() - startedAt);
  switch (verification_) {
    case Verification::Off:
      acceptManifest(request.responseText(), request.responseLength(), elapsed, name, request);
      return;
    case Verification::BadKey:
      services_.trace.record("bad_public_key", {});
      retryManifest(name, request);
      return;
    case Verification::On:
      fetchSignature(name, request.responseText(), elapsed);
      return;
  }
}

void Updater::acceptManifest(std::string_view manifest, int64_t length, int64_t elapsed, const std::string& name,
                             platform::HttpRequest& request) {
  downloadSpeed = std::max(1.0, static_cast<double>(length) / static_cast<double>(elapsed));
  auto text = platform::inflateWhole(manifest, static_cast<size_t>(kMaxInflatedBytes));
  if (!text) {
    // Not a manifest: the mirror is as good as unreachable.
    retryManifest(name, request);
    return;
  }
  readMd5File(*text);
}

void Updater::fetchSignature(const std::string& name, std::string manifest, int64_t elapsed) {
  auto id = std::make_shared<uint64_t>(0);
  auto body = std::make_shared<const std::string>(std::move(manifest));
  std::weak_ptr<bool> alive = alive_;
  auto request = services_.http.createRequest(
      platform::HttpMethod::Get, DOWNLOAD_URL + name + kSignatureSuffix,
      [this, alive, id, name, body, elapsed](const platform::HttpEvent& event, platform::HttpRequest& req) {
        if (auto a = alive.lock(); !a || !*a) return;
        const bool final = event.kind == platform::HttpEventKind::Completed ||
                           event.kind == platform::HttpEventKind::Failed ||
                           (event.kind == platform::HttpEventKind::Other && req.errorCode() != 0);
        onSignatureEvent(event, req, name, *body, elapsed);
        if (final) release(*id);
      });
  request->setTimeout(kManifestTimeout);
  request->setMaxBodyBytes(kMaxSignatureBytes);
  *id = track(request);
  request->start();
}

void Updater::onSignatureEvent(const platform::HttpEvent& event, platform::HttpRequest& request,
                               const std::string& name, const std::string& manifest, int64_t elapsed) {
  switch (event.kind) {
    case platform::HttpEventKind::Progress:
      return;
    case platform::HttpEventKind::Other:
      if (request.errorCode() == 0) return;
      break;
    case platform::HttpEventKind::Failed:
      break;
    case platform::HttpEventKind::Completed:
      if (request.statusCode() == 200 && platform::verifyEd25519(publicKeyHex_, manifest, request.responseText())) {
        acceptManifest(manifest, static_cast<int64_t>(manifest.size()), elapsed, name, request);
        return;
      }
      break;
  }
  // Without a valid signature the mirror's manifest is worth nothing: on to the next mirror.
  services_.trace.record("bad_signature", {{"url", request.url()}});
  retryManifest(name, request);
}

void Updater::readMd5File(const std::string& manifestText) {
  Md5Map local = readLocalMd5File(store_);
  // Temp files of writes that a killed process never finished; no write of ours is under way
  // now, since every save runs to its end on this thread. A name the index lists stays.
  store_.removeLeftoverTempFiles([&local](const std::string& relative) { return local.count(relative) > 0; });
  {
    const Md5View remote = parseManifestView(manifestText);
    Difference diff = differingEntries(remote, local);
    md5Array.assign(std::make_move_iterator(diff.entries.begin()), std::make_move_iterator(diff.entries.end()));
    totalSize = diff.totalSize;
  }
  downloadSize = 0;
  maxsave = 0;
  errorCount = 0;
  downloadIndex = 0;
  fileInfo.clear();
  pendingStarts_.clear();
  storeFailures_.clear();
  md5Count = static_cast<int>(md5Array.size());
  localMd5Map = std::move(local);
  if (md5Count > 0) send(STATES.at("kDownStart"), "0/" + std::to_string(md5Count));
  later(kFrame, [this] { loadMd5File(); });
  report("startdownload");
}

void Updater::loadMd5File() {
  if (md5Count <= 0) {
    send("success", kEnterGame);
    return;
  }
  const int n = std::min(workers_, md5Count);
  // The offsets scale with the step wait: 1 + i/n s at the default 1/60 s.
  const double scale = step_ / kDefaultStep;
  for (int i = 1; i <= n; ++i) later(scale * (1 + static_cast<double>(i) / n), [this] { downloadNextFile(); });
}

bool Updater::saveIndex() {
  if (!writeLocalMd5File(store_, localMd5Map)) return false;
  maxsave = 0;
  return true;
}

void Updater::updateFinalResInfo() {
  if (maxsave > 0) saveIndex();
  auto& prefs = services_.prefs;
  auto& globals = services_.globals;
  const std::string key = globals.text("AppVersion") + "_" + resourceVersion();
  if (key != prefs.getString("resversion", "")) {
    prefs.setString("resversion", key);
    prefs.setString("LOCALETYPE", globals.text("LOCALETYPE"));
    prefs.flush();
    globals.set("APPResVersion", key);
  }
  if (isSecondRes) {
    prefs.setString("SecondRes", "2");
    prefs.flush();
  }
}

// ---- the workers ----

void Updater::showDownloadErrorAlert() {
  stopPerformWithDelayGlobal();
  // The cancel took their request starts with it; back in the queue they are fetched after "重試".
  for (auto& pending : pendingStarts_) md5Array.push_back(std::move(pending.entry));
  pendingStarts_.clear();
  alertShowing = true;
  std::weak_ptr<bool> alive = alive_;
  showAlert(kTitle, kDownloadError, kRetryButtons, [this, alive](int button) {
    if (auto a = alive.lock(); !a || !*a) return;
    alertShowing = false;
    if (button == kExitButton) {
      services_.native.endProcess();
      return;
    }
    errorCount = 0;
    later(kFrame, [this] { loadMd5File(); });
  });
}

void Updater::downloadNextFile() {
  if (!md5Array.empty()) {
    if (errorCount >= kErrorLimit) {
      if (!alertShowing) showDownloadErrorAlert();
      return;
    }
    std::string entry = std::move(md5Array.front());
    md5Array.pop_front();
    const uint64_t token = ++nextToken_;
    pendingStarts_.push_back({token, entry});
    later(step_, [this, token] {
      auto it = std::find_if(pendingStarts_.begin(), pendingStarts_.end(),
                             [token](const PendingStart& p) { return p.token == token; });
      if (it == pendingStarts_.end()) return;
      std::string taken = std::move(it->entry);
      pendingStarts_.erase(it);
      downloadFile(taken);
    });
    return;
  }
  if (downloadIndex >= md5Count) {
    if (isEnd) return;
    isEnd = true;
    later(kEndDelay, [this] { send("success", kEnterGame); });
    report("updateover");
  }
}

bool Updater::isUsablePath(const std::string& path, const std::string& storedPath) const {
  // "md5.txt" at the top is the local index itself; a download must never replace it.
  return isSafeRelativePath(path) && isSafeRelativePath(storedPath) && storedPath != "md5.txt";
}

void Updater::downloadFile(const std::string& entry) {
  const EntryParts parts = cutEntry(entry);
  const std::string path(parts.path);
  const std::string storedPath = storedPathOf(path);
  if (!isUsablePath(path, storedPath)) {
    services_.trace.record("skipped_path", {{"path", path}});
    ++downloadIndex;  // finished for this run, like an entry the mirror refuses
    downloadNextFile();
    return;
  }
  std::string url = DOWNLOAD_URL + path;
  if (is64Bit_) url = script64Url(url);
  const int timeout = timeoutFor(entrySize(parts.value), downloadSpeed);
  fileInfo[entry] = services_.clock().wallSeconds();

  auto id = std::make_shared<uint64_t>(0);
  std::weak_ptr<bool> alive = alive_;
  auto request = services_.http.createRequest(
      platform::HttpMethod::Get, url,
      [this, alive, id, entry](const platform::HttpEvent& event, platform::HttpRequest& req) {
        if (auto a = alive.lock(); !a || !*a) return;
        const bool final = event.kind == platform::HttpEventKind::Completed ||
                           event.kind == platform::HttpEventKind::Failed ||
                           (event.kind == platform::HttpEventKind::Other && req.errorCode() != 0);
        downloadFileBack(event, entry, req);
        if (final) release(*id);
      });
  request->setTimeout(timeout);
  *id = track(request);
  request->start();
}

Updater::StoreOutcome Updater::storeResponse(platform::HttpRequest& request, const std::string& storedPath,
                                             std::string_view value) {
  // Empty: stored unchecked. With a key every entry must name an MD5, or nothing is stored.
  std::string_view expected;
  if (verification_ != Verification::Off) {
    expected = md5Of(value);
    if (!platform::isMd5Hex(expected)) return StoreOutcome::ContentMismatch;
  }
  const auto outcomeOf = [](int64_t saved) {
    if (saved > 0) return StoreOutcome::Stored;
    return saved == platform::kSaveContentMismatch ? StoreOutcome::ContentMismatch : StoreOutcome::NotStored;
  };
  const std::string target = store_.downloadPath() + storedPath;
  if (!isCompressedText(storedPath)) return outcomeOf(request.saveResponse(target, expected));
  if (canInflateSave) return outcomeOf(request.inflateAndSaveResponse(target, kMaxInflatedBytes, expected));
  auto text = platform::inflateWhole(request.responseText(), static_cast<size_t>(kMaxInflatedBytes));
  if (!text) return StoreOutcome::NotStored;
  if (!expected.empty() && !platform::sameMd5Hex(platform::md5Hex(*text), expected))
    return StoreOutcome::ContentMismatch;
  return store_.saveFileAtomically(*text, storedPath) ? StoreOutcome::Stored : StoreOutcome::NotStored;
}

void Updater::onStored(const std::string& entry, const std::string& storedPath) {
  const EntryParts parts = cutEntry(entry);
  const double size = entrySize(parts.value);
  auto started = fileInfo.find(entry);
  const int64_t since = started == fileInfo.end() ? services_.clock().wallSeconds() : started->second;
  const int64_t elapsed = std::max<int64_t>(1, services_.clock().wallSeconds() - since);
  const double rate = size / static_cast<double>(elapsed);
  downloadSpeed = std::max(1.0, downloadSpeed + (rate - downloadSpeed) / 2);
  const std::string value(parts.value);
  localMd5Map.insert_or_assign(std::string(parts.path), value);
  localMd5Map.insert_or_assign(storedPath, value);
  storeFailures_.erase(entry);
  ++maxsave;
  ++downloadIndex;
  downloadSize += size;
  send("progress", platform::Value::list(std::vector<platform::Value>{downloadSize, totalSize}));
  if (maxsave > kSaveEvery) saveIndex();
  errorCount = 0;
}

void Updater::downloadFileBack(const platform::HttpEvent& event, const std::string& entry,
                               platform::HttpRequest& request) {
  switch (event.kind) {
    case platform::HttpEventKind::Progress:
      return;
    case platform::HttpEventKind::Failed:
      md5Array.push_back(entry);
      later(step_, [this] {
        if (maxsave > 0) saveIndex();
        downloadNextFile();
      });
      request.cancel();
      ++errorCount;
      return;
    case platform::HttpEventKind::Other:
      if (request.errorCode() == 0) return;
      md5Array.push_back(entry);
      later(step_, [this] { downloadNextFile(); });
      request.cancel();
      ++errorCount;
      return;
    case platform::HttpEventKind::Completed:
      break;
  }
  const int status = request.statusCode();
  if (status != 200) {
    request.cancel();
    if (status >= 400) {
      ++downloadIndex;
    } else {
      md5Array.push_back(entry);
    }
    downloadNextFile();
    ++errorCount;  // after the step, which still sees the count without this failure
    return;
  }
  const EntryParts parts = cutEntry(entry);
  const std::string storedPath = storedPathOf(parts.path);
  store_.checkPath(storedPath);
  bool countFailure = false;
  const StoreOutcome outcome = storeResponse(request, storedPath, parts.value);
  if (outcome == StoreOutcome::Stored) {
    onStored(entry, storedPath);
  } else {
    // A file whose content is not what the manifest names goes the way of any unstored one: the
    // old file stays, the entry is fetched again, and the bounded store failures end the run in
    // the download-error alert if the mirror keeps serving it.
    if (outcome == StoreOutcome::ContentMismatch) services_.trace.record("bad_checksum", {{"path", std::string(parts.path)}});
    md5Array.push_back(entry);
    countFailure = ++storeFailures_[entry] >= kStoreFailuresBeforeCounting;
  }
  downloadNextFile();
  if (countFailure) ++errorCount;
  request.cancel();
}

}  // namespace launch
