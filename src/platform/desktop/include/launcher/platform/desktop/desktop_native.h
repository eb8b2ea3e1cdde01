#pragma once
#include <deque>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "launcher/engine/event_loop.h"
#include "launcher/platform/native.h"
#include "launcher/platform/sdk.h"
#include "launcher/platform/trace.h"

namespace launcher::platform {

// An install id as stored: always 32 lower-case hex digits. An id written short (hex digits
// without their leading zeros) is padded on the left with zeros, so two ids never read alike;
// nullopt for a text that is no hex id of at most 32 digits (a fresh id is due then).
std::optional<std::string> normalInstallId(const std::string& stored);
// 32 random hex digits from `random` (four 32-bit draws, each zero-padded to 8 digits).
std::string freshInstallId(const std::function<uint32_t()>& random);

// Native services of a desktop host. Alerts are answered from a queue of button numbers; with
// none left, a dialog is asked when the host has one (a window), else a terminal, and without
// either the process ends with a distinct code.
class DesktopNative final : public Native {
 public:
  struct Options {
    TargetPlatform platform = TargetPlatform::Linux;
    int nativeLongBytes = static_cast<int>(sizeof(long));
    std::deque<int> answers;
    bool interactive = false;   // a terminal may be asked
    std::string installId;      // stands in for the device identifiers
    std::string osVersion;
    std::string model;
    // Shows an alert as a dialog and later calls `answered` on the main thread with the 1-based
    // button, or 0 when the dialog went without an answer (its window closed).
    std::function<void(const std::string& title, const std::string& message, const std::vector<std::string>& buttons,
                       std::function<void(int answer)> answered)>
        dialog;
    // Told when an alert that no dialog shows goes up (`up` true, with its texts) and when its
    // answer is delivered (`up` false), so what is drawn off screen can show it; an alert that
    // nobody answers stays up to the end.
    std::function<void(bool up, const std::string& title, const std::string& message,
                       const std::vector<std::string>& buttons)>
        alertShown;
  };
  // `endProcess(code)` is what ends the host: it stops the loop and remembers the code.
  DesktopNative(engine::EventLoop& loop, Trace& trace, Options options, std::function<void(int code)> endProcess);

  TargetPlatform targetPlatform() const override { return options_.platform; }
  int nativeLongBytes() const override { return options_.nativeLongBytes; }
  void showAlert(const std::string& title, const std::string& message, const std::vector<std::string>& buttons,
                 std::function<void(int)> onPressed) override;
  void showAndroidAlert(const std::string& title, const std::string& message, const std::vector<std::string>& labels,
                        std::function<void(const std::string&)> onResult) override;
  bool openUrl(const std::string& url) override;
  void setKeepScreenOn(bool on) override { keepScreenOn_ = on; }
  bool keepScreenOn() const { return keepScreenOn_; }
  void endProcess() override;

  std::string advertisingId() override { return options_.installId; }
  std::string osVersion() override { return options_.osVersion; }
  std::string deviceModel() override { return options_.model; }
  std::string openUdid() override { return options_.installId; }

  // Alerts answered by no queue entry and no terminal end the process with this code.
  static constexpr int kUnansweredAlertExit = 3;

 private:
  // The 1-based answer, or 0 when the alert cannot be answered.
  int answer(const std::string& title, const std::string& message, const std::vector<std::string>& buttons);
  // Records the alert with its answer and passes the answer on, or ends the process without one.
  void answered(const std::string& title, const std::string& message, const std::vector<std::string>& buttons,
                int pressed, const std::function<void(int)>& onPressed);
  void recordAlert(const std::string& title, const std::string& message, const std::vector<std::string>& buttons,
                   const Value& answer);

  engine::EventLoop& loop_;
  Trace& trace_;
  Options options_;
  std::function<void(int)> end_;
  bool keepScreenOn_ = false;
};

class DesktopNetwork final : public Network {
 public:
  DesktopNetwork(bool reachable, bool wifi) : reachable_(reachable), wifi_(wifi) {}
  bool internetReachable() const override { return reachable_; }
  bool isWifi() const override { return wifi_; }

 private:
  bool reachable_, wifi_;
};

// Desktop hosts have no native SDK layer: every call reports "not made".
class NoSdkBridge final : public SdkBridge {
 public:
  SdkAnswer callAndroid(const std::string&, const std::string&, const std::string&, int) override { return {}; }
  SdkAnswer callIos(const std::string&, const std::string&, int) override { return {}; }
};

}  // namespace launcher::platform
