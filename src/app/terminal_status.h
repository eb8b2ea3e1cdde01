#pragma once
#include <string>

#include "launcher/platform/trace.h"

namespace app {

// Shows the launch on the terminal as it happens, fed by the event trace and the loading screen:
// alerts and the status label as lines and,
// during a download, one progress line redrawn in place. Without a terminal it prints plain
// lines, one per status change and at most one per whole percent.
class TerminalStatus final : public platform::Trace {
 public:
  TerminalStatus(platform::Trace& next, bool terminal) : next_(next), terminal_(terminal) {}
  void record(const std::string& event, const Fields& fields) override;
  // The loading screen's state: its status label as a line; during a download, one bar with
  // percentage, speed and tip instead.
  void onProgress(const std::string& status, bool hasBar, double percent, const std::string& percentText,
                  const std::string& speedText, const std::string& tip);
  // Ends an in-place line so later output starts on a fresh one.
  void finish();

 private:
  void show(const std::string& line, bool inPlace);
  platform::Trace& next_;
  bool terminal_;
  bool lineOpen_ = false;
  int lastPercent_ = -1;
  std::string lastStatus_;
};

}  // namespace app
