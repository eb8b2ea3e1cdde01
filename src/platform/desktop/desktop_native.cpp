#include "launcher/platform/desktop/desktop_native.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <iostream>
#include <string>

extern char** environ;

namespace launcher::platform {

std::optional<std::string> normalInstallId(const std::string& stored) {
  if (stored.empty() || stored.size() > 32) return std::nullopt;
  std::string id;
  for (char c : stored) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    id += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return std::string(32 - id.size(), '0') + id;
}

std::string freshInstallId(const std::function<uint32_t()>& random) {
  static const char kDigits[] = "0123456789abcdef";
  std::string id;
  for (int draw = 0; draw < 4; ++draw) {
    const uint32_t v = random();
    for (int shift = 28; shift >= 0; shift -= 4) id += kDigits[(v >> shift) & 0xf];
  }
  return id;
}


DesktopNative::DesktopNative(engine::EventLoop& loop, Trace& trace, Options options, std::function<void(int)> endProcess)
    : loop_(loop), trace_(trace), options_(std::move(options)), end_(std::move(endProcess)) {}

// Each call uses up one queued answer, and a queued 0 counts as unanswered.
int DesktopNative::answer(const std::string& title, const std::string& message, const std::vector<std::string>& buttons) {
  if (!options_.answers.empty()) {
    int a = options_.answers.front();
    options_.answers.pop_front();
    return a;
  }
  // Without a user at the terminal, reading input could block for good.
  if (!options_.interactive) return 0;
  std::cerr << "\n[" << title << "] " << message << "\n";
  for (size_t i = 0; i < buttons.size(); ++i) std::cerr << "  " << (i + 1) << ") " << buttons[i] << "\n";
  for (;;) {
    std::cerr << "> " << std::flush;
    std::string line;
    // At the end of input every further read would fail too, so asking again would never finish.
    if (!std::getline(std::cin, line)) return 0;
    // stoi throws on text with no leading number or one too large for int; either way the prompt
    // repeats. With two buttons, "2" returns 2, while "3" and "x" ask again.
    try {
      int n = std::stoi(line);
      if (n >= 1 && n <= static_cast<int>(buttons.size())) return n;
    } catch (...) {
    }
  }
}

void DesktopNative::showAlert(const std::string& title, const std::string& message,
                              const std::vector<std::string>& buttons, std::function<void(int)> onPressed) {
  if (options_.answers.empty() && options_.dialog) {
    // The dialog may answer after this function has returned, so the callback holds its own copies
    // of the texts.
    options_.dialog(title, message, buttons, [this, title, message, buttons, onPressed = std::move(onPressed)](int pressed) {
      answered(title, message, buttons, pressed, onPressed);
    });
    return;
  }
  if (options_.alertShown) options_.alertShown(true, title, message, buttons);
  int pressed = answer(title, message, buttons);
  if (pressed == 0) {
    answered(title, message, buttons, 0, onPressed);
    return;
  }
  // Recorded before the handler is posted, so the alert precedes whatever the handler records.
  recordAlert(title, message, buttons, pressed);
  // The dialog answers later, on the main thread, like a native one.
  loop_.post([this, onPressed = std::move(onPressed), pressed] {
    // The closing notice comes first; a handler that shows another alert would otherwise have that
    // one reported as closed.
    if (options_.alertShown) options_.alertShown(false, {}, {}, {});
    if (onPressed) onPressed(pressed);
  });
}

void DesktopNative::answered(const std::string& title, const std::string& message,
                             const std::vector<std::string>& buttons, int pressed,
                             const std::function<void(int)>& onPressed) {
  if (pressed == 0) {
    // An empty value marks the missing answer, and it is recorded before the process is told to
    // end.
    recordAlert(title, message, buttons, Value());
    end_(kUnansweredAlertExit);
    return;
  }
  recordAlert(title, message, buttons, pressed);
  if (onPressed) onPressed(pressed);
}

void DesktopNative::recordAlert(const std::string& title, const std::string& message,
                                const std::vector<std::string>& buttons, const Value& answer) {
  trace_.record("alert", {{"title", title}, {"message", message}, {"buttons", Value::list(buttons)}, {"answer", answer}});
}

void DesktopNative::showAndroidAlert(const std::string& title, const std::string& message,
                                     const std::vector<std::string>& labels,
                                     std::function<void(const std::string&)> onResult) {
  // The index goes out as a JSON string, still counted from 1: the second button gives
  // {"buttonIndex":"2"}.
  showAlert(title, message, labels, [onResult = std::move(onResult)](int pressed) {
    if (onResult) onResult("{\"buttonIndex\":\"" + std::to_string(pressed) + "\"}");
  });
}

// Blocks until the opener exits and is true only for exit status 0. A refused URL is still in the
// trace.
bool DesktopNative::openUrl(const std::string& url) {
  trace_.record("openurl", {{"url", url}});
  // Handed to the desktop opener as one argument, never through a shell, and never one the
  // opener could read as an option.
  if (url.empty() || url[0] == '-') return false;
  const char* opener = "xdg-open";
  // argv needs writable characters, so the URL is copied; the copy must last until the spawn.
  std::string arg = url;
  char* argv[] = {const_cast<char*>(opener), arg.data(), nullptr};
  pid_t pid = 0;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Keeps the opener's output away from the prompts on the terminal.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  int rc = posix_spawnp(&pid, opener, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  // Also reaps the child, which would otherwise remain as a zombie.
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void DesktopNative::endProcess() { end_(0); }

}  // namespace launcher::platform
