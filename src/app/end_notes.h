#pragma once
// What the desktop host says on the error stream about how a launch went wrong, where the trace
// alone would leave a new studio guessing: a game client's script error with its traceback, the
// alert a run ended at, and a server configuration that no host has.

#include <cstdio>
#include <functional>
#include <map>
#include <string>

#include "launcher/platform/trace.h"

namespace launcher::app {

class EndNotes final : public platform::Trace {
 public:
  // `onScriptError` runs after an uncaught script error is printed. Main thread only.
  EndNotes(platform::Trace& next, std::FILE* err, std::function<void()> onScriptError)
      : next_(next), err_(err), onScriptError_(std::move(onScriptError)) {}

  void record(const std::string& event, const Fields& fields) override;

  // The answer to a GET of `url`; a transfer without an answer is status 0.
  void onAnswer(const std::string& url, int status);

  // Says why the run ended when the reason alone would not: the unanswered alert's title and text,
  // and, with `documentPath` (the server configuration's path, query included or not) answered 404
  // by every host asked and never found, which document was asked for and how it is named.
  void atEnd(bool alertUnanswered, const std::string& documentPath, const std::string& bundleId,
             const std::string& appVersion);

 private:
  platform::Trace& next_;
  std::FILE* err_;
  std::function<void()> onScriptError_;
  std::string alertTitle_, alertMessage_;
  // The last status of each URL asked (without its query).
  std::map<std::string, int> answers_;
};

}  // namespace launcher::app
