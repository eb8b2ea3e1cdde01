#pragma once
// Native services of the host platform. Main thread only; callbacks come later on the main thread.

#include <functional>
#include <string>
#include <vector>

namespace launcher::platform {

enum class TargetPlatform { Windows = 0, Linux = 1, Mac = 2, Android = 3, IPhone = 4, IPad = 5 };

class Native {
 public:
  virtual ~Native() = default;

  virtual TargetPlatform targetPlatform() const = 0;
  // Width in bytes of the native long integer.
  virtual int nativeLongBytes() const = 0;

  // Shows a dialog with the buttons in order; later calls `onPressed` with the 1-based index of
  // the pressed button. Returns at once.
  virtual void showAlert(const std::string& title, const std::string& message, const std::vector<std::string>& buttons,
                         std::function<void(int buttonIndex)> onPressed) = 0;
  // The Android alert bridge: one static call; the host later calls `onResult` with a result text.
  virtual void showAndroidAlert(const std::string& title, const std::string& message,
                                const std::vector<std::string>& labels, std::function<void(const std::string&)> onResult) = 0;

  // Opens the URL outside the app, never through a shell. False when nothing could open it.
  virtual bool openUrl(const std::string& url) = 0;
  virtual void setKeepScreenOn(bool on) = 0;
  // Ends the process. A test implementation records the call and returns.
  virtual void endProcess() = 0;

  // Device facts for reports; "" when unknown.
  virtual std::string advertisingId() = 0;
  virtual std::string osVersion() = 0;
  virtual std::string deviceModel() = 0;
  virtual std::string openUdid() = 0;
};

class Network {
 public:
  virtual ~Network() = default;
  virtual bool internetReachable() const = 0;
  virtual bool isWifi() const = 0;
};

}  // namespace launcher::platform
