#pragma once
// A real X server for window tests: Debian's Xvfb on a display number it picks itself, started
// and stopped by the test, and the real input a person gives: xdotool's pointer and keyboard,
// and the close request a window manager sends when the close button is clicked; what the window
// shows is read back from the server.

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/processes.h"

namespace e2e {

class XDisplay {
 public:
  // Starts Xvfb; false with *error when it is missing or does not come up in 10 s.
  bool start(const std::string& folder, std::string* error) {
    int fds[2];
    if (::pipe(fds) != 0) {
      *error = "pipe failed";
      return false;
    }
    const std::vector<std::string> argv = {"/usr/bin/Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0",
                                           "1280x800x24", "-nolisten", "tcp", "-noreset"};
    const bool started = server_.start(argv, folder + "xvfb.out", folder + "xvfb.err", std::nullopt, error);
    ::close(fds[1]);
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    while (started && ::poll(&p, 1, 10000) > 0) {
      char c = 0;
      if (::read(fds[0], &c, 1) != 1 || c == '\n') break;
      number += c;
    }
    ::close(fds[0]);
    if (!started) return false;
    if (number.empty()) {
      *error = "Xvfb did not report a display: " + readWhole(folder + "xvfb.err");
      return false;
    }
    name_ = ":" + number;
    folder_ = folder;
    return true;
  }
  ~XDisplay() {
    server_.signal(SIGTERM);
    if (!server_.waitFor(5)) server_.killAndWait();
  }

  const std::string& name() const { return name_; }
  std::string env() const { return "DISPLAY=" + name_; }

  // Runs xdotool with these arguments; its standard output, or nullopt when it failed.
  std::optional<std::string> xdotool(const std::vector<std::string>& args, double seconds = 15) {
    std::vector<std::string> argv = {"/usr/bin/xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildProcess p;
    std::string error;
    const std::string out = folder_ + "xdotool.out";
    if (!p.start(argv, out, folder_ + "xdotool.err", std::vector<std::string>{env()}, &error)) return std::nullopt;
    if (!p.waitFor(seconds)) {
      p.killAndWait();
      return std::nullopt;
    }
    if (p.exitCode() != 0) return std::nullopt;
    return readWhole(out);
  }

  // The first window of that title once it is shown (waits up to `seconds`); 0 when none came.
  unsigned long waitForWindow(const std::string& title, double seconds = 15) {
    auto out = xdotool({"search", "--sync", "--onlyvisible", "--name", "^" + title + "$"}, seconds);
    if (!out) return 0;
    return std::stoul(out->substr(0, out->find('\n')));
  }

  struct Geometry {
    int x = 0, y = 0, width = 0, height = 0;
  };
  std::optional<Geometry> geometry(unsigned long window) {
    auto out = xdotool({"getwindowgeometry", "--shell", std::to_string(window)});
    if (!out) return std::nullopt;
    Geometry g;
    std::istringstream in(*out);
    std::string line;
    while (std::getline(in, line)) {
      const size_t eq = line.find('=');
      if (eq == std::string::npos) continue;
      const std::string key = line.substr(0, eq);
      const int value = std::stoi(line.substr(eq + 1));
      if (key == "X") g.x = value;
      if (key == "Y") g.y = value;
      if (key == "WIDTH") g.width = value;
      if (key == "HEIGHT") g.height = value;
    }
    return g;
  }

  // A left click at (x, y) inside the window.
  bool click(unsigned long window, int x, int y) {
    return xdotool({"mousemove", "--window", std::to_string(window), std::to_string(x), std::to_string(y), "click", "1"})
        .has_value();
  }
  // A key typed with the pointer over the window: without a window manager the keyboard goes
  // to the window under the pointer.
  bool key(unsigned long window, const std::string& name) {
    return xdotool({"mousemove", "--window", std::to_string(window), "5", "5", "key", name}).has_value();
  }

  // What a window manager sends when the window's close button is clicked.
  bool requestClose(unsigned long window) {
    Display* d = XOpenDisplay(name_.c_str());
    if (!d) return false;
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = window;
    e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    const bool sent = XSendEvent(d, window, False, NoEventMask, &e) != 0;
    XFlush(d);
    XCloseDisplay(d);
    return sent;
  }

  // The share of the window's pixels that are white as the server holds them; -1 when they
  // cannot be read (no such window, not mapped yet).
  double whiteShare(unsigned long window) {
    Display* d = XOpenDisplay(name_.c_str());
    if (!d) return -1;
    // A window that goes away between the calls is an error answer, not the end of the test.
    const auto previous = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    double share = -1;
    XWindowAttributes a{};
    if (XGetWindowAttributes(d, window, &a) && a.map_state == IsViewable && a.width > 0 && a.height > 0) {
      if (XImage* image = XGetImage(d, window, 0, 0, a.width, a.height, AllPlanes, ZPixmap)) {
        const unsigned long full = image->red_mask | image->green_mask | image->blue_mask;
        long white = 0;
        for (int y = 0; y < a.height; ++y)
          for (int x = 0; x < a.width; ++x) white += (XGetPixel(image, x, y) & full) == full;
        share = static_cast<double>(white) / (static_cast<double>(a.width) * a.height);
        XDestroyImage(image);
      }
    }
    XSync(d, False);
    XSetErrorHandler(previous);
    XCloseDisplay(d);
    return share;
  }

  // Waits until at least `share` of the window is white, as a frame drawn on white shows it;
  // false when that does not come within `seconds`.
  bool waitForWhite(unsigned long window, double share, double seconds = 15) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (whiteShare(window) < share) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

 private:
  ChildProcess server_;
  std::string name_, folder_;
};

}  // namespace e2e
