#pragma once
// Fire-and-forget event reports to the analytics endpoint: one POST of a small JSON object per
// milestone. Nothing waits for a report, nothing retries it, and its failure changes nothing.
// A report still in flight when the reporter goes away runs to its end. Main thread only.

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
  std::set<std::string> trustedOrigins_;
};

}  // namespace launcher::launch
