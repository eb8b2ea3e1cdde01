#pragma once
// Fire-and-forget event reports to the analytics endpoint: one POST of a small JSON object per
// milestone. Nothing waits for a report, nothing retries it, and its failure changes nothing.
// A report still in flight when the reporter goes away runs to its end. Main thread only.

#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "launcher/launch/core/device_bridge.h"
#include "launcher/launch/core/request_group.h"
#include "launcher/platform/globals.h"
#include "launcher/platform/http.h"
#include "launcher/platform/native.h"
#include "launcher/platform/trace.h"
#include "launcher/platform/value.h"

namespace launcher::launch {

// The package setting that turns countable reports on without a rollout or a channel. Mixed case,
// so no server configuration can switch it.
inline constexpr const char* kCountableReportsSetting = "CountableReports";

// Extra members of a report given by a caller; each value a number (written bare) or a text (quoted).
using ReportFields = std::vector<std::pair<std::string, platform::Value>>;

class Reporter {
 public:
  using Fields = ReportFields;

  Reporter(platform::HttpClient& http, platform::Globals& globals, platform::Native& native, DeviceBridge& device,
           platform::Log& log, platform::Trace& trace);

  // Starts one report request when `level` is not above LOGLEVEL and REPORTURL is longer than 15
  // bytes, both read now; otherwise, and when LOGLEVEL does not read as a number, sends nothing.
  // Returns at once. Extra fields replace same-named built-in ones or are added after them;
  // "mac" always closes the body. A status-200 answer is written to the log; nothing else is.
  // The key headers go only to the scheme, host and port of a URL trusted here (the package's
  // own REPORTURL, and with a public key that of a signed configuration); a report to any other
  // host is sent without them, and the trace says so once ("report_keys_withheld").
  void sendReport(const std::string& event, double level, const Fields& extra = {});
  // A field every later report carries after the built-in ones (the release channel, the
  // rollout decision); setting a name again replaces its value. None are set by default.
  void setReleaseField(const std::string& name, platform::Value value);
  // Trusts the origin of `url` with the key headers; an URL without one changes nothing.
  void trustReportUrl(const std::string& url);

  // Countable reports, which a studio asks for (a rollout or a channel in the server
  // configuration, or the package setting kCountableReportsSetting): from this call on, the next
  // sendDecision sends one "decision" report (level 1) with `fields` and the decision, and a
  // failed update is reported. Off by default: then reports are exactly the built-in ones.
  void armDecision(Fields fields);
  bool countable() const { return countable_; }
  // The version key the launch will hand over and the bytes its update fetches (0 without one):
  // sends the armed "decision" report once per arm; nothing when none is armed.
  void sendDecision(const std::string& handoverKey, double updateBytes);
  // An update that stopped at the download-error alert, with the traced name of its last failure
  // ("downloadfailed", level 1); only with countable reports.
  void sendDownloadFailed(const std::string& reason);

  // The JSON body for `fields`, then "mac": no white space between tokens.
  static std::string body(const Fields& fields, const std::string& mac);

 private:
  bool gateOpen(double level) const;
  Fields builtInFields(const std::string& event);

  platform::Globals& globals_;
  platform::Native& native_;
  DeviceBridge& device_;
  platform::Log& log_;
  platform::Trace& trace_;
  RequestGroup requests_;
  bool keysWarned_ = false;  // the missing report keys are logged once
  Fields releaseFields_;
  bool withheldTraced_ = false;
  bool countable_ = false;
  std::optional<Fields> decision_;  // armed, not yet sent
  std::set<std::string> trustedOrigins_;
};

}  // namespace launcher::launch
