#pragma once
#include <cstdio>
#include <functional>
#include <string>

#include "launcher/platform/trace.h"

namespace launcher::app {

// Columns a terminal gives `utf8`: two for East Asian wide and full-width characters, none for
// combining marks and control characters, one for the rest (a malformed byte counts as one).
int terminalColumns(const std::string& utf8);
// The longest head of `utf8` that fits in `columns`, cut between characters.
std::string fitColumns(const std::string& utf8, int columns);

// Shows the launch on the terminal as it happens, fed by the event trace and the loading screen:
// alerts and the status label as lines and,
// during a download, one progress line redrawn in place. Without a terminal it prints plain
// lines, one per status change and at most one per whole percent.
class TerminalStatus final : public platform::Trace {
 public:
  // The width of the terminal now, in columns; 0 when unknown.
  using Width = std::function<int()>;
  // `width` defaults to the size of the terminal on `out`.
  TerminalStatus(platform::Trace& next, bool terminal, std::FILE* out = stdout, Width width = {});
  void record(const std::string& event, const Fields& fields) override;
  // The loading screen's state: its status label as a line; during a download, one bar with
  // percentage, speed and tip instead, cut to the terminal's width so it never wraps (a wrapped
  // line cannot be redrawn in place).
  void onProgress(const std::string& status, bool hasBar, double percent, const std::string& percentText,
                  const std::string& speedText, const std::string& tip);
  // Ends an in-place line so later output starts on a fresh one.
  void finish();

 private:
  void show(const std::string& line, bool inPlace);
  platform::Trace& next_;
  bool terminal_;
  std::FILE* out_;
  Width width_;
  bool lineOpen_ = false;
  int lastPercent_ = -1;
  std::string lastStatus_;
};

}  // namespace launcher::app
