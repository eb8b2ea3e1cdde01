#pragma once
// Native services for tests: settable facts, and a record of every dialog, URL, keep-screen-on
// and end-of-process request. Dialog callbacks are kept so a test can press a button.

#include <functional>
#include <string>
#include <vector>

#include "launcher/platform/native.h"

namespace launcher::platform {

class FakeNative : public Native {
 public:
  struct Alert {
    std::string title;
    std::string message;
    std::vector<std::string> buttons;
    std::function<void(int)> onPressed;
  };
  struct AndroidAlert {
    std::string title;
    std::string message;
    std::vector<std::string> labels;
    std::function<void(const std::string&)> onResult;
  };

  // Settable facts.
  TargetPlatform target = TargetPlatform::Linux;
  int longBytes = 8;
  bool openUrlSucceeds = true;
  std::string advertisingIdText;
  std::string osVersionText;
  std::string deviceModelText;
  std::string openUdidText;

  // What was asked.
  std::vector<Alert> alerts;
  std::vector<AndroidAlert> androidAlerts;
  std::vector<std::string> openedUrls;
  std::vector<bool> keepScreenOnCalls;
  int endProcessCalls = 0;
  int advertisingIdCalls = 0;

  TargetPlatform targetPlatform() const override { return target; }
  int nativeLongBytes() const override { return longBytes; }
  void showAlert(const std::string& title, const std::string& message, const std::vector<std::string>& buttons,
                 std::function<void(int buttonIndex)> onPressed) override;
  void showAndroidAlert(const std::string& title, const std::string& message, const std::vector<std::string>& labels,
                        std::function<void(const std::string&)> onResult) override;
  bool openUrl(const std::string& url) override;
  void setKeepScreenOn(bool on) override { keepScreenOnCalls.push_back(on); }
  void endProcess() override { ++endProcessCalls; }
  std::string advertisingId() override;
  std::string osVersion() override { return osVersionText; }
  std::string deviceModel() override { return deviceModelText; }
  std::string openUdid() override { return openUdidText; }

  // Presses the 1-based `button` of alert number `index` (the latest by default). The callback
  // may show further alerts. False when there is no such alert.
  bool press(int button, int index = -1);
  // Answers Android alert number `index` (the latest by default) with `result`.
  bool answerAndroid(const std::string& result, int index = -1);
};

class FakeNetwork : public Network {
 public:
  bool reachable = true;
  bool wifi = true;
  bool internetReachable() const override { return reachable; }
  bool isWifi() const override { return wifi; }
};

}  // namespace launcher::platform
