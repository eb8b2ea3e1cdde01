/*
 * Records the native calls made on it instead of showing anything, and lets the caller play the
 * user. Alerts are stored with their callbacks, and press() and answerAndroid() later run one of
 * them; opened links are logged, id requests are counted, and both are answered from preset
 * fields.
 */
#include "launcher/platform/fake/fake_native.h"

namespace launcher::platform {

namespace {
// The entry `index` refers to (negative counts from the end), or -1.
int resolve(int index, size_t count) {
  // Of three entries, -1 gives 2, while 3 and -4 give -1.
  const int n = static_cast<int>(count);
  const int i = index < 0 ? n + index : index;
  return i >= 0 && i < n ? i : -1;
}
}  // namespace

void FakeNative::showAlert(const std::string& title, const std::string& message,
                           const std::vector<std::string>& buttons, std::function<void(int)> onPressed) {
  alerts.push_back({title, message, buttons, std::move(onPressed)});
}

void FakeNative::showAndroidAlert(const std::string& title, const std::string& message,
                                  const std::vector<std::string>& labels,
                                  std::function<void(const std::string&)> onResult) {
  androidAlerts.push_back({title, message, labels, std::move(onResult)});
}

bool FakeNative::openUrl(const std::string& url) {
  openedUrls.push_back(url);
  return openUrlSucceeds;
}

std::string FakeNative::advertisingId() {
  ++advertisingIdCalls;
  return advertisingIdText;
}

// The alert stays in the list, so pressing it again runs the callback again; the button number is
// passed on unchecked.
bool FakeNative::press(int button, int index) {
  const int i = resolve(index, alerts.size());
  if (i < 0 || !alerts[i].onPressed) return false;
  auto callback = alerts[i].onPressed;  // a copy: the callback may add alerts
  callback(button);
  return true;
}

bool FakeNative::answerAndroid(const std::string& result, int index) {
  const int i = resolve(index, androidAlerts.size());
  if (i < 0 || !androidAlerts[i].onResult) return false;
  // Copied for the same reason as in press().
  auto callback = androidAlerts[i].onResult;
  callback(result);
  return true;
}

}  // namespace launcher::platform
