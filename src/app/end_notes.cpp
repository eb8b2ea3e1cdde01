/*
 * Passes each event on to the next trace first, prints a script error at once and keeps an alert's
 * title and message for the end of the run. HTTP answers gather in answers_ under their URL, and
 * atEnd compares those with the configuration's path to tell a document that was missing
 * everywhere from one that was found.
 */
#include "app/end_notes.h"

namespace launcher::app {

namespace {

std::string text(const platform::Trace::Fields& fields, const char* name) {
  for (const auto& [k, v] : fields)
    if (k == name) return v.toText();
  return "";
}

}  // namespace

void EndNotes::record(const std::string& event, const Fields& fields) {
  next_.record(event, fields);
  if (event == "lua_error") {
    std::fprintf(err_, "launcher: game client script error: %s\n", text(fields, "message").c_str());
    const std::string traceback = text(fields, "traceback");
    if (!traceback.empty()) std::fprintf(err_, "%s\n", traceback.c_str());
    std::fflush(err_);
    if (onScriptError_) onScriptError_();
  } else if (event == "alert") {
    alertTitle_ = text(fields, "title");
    alertMessage_ = text(fields, "message");
  }
}

// A later answer for the same URL replaces the earlier one, so a 404 followed by a 200 counts as
// found.
void EndNotes::onAnswer(const std::string& url, int status) { answers_[url.substr(0, url.find('?'))] = status; }

void EndNotes::atEnd(bool alertUnanswered, const std::string& documentPath, const std::string& bundleId,
                     const std::string& appVersion) {
  const std::string path = documentPath.substr(0, documentPath.find('?'));
  // Each host is a base URL the document path is appended to.
  std::string hosts;
  bool everyHost404 = !path.empty();
  for (const auto& [url, status] : answers_) {
    // Matches by ending: with path "cfg/list", the URL "H/cfg/list" leaves "H/" as its host, and
    // unrelated requests are skipped.
    if (url.size() < path.size() || url.compare(url.size() - path.size(), path.size(), path) != 0) continue;
    everyHost404 = everyHost404 && status == 404;
    hosts += (hosts.empty() ? "" : ", ") + url.substr(0, url.size() - path.size());
  }
  // With no matching URL everyHost404 stays true, so hosts must be non-empty too.
  if (everyHost404 && !hosts.empty()) {
    std::fprintf(err_,
                 "launcher: every host answered 404 for the server configuration %s (asked of %s); its name comes "
                 "from BundleID=%s and AppVersion=%s: set them in launcher.settings or with --set\n",
                 path.c_str(), hosts.c_str(), bundleId.c_str(), appVersion.c_str());
  }
  if (alertUnanswered)
    std::fprintf(err_, "launcher: ended at an alert nobody answered (--answer N or a terminal answers it): [%s] %s\n",
                 alertTitle_.c_str(), alertMessage_.c_str());
  std::fflush(err_);
}

}  // namespace launcher::app
