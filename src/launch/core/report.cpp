#include "launcher/launch/core/report.h"

#include <algorithm>

#include "launcher/launch/core/json_text.h"
#include "launcher/launch/core/url_path.h"

namespace launcher::launch {

namespace {

// Anything shorter cannot be a usable endpoint; an empty override switches reports off.
constexpr size_t kMinReportUrlBytes = 16;

void addIfPresent(Reporter::Fields& fields, const char* name, platform::Value value) {
  if (!value.isNil()) fields.emplace_back(name, std::move(value));
}

void addIfPresent(Reporter::Fields& fields, const char* name, const std::optional<std::string>& value) {
  if (value) fields.emplace_back(name, platform::Value(*value));
}

void layOver(Reporter::Fields& fields, const Reporter::Fields& extra) {
  for (const auto& [name, value] : extra) {
    const std::string& wanted = name;  // a structured binding cannot be captured by every compiler
    auto same = std::find_if(fields.begin(), fields.end(), [&wanted](const auto& f) { return f.first == wanted; });
    if (same != fields.end()) {
      same->second = value;
    } else {
      fields.emplace_back(name, value);
    }
  }
}

std::string jsonValue(const platform::Value& value) {
  return value.isNumber() ? jsonNumber(value.asNumber()) : jsonString(value.toText());
}

}  // namespace

Reporter::Reporter(platform::HttpClient& http, platform::Globals& globals, platform::Native& native,
                   DeviceBridge& device, platform::Log& log, platform::Trace& trace)
    : globals_(globals), native_(native), device_(device), log_(log), trace_(trace), requests_(http, RequestGroup::AtEnd::LetFinish) {}

bool Reporter::gateOpen(double level) const {
  double highest = 0;
  // A LOGLEVEL that is not a number (an empty override, say) sends nothing.
  if (!globals_.get("LOGLEVEL").toNumber(&highest)) return false;
  if (level > highest) return false;
  if (!globals_.has("REPORTURL")) return false;
  return globals_.text("REPORTURL").size() >= kMinReportUrlBytes;
}

Reporter::Fields Reporter::builtInFields(const std::string& event) {
  Fields fields;
  fields.emplace_back("idfa", native_.advertisingId());
  addIfPresent(fields, "deviceType", device_.platform());
  fields.emplace_back("deviceVersion", native_.osVersion());
  fields.emplace_back("deviceModel", native_.deviceModel());
  addIfPresent(fields, "appVersion", device_.getAppVersion());
  addIfPresent(fields, "bid", device_.getBundleID());
  fields.emplace_back("openudid", native_.openUdid());
  addIfPresent(fields, "fvalue", globals_.get("FVALUE"));
  if (globals_.has("APPResVersion")) {
    fields.emplace_back("resVersion", globals_.get("APPResVersion"));
  } else if (globals_.has("AppVersion")) {
    fields.emplace_back("resVersion", globals_.text("AppVersion") + ".0");
  }
  fields.emplace_back("event", event);
  fields.insert(fields.end(), releaseFields_.begin(), releaseFields_.end());
  return fields;
}

void Reporter::setReleaseField(const std::string& name, platform::Value value) {
  for (auto& [existing, old] : releaseFields_) {
    if (existing == name) {
      old = std::move(value);
      return;
    }
  }
  releaseFields_.emplace_back(name, std::move(value));
}

std::string Reporter::body(const Fields& fields, const std::string& mac) {
  std::string out = "{";
  for (const auto& [name, value] : fields) {
    out += jsonString(name);
    out += ':';
    out += jsonValue(value);
    out += ',';
  }
  out += "\"mac\":";
  out += jsonString(mac);
  out += '}';
  return out;
}

void Reporter::armDecision(Fields fields) {
  countable_ = true;
  decision_ = std::move(fields);
}

void Reporter::sendDecision(const std::string& handoverKey, double updateBytes) {
  if (!decision_) return;
  Fields extra = std::move(*decision_);
  decision_.reset();
  extra.emplace_back("handover", platform::Value(handoverKey));
  extra.emplace_back("updateBytes", platform::Value(updateBytes));
  // Level 1: a studio that asked counts every device, at the built-in LOGLEVEL too.
  sendReport("decision", 1, extra);
}

void Reporter::sendDownloadFailed(const std::string& reason) {
  if (countable_) sendReport("downloadfailed", 1, {{"reason", platform::Value(reason)}});
}

void Reporter::trustReportUrl(const std::string& url) {
  if (const auto origin = urlOrigin(url)) trustedOrigins_.insert(*origin);
}

void Reporter::sendReport(const std::string& event, double level, const Fields& extra) {
  if (!gateOpen(level)) return;
  Fields fields = builtInFields(event);
  layOver(fields, extra);

  platform::Log& log = log_;  // a report may outlive this object; the log outlives both
  auto request = requests_.create(platform::HttpMethod::Post, globals_.text("REPORTURL"),
                                 [&log](const platform::HttpEvent& e, platform::HttpRequest& r) {
                                   if (e.kind == platform::HttpEventKind::Completed && r.statusCode() == 200)
                                     log.write(r.responseText());
                                 });
  if (!request) return;

  if (!keysWarned_ && (globals_.text("REPORTAPPID").empty() || globals_.text("REPORTAPIKEY").empty())) {
    // Sent all the same, with the empty value; the service will refuse them.
    log_.write("reports: REPORTAPPID or REPORTAPIKEY is not set; the key headers go empty");
    keysWarned_ = true;
  }
  std::string text = body(fields, native_.advertisingId());
  request->setBody(text);
  // The keys go to the report host alone, never to one a redirect names.
  request->setFollowRedirects(false);
  // An unsigned configuration may move the reports elsewhere, but not the keys with them.
  const std::optional<std::string> origin = urlOrigin(request->url());
  if (origin && trustedOrigins_.count(*origin) > 0) {
    request->addHeader("X-Parse-Application-Id: " + globals_.text("REPORTAPPID"));
    request->addHeader("X-Parse-REST-API-Key: " + globals_.text("REPORTAPIKEY"));
  } else if (!withheldTraced_) {
    withheldTraced_ = true;
    trace_.record("report_keys_withheld", {{"url", request->url()}});
  }
  request->addHeader("Content-Type: application/json");
  request->start();
  trace_.record("report", {{"body", platform::Value(std::move(text))}});
}

}  // namespace launcher::launch
