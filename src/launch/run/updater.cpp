#include "launcher/launch/run/updater.h"

#include <algorithm>
#include <cctype>
#include <cmath>

#include "launcher/formats/sha_list.h"
#include "launcher/formats/line_escape.h"
#include "launcher/launch/core/package_define.h"
#include "launcher/launch/core/text.h"
#include "launcher/launch/release/release_trial.h"
#include "launcher/launch/trust/key_rotation.h"
#include "launcher/launch/trust/signed_documents.h"

namespace launcher::launch {

namespace {

const char* const kChecking = "檢查資源更新";
const char* const kEnterGame = "進入遊戲";
constexpr int kReportLevel = 2;
constexpr double kFrame = 1.0 / 30;
// A step wait longer than this is a typo, not a pace.
constexpr double kMaxStep = 1;
constexpr double kEndDelay = 1.0 / 15;
// How long a comparison waits for a delta index still on its way; then no deltas this run.
constexpr double kIndexWait = 0.5;

// The resversion attribute of the server configuration's resources element; "" without one.
std::string serverResourceVersion(const platform::Globals& globals) {
  const platform::Value& resource = globals.get("RESOURCE");
  if (!resource.isTable()) return "";
  const platform::Value& xarg = resource.asTable()->field("xarg");
  return xarg.isTable() ? xarg.asTable()->field("resversion").toText() : "";
}

}  // namespace

bool Updater::announced(const platform::Globals& globals, const char* attribute, const std::string& version) {
  const platform::Value& resource = globals.get("RESOURCE");
  if (!resource.isTable() || version.empty()) return false;
  const platform::Value& xarg = resource.asTable()->field("xarg");
  if (!xarg.isTable()) return false;
  const platform::Value& listed = xarg.asTable()->field(attribute);
  if (!listed.isText()) return false;
  const auto versions = split(listed.asText(), ",");
  return versions && std::any_of(versions->begin(), versions->end(),
                                 [&version](const std::string& v) { return trim(v) == version; });
}

const std::map<std::string, std::string> Updater::STATES = {
    {"kDownStart", "downloadStart"},     {"kDownDone", "downloadDone"},     {"kUncompressStart", "uncompressStart"},
    {"kUncompressDone", "uncompressDone"}, {"unknown", "stateUnknown"},
};

const std::map<std::string, std::string> Updater::ERRORS = {
    {"kNetwork", "errorNetwork"},     {"kCreateFile", "errorCreateFile"}, {"kNoNewVersion", "errorNoNewVersion"},
    {"kUncompress", "errorUncompress"}, {"unknown", "errorUnknown"},
};

Updater::Run::Run(Updater& owner, RunInputs runInputs)
    : updater(owner),
      inputs(std::move(runInputs)),
      requests(std::in_place, owner.services_.http),
      source(owner.services_, owner.hooks_, *requests,
             [this](double s, std::function<void()> fn) { later(s, std::move(fn)); },
             ManifestSource::Events{[this] {
                                      updater.send("state", kChecking);
                                      updater.fetchDeltaIndex(*this);
                                    },
                                    [this](const std::string& text, double speed) {
                                      updater.readMd5File(*this, text, speed);
                                    }},
             inputs, life) {}

void Updater::Run::later(double seconds, std::function<void()> fn) {
  Updater& owner = updater;
  owner.hooks_.performWithDelay(life.guard([&owner, fn = std::move(fn)] {
                                  // Called from the loop: no retired run's call is on the stack.
                                  owner.retired_.clear();
                                  fn();
                                }),
                                seconds);
}

void Updater::Run::retire() {
  life.end();
  requests.reset();
}

Updater::Updater(Services& services, FileStore& store, UpdaterHooks& hooks, ReleaseTrial* trial)
    : services_(services), store_(store), hooks_(hooks), trial_(trial) {}

Updater::~Updater() = default;

double Updater::downloadSpeed() const {
  return run_ && run_->runner ? run_->runner->plan().counters().speed : lastSpeed_;
}

DownloadPlan::Progress Updater::progress() const {
  return run_ && run_->runner ? run_->runner->plan().progress() : DownloadPlan::Progress{};
}

void Updater::send(const std::string& stateName, const platform::Value& value) {
  if (handler_) handler_(stateName, value);
}

void Updater::report(const std::string& event, const ReportFields& extra) {
  hooks_.sendReport(event, kReportLevel, extra);
}

void Updater::recordState(const std::string& state, const platform::Value& value) {
  state_ = state;
  stateValue_ = value;
}

RunInputs Updater::readInputs(bool second) {
  RunInputs inputs;
  inputs.second = second;
  inputs.locale = services_.globals.text("LOCALETYPE");
  inputs.manifestName = second ? "md51.zip" : "md5" + inputs.locale + ".zip";
  const platform::Value& resource = services_.globals.get("RESOURCE");
  // A resources element without text names no mirror: the first attempt brings up the alert.
  if (resource.isTable() && !resource.asTable()->array.empty() && resource.asTable()->array.front().isText()) {
    inputs.mirrors = *split(resource.asTable()->array.front().asText(), ",");
  }
  if (inputs.mirrors.size() > RunLimits::kMaxMirrors) {
    // A pass over 60,000 dead mirrors would take most of a day before the alert.
    services_.trace.record("mirrors_dropped", {{"kept", static_cast<double>(RunLimits::kMaxMirrors)},
                                               {"dropped", static_cast<double>(inputs.mirrors.size() - RunLimits::kMaxMirrors)}});
    inputs.mirrors.resize(RunLimits::kMaxMirrors);
  }
  inputs.resourceVersion = serverResourceVersion(services_.globals);
  inputs.publicKeyHex = trustedKeys(services_.globals, services_.prefs);
  inputs.channel = updateChannel(services_.globals);
  // A key that is present but unusable never falls back to unchecked downloads.
  inputs.verification = inputs.publicKeyHex.empty()       ? Verification::Off
                        : isKeyList(inputs.publicKeyHex) ? Verification::On
                                                         : Verification::BadKey;
  inputs.verifyMd5 = services_.globals.isOn(kVerifyMd5Setting);
  readPacing(inputs);
  inputs.resume = resumeOn();
  inputs.deltas = switchOn(kDeltasSetting, true);
  return inputs;
}

void Updater::startRun(UpdateHandler handler, bool second, std::string version, std::optional<std::string> mirrors) {
  lastSpeed_ = downloadSpeed();
  RunInputs inputs = readInputs(second);
  if (!version.empty()) inputs.resourceVersion = std::move(version);
  if (mirrors) inputs.mirrors = *split(*mirrors, ",");
  // The delta index of the version, and its SHA-256 list compressed, where the server announces them.
  inputs.deltas = inputs.deltas && announced(services_.globals, kDeltasAttribute, inputs.resourceVersion);
  inputs.compressedShaList = announced(services_.globals, formats::kCompressedShaListAttribute, inputs.resourceVersion);
  inputs.removals = !second && announced(services_.globals, kRemovalsAttribute, inputs.resourceVersion);
  if (run_ && phase_ != Phase::Finished) {
    services_.trace.record("run_replaced", {});
    // What the old run stored stays known to the next comparison.
    if (run_->runner) run_->runner->recordIndex();
  }
  if (run_) {
    run_->retire();
    retired_.push_back(std::move(run_));
  }
  phase_ = Phase::Fetching;
  handler_ = std::move(handler);
  run_ = std::make_unique<Run>(*this, std::move(inputs));
  checkUpdate(*run_);
}

void Updater::readPacing(RunInputs& inputs) {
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
  read(kWorkersSetting, 1, kWorkersCeiling, true, [&](double d) { inputs.workers = static_cast<int>(d); });
  read(kStepSetting, 0, kMaxStep, false, [&](double d) { inputs.step = d; });
}

void Updater::update(UpdateHandler h, std::string version, std::optional<std::string> mirrors) {
  startRun(std::move(h), false, std::move(version), std::move(mirrors));
  services_.native.setKeepScreenOn(true);
  report("checkupdate");
}

void Updater::updateSecond(UpdateHandler h) { startRun(std::move(h), true, ""); }

void Updater::checkUpdate(Run& run) {
  const auto target = services_.native.targetPlatform();
  if ((target == platform::TargetPlatform::IPhone || target == platform::TargetPlatform::IPad) &&
      services_.native.nativeLongBytes() >= 8) {
    is64Bit_ = true;
  }
  run.source.attempt();
}

void Updater::fetchDeltaIndex(Run& run) {
  const RunInputs& in = run.inputs;
  if (!in.deltas) return;
  // A delta needs an old content on the device: a fresh install asks for no index.
  if (!run.holdsFiles) run.holdsFiles = !readLocalMd5File(store_).empty();
  if (!*run.holdsFiles) return;
  // Beside each manifest attempt, from the same mirror; the previous attempt's index goes with it.
  run.offers.reset();
  run.deltaIndex = std::make_unique<DeltaIndexSource>(services_, *run.requests);
  run.deltaIndex->fetch({run.source.baseUrl(), in.manifestName, in.resourceVersion, in.locale,
                         in.verification == Verification::On ? in.publicKeyHex : ""},
                        run.life.guard([&run](DeltaOffers offers) {
                          run.offers = std::move(offers);
                          if (!run.afterIndex) return;
                          auto next = std::move(run.afterIndex);
                          run.afterIndex = nullptr;
                          next();
                        }));
}

void Updater::readMd5File(Run& run, const std::string& manifestText, double speed) {
  const RunInputs& in = run.inputs;
  if (!in.removals || in.verification == Verification::BadKey) {
    compareWithIndex(run, manifestText, speed);
    return;
  }
  auto text = std::make_shared<std::string>(manifestText);
  run.removalList = std::make_unique<RemovalListSource>(services_, *run.requests);
  run.removalList->fetch({run.source.baseUrl(), in.manifestName, in.resourceVersion, in.locale,
                          in.verification == Verification::On ? in.publicKeyHex : ""},
                         run.life.guard([this, &run, text, speed](std::vector<formats::RemovalEntry> entries) {
                           run.removals = removalsBeyond(std::move(entries), parseManifestView(*text));
                           compareWithIndex(run, *text, speed);
                         }));
}

void Updater::applyRemovalList(Run& run, Md5Map& local, bool indexWritten) {
  if (run.removals.empty()) return;
  const auto removed = applyRemovals(run.removals, local, store_, [this](const std::string& relative) {
    if (trial_) trial_->beforeStore(relative);
  });
  run.removals.clear();
  for (const auto& path : removed) services_.trace.record("removed", {{"path", path}});
  // The files went first, then the entries: a kill between leaves entries for missing files,
  // which nothing fetches again and no lookup finds, never a file no index knows shadowing a
  // packaged one.
  if (!removed.empty() && !indexWritten) writeLocalMd5File(store_, local);
}

void Updater::compareWithIndex(Run& run, const std::string& manifestText, double speed) {
  Md5Map local = readLocalMd5File(store_);
  Difference diff = differingEntries(parseManifestView(manifestText), local);
  const bool holdsAny = std::any_of(diff.entries.begin(), diff.entries.end(), [&local](const ManifestEntry& e) {
    return local.count(e.path) > 0 || local.count(e.indexPath) > 0;
  });
  if (!holdsAny || !run.deltaIndex) {
    startDownloads(run, std::move(diff), std::move(local), speed, {});
    return;
  }
  if (run.offers) {
    startDownloads(run, std::move(diff), std::move(local), speed, std::move(*run.offers));
    return;
  }
  // The index, asked beside the manifest, is still on its way: the comparison waits for it at
  // most kIndexWait, then goes on without deltas.
  auto compared = std::make_shared<std::pair<Difference, Md5Map>>(std::move(diff), std::move(local));
  run.afterIndex = [this, &run, compared, speed] {
    startDownloads(run, std::move(compared->first), std::move(compared->second), speed,
                   run.offers ? std::move(*run.offers) : DeltaOffers{});
  };
  run.later(kIndexWait, [this, &run] {
    if (!run.afterIndex) return;
    services_.trace.record("delta_index", {{"reason", "late"}});
    run.deltaIndex.reset();
    auto next = std::move(run.afterIndex);
    run.afterIndex = nullptr;
    next();
  });
}

void Updater::startDownloads(Run& run, Difference diff, Md5Map local, double speed, DeltaOffers offers) {
  const RunInputs& in = run.inputs;
  // A step wait of 0 (the fast lane, a package setting) drops the fixed waits before the first
  // file and after the last with it; every other pace, the default above all, keeps them.
  const double beforeFirst = in.step == 0 ? 0 : kFrame, afterLast = in.step == 0 ? 0 : kEndDelay;
  std::function<void(const std::string&)> beforeStore;
  if (trial_) {
    // A main run that changes files keeps the release it replaces, before its first store.
    if (!in.second && (!diff.entries.empty() || !run.removals.empty()))
      trial_->runStarting(services_.globals.text("APPResVersion"),
                          services_.globals.text("AppVersion") + "_" + in.resourceVersion);
    beforeStore = [trial = trial_](const std::string& storedPath) { trial->beforeStore(storedPath); };
  }
  // The bases a delta may start from are the contents the device held when the run began: the
  // local values of the differing entries (all a delta is looked up by), not a copy of the index.
  Md5Map held;
  if (!offers.empty()) {
    for (const ManifestEntry& entry : diff.entries)
      for (const std::string* key : {&entry.path, &entry.indexPath})
        if (const auto it = local.find(*key); it != local.end()) held.insert_or_assign(it->first, it->second);
  }
  applyRemovalList(run, local, /*indexWritten=*/!diff.entries.empty());
  if (!diff.entries.empty()) beginChanges(in, diff, local);
  run.runner = std::make_unique<DownloadRunner>(
      services_, hooks_, store_, *run.requests,
      [&run](double s, std::function<void()> fn) { run.later(s, std::move(fn)); },
      DownloadRunner::Events{[this](double stored, double total) {
                               send("progress", platform::Value::list(std::vector<platform::Value>{stored, total}));
                             },
                             [this, &run, afterLast] {
                               phase_ = Phase::Ending;
                               run.later(afterLast, [this] {
                                 phase_ = Phase::Finished;
                                 send("success", kEnterGame);
                               });
                               report("updateover");
                             }},
      DownloadRunner::Source{run.source.baseUrl(), is64Bit_, in.verification, in.verifyMd5, in.workers,
                             in.step, in.resume, std::move(beforeStore), run.source.shaList(),
                             trial_ != nullptr && trial_->on()},
      DownloadPlan(std::move(diff), std::move(local), speed), run.life);
  if (!offers.empty()) run.runner->planDeltas(std::move(offers), held);
  const DownloadRunner& runner = *run.runner;
  // Temp files of writes that a killed process never finished; no write of ours is under way
  // now, since every save runs to its end on this thread and no worker has started yet. A name
  // the index lists stays, and so does the kept partial of a queued entry whose value is the
  // one its bytes belong to.
  store_.removeLeftoverTempFiles([&runner](const std::string& relative) {
    return runner.plan().index().count(relative) > 0 || runner.isResumablePartial(relative);
  });
  phase_ = Phase::Downloading;
  const DownloadPlan::Progress planned = runner.plan().progress();
  const int count = planned.count;
  ReportFields cost;
  if (count > 0) {
    // What this update will cost on the wire, before its first byte, for the trace and, when the
    // server announced deltas, the studio's reports; a plain mirror's report has no extra field.
    services_.trace.record("downloadStart", {{"files", static_cast<double>(count)},
                                             {"bytes", planned.plannedBytes},
                                             {"deltas", static_cast<double>(planned.deltas)}});
    if (in.deltas)
      cost = {{"downloadFiles", count}, {"downloadBytes", planned.plannedBytes}, {"downloadDeltas", planned.deltas}};
    send(STATES.at("kDownStart"), "0/" + std::to_string(count));
  }
  run.later(beforeFirst, [this, &run] { loadMd5File(run); });
  report("startdownload", cost);
  hooks_.runPlanned(in.second ? services_.globals.text("APPResVersion")
                              : services_.globals.text("AppVersion") + "_" + in.resourceVersion,
                    planned.plannedBytes);
}

bool Updater::switchOn(const char* setting, bool unset) const {
  const platform::Value& v = services_.globals.get(setting);
  if (v.isNil()) return unset;
  std::string text = v.toText();
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text != "0" && text != "false" && text != "off";
}

bool Updater::resumeOn() const { return switchOn(kResumeSetting, true); }

void Updater::loadMd5File(Run& run) {
  if (run.runner->startWorkers()) return;
  phase_ = Phase::Finished;
  send("success", kEnterGame);
}

std::optional<Updater::UnfinishedRun> Updater::unfinishedRun(const platform::Preferences& prefs) {
  if (!prefs.contains(kUnfinishedRunSetting)) return std::nullopt;
  const std::string text = prefs.getString(kUnfinishedRunSetting, "");
  if (text.empty()) return std::nullopt;
  // The version, a line end, the mirrors; each escaped, so neither holds a line end of its own.
  const size_t end = text.find('\n');
  UnfinishedRun run;
  run.version = formats::unescapeLineText(std::string_view(text).substr(0, end)).value_or(text.substr(0, end));
  if (end != std::string::npos) run.mirrors = formats::unescapeLineText(std::string_view(text).substr(end + 1)).value_or("");
  return run;
}

bool Updater::handOverUndoesCutRun() const { return trial_ != nullptr && trial_->undoesCutRunAtHandOver(); }

void Updater::updateFinalResInfo() {
  if (run_ && run_->runner) run_->runner->recordIndex();
  auto& prefs = services_.prefs;
  auto& globals = services_.globals;
  const std::string version = run_ ? run_->inputs.resourceVersion : serverResourceVersion(globals);
  const std::string key = globals.text("AppVersion") + "_" + version;
  if (key != prefs.getString("resversion", "")) {
    prefs.setString("resversion", key);
    prefs.setString("LOCALETYPE", run_ ? run_->inputs.locale : globals.text("LOCALETYPE"));
    prefs.flush();
    globals.set("APPResVersion", key);
  }
  if (run_ && run_->inputs.second) {
    prefs.setString("SecondRes", "2");
    prefs.flush();
  } else {
    if (trial_) trial_->runRecorded();
    if (prefs.contains(kUnfinishedRunSetting)) {
      prefs.remove(kUnfinishedRunSetting);
      prefs.flush();
    }
  }
}

void Updater::beginChanges(const RunInputs& in, const Difference& diff, Md5Map& local) {
  // Until a file is stored its old entry would vouch for whatever a cut run left at its place,
  // so the index on disk forgets every file this run replaces before the first is touched: a
  // killed run leaves no entry that names other content than its file's.
  bool forgot = false;
  for (const ManifestEntry& entry : diff.entries) {
    forgot = local.erase(entry.path) > 0 || forgot;
    forgot = local.erase(entry.indexPath) > 0 || forgot;
  }
  // `local` is the index on disk less these entries.
  if (forgot) writeForgettingLocalMd5File(store_, local);
  if (in.second) return;
  // The version gate reads this at the next launch: the tree is partial until this run ends.
  std::string mirrors;
  for (const auto& m : in.mirrors) mirrors += (mirrors.empty() ? "" : ",") + m;
  services_.prefs.setString(kUnfinishedRunSetting,
                            formats::escapeLineText(in.resourceVersion) + "\n" + formats::escapeLineText(mirrors));
  services_.prefs.flush();
}

}  // namespace launcher::launch
