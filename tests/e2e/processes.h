#pragma once
// Child processes of the end-to-end tests: the real `launcher` binary and a real nginx. Header
// only, since the suite compiles its *_test.cpp files alone.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace e2e {

inline std::string readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void writeWhole(const std::string& path, const std::string& data) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

// A running child with its output in files. Killed and reaped at scope end if still running.
class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() {
    if (running()) {
      ::kill(pid_, SIGKILL);
      reap(true);
    }
  }

  // Starts `argv` with stdin from /dev/null and stdout/stderr into the given files. `env` replaces
  // the environment when given. False, with *error set, when the program cannot be started.
  bool start(const std::vector<std::string>& argv, const std::string& outFile, const std::string& errFile,
             const std::optional<std::vector<std::string>>& env, std::string* error) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    if (env) {
      for (const auto& e : *env) envp.push_back(const_cast<char*>(e.c_str()));
      envp.push_back(nullptr);
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    started_ = std::chrono::steady_clock::now();
    const int rc = ::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), env ? envp.data() : environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      pid_ = -1;
      *error = "cannot start " + argv[0] + ": " + std::strerror(rc);
      return false;
    }
    return true;
  }

  bool running() {
    if (pid_ <= 0) return false;
    reap(false);
    return pid_ > 0;
  }

  // Waits up to `seconds`; true when the child has ended.
  bool waitFor(double seconds) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (running()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  void signal(int sig) {
    if (running()) ::kill(pid_, sig);
  }
  void killAndWait() {
    signal(SIGKILL);
    if (pid_ > 0) reap(true);
  }

  int pid() const { return pid_; }
  // Valid once ended.
  bool exitedNormally() const { return WIFEXITED(status_); }
  int exitCode() const { return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1; }
  int termSignal() const { return WIFSIGNALED(status_) ? WTERMSIG(status_) : 0; }
  double secondsSinceStart() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
  }

 private:
  void reap(bool block) {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
    if (r == pid_) {
      status_ = status;
      pid_ = -1;
    }
  }

  pid_t pid_ = -1;
  int status_ = 0;
  std::chrono::steady_clock::time_point started_;
};

// A loopback port nobody listens on right now.
inline int freeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

inline bool acceptsConnections(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// Served over TLS, with HTTP/2 offered by ALPN unless told otherwise, from these PEM files.
struct NginxTls {
  std::string certFile, keyFile;
  int keepaliveSeconds = 0;  // 0: nginx's default
  bool http2 = true;
  std::string extraServerConfig = "";  // lines added to the server block (locations, rewrites)
};

// One line of the access log of Nginx below.
struct NginxLogLine {
  std::string connection, requestOnConnection, protocol, status, uri, sessionReused;
  long long bodyBytes = 0;  // body bytes sent
};

inline std::vector<NginxLogLine> parseNginxLog(const std::string& text) {
  std::vector<NginxLogLine> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    NginxLogLine l;
    if (words >> l.connection >> l.requestOnConnection >> l.protocol >> l.status >> l.uri >> l.sessionReused) {
      words >> l.bodyBytes;
      out.push_back(l);
    }
  }
  return out;
}

// nginx from the system serving a folder on a free loopback port. Its configuration, logs, pid
// file and temp folders live in a prefix folder of the test; stopped at scope end.
// Starts the server that argvFor(port) names on a free loopback port until it accepts
// connections, trying three ports (another test may take a free port first); the reason of the
// last failure in *error.
inline bool startOnFreePort(std::unique_ptr<ChildProcess>& process, int& port, const std::string& prefix,
                            const std::function<std::vector<std::string>(int)>& argvFor,
                            std::chrono::milliseconds wait, std::chrono::milliseconds poll,
                            const std::function<std::string(int)>& whyNotUp, std::string* error) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    port = freeLoopbackPort();
    process = std::make_unique<ChildProcess>();
    if (!process->start(argvFor(port), prefix + "/stdout.log", prefix + "/stderr.log", std::nullopt, error))
      return false;
    const auto until = std::chrono::steady_clock::now() + wait;
    while (process->running() && std::chrono::steady_clock::now() < until) {
      if (acceptsConnections(port)) return true;
      std::this_thread::sleep_for(poll);
    }
    process->killAndWait();
    *error = whyNotUp(port);
  }
  return false;
}

// SIGTERM, then SIGKILL after 5 s.
inline void stopChild(std::unique_ptr<ChildProcess>& process) {
  if (!process) return;
  process->signal(SIGTERM);
  if (!process->waitFor(5)) process->killAndWait();
  process.reset();
}

class Nginx {
 public:
  static constexpr const char* kBinary = "/usr/sbin/nginx";

  ~Nginx() { stop(); }

  // False, with the reason in *error, when nginx is missing or does not come up. The access log
  // (accessLog()) has one line per request: connection serial, request number on that
  // connection, protocol, status, URI, TLS session resumed ("r") or not (".", "-" without TLS),
  // body bytes sent.
  bool start(const std::string& root, const std::string& prefix, std::string* error,
             const std::optional<NginxTls>& tls = std::nullopt) {
    if (::access(kBinary, X_OK) != 0) {
      *error = std::string(kBinary) + " is missing: install nginx-light (scripts/install-deps.sh lists it)";
      return false;
    }
    std::filesystem::create_directories(prefix);
    prefix_ = prefix;
    const std::string conf = prefix + "/nginx.conf";
    return startOnFreePort(
        process_, port_, prefix,
        [&](int port) {
          writeWhole(conf, config(root, prefix, port, tls, serverDirectives_));
          return std::vector<std::string>{kBinary, "-p", prefix + "/", "-c", conf, "-e", prefix + "/error.log"};
        },
        std::chrono::seconds(10), std::chrono::milliseconds(10),
        [&](int port) {
          return "nginx did not come up on port " + std::to_string(port) + ": " + readWhole(prefix + "/error.log") +
                 readWhole(prefix + "/stderr.log");
        },
        error);
  }

  void stop() { stopChild(process_); }

  int port() const { return port_; }
  std::string accessLog() const { return readWhole(prefix_ + "/access.log"); }
  // Directives added inside the server block (such as an origin's cache rules); before start().
  void addServerDirectives(const std::string& directives) { serverDirectives_ += directives; }

 private:
  static std::string config(const std::string& root, const std::string& prefix, int port,
                            const std::optional<NginxTls>& tls, const std::string& serverDirectives) {
    std::ostringstream c;
    c << "daemon off;\nmaster_process on;\nworker_processes 1;\n";
    // The worker must read the test's folders; as root it would otherwise run as nobody.
    if (::geteuid() == 0) c << "user root;\n";
    c << "pid " << prefix << "/nginx.pid;\n"
      << "error_log " << prefix << "/error.log warn;\n"
      << "events { worker_connections 512; }\n"
      << "http {\n"
      << "  log_format conn '$connection $connection_requests $server_protocol $status $request_uri $ssl_session_reused $body_bytes_sent';\n"
      << "  access_log " << prefix << "/access.log conn;\n";
    for (const char* kind : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
      c << "  " << kind << "_temp_path " << prefix << "/" << kind << ";\n";
    c << "  default_type application/octet-stream;\n"
      << "  sendfile on;\n"
      << "  keepalive_requests 100000;\n"
      << "  server {\n"
      << "    listen 127.0.0.1:" << port << (tls ? (tls->http2 ? " ssl http2" : " ssl") : "") << ";\n";
    if (tls) {
      c << "    ssl_certificate " << tls->certFile << ";\n    ssl_certificate_key " << tls->keyFile << ";\n"
        << "    ssl_protocols TLSv1.2 TLSv1.3;\n    ssl_session_cache shared:TLS:1m;\n";
      if (tls->keepaliveSeconds > 0) c << "    keepalive_timeout " << tls->keepaliveSeconds << ";\n";
      c << tls->extraServerConfig;
    }
    c << "    root " << root << ";\n"
      << "    location /gamereport/ { return 204; }\n"
      << serverDirectives
      << "  }\n"
      << "}\n";
    return c.str();
  }

  std::unique_ptr<ChildProcess> process_;
  int port_ = 0;
  std::string prefix_;
  std::string serverDirectives_;
};

// Varnish from the system as a caching proxy in front of an origin on loopback, the way a CDN
// edge sits in front of object storage, with the shipped docs/varnish-edge.vcl. Stopped at scope
// end.
class Varnish {
 public:
  static constexpr const char* kBinary = "/usr/sbin/varnishd";

  ~Varnish() { stop(); }

  bool start(int originPort, const std::string& prefix, std::string* error) {
    if (::access(kBinary, X_OK) != 0) {
      *error = std::string(kBinary) + " is missing: install varnish (scripts/install-deps.sh lists it)";
      return false;
    }
    std::filesystem::create_directories(prefix);
    // The shipped edge configuration, pointed at this origin.
    std::string config = readWhole(TEST_SOURCE_DIR "/docs/varnish-edge.vcl");
    const std::string portLine = ".port = \"8080\";";
    const size_t at = config.find(portLine);
    if (at == std::string::npos) {
      *error = "docs/varnish-edge.vcl names no backend port 8080";
      return false;
    }
    config.replace(at, portLine.size(), ".port = \"" + std::to_string(originPort) + "\";");
    const std::string vcl = prefix + "/edge.vcl";
    writeWhole(vcl, config);
    return startOnFreePort(
        process_, port_, prefix,
        [&](int port) {
          // As root without a jail: the test's folders are its own.
          return std::vector<std::string>{kBinary, "-F", "-j", "none", "-a", "127.0.0.1:" + std::to_string(port),
                                          "-f", vcl, "-n", prefix + "/instance", "-s", "malloc,32m",
                                          "-p", "default_grace=0"};
        },
        std::chrono::seconds(20), std::chrono::milliseconds(20),
        [&](int port) {
          return "varnishd did not come up on port " + std::to_string(port) + ": " +
                 readWhole(prefix + "/stdout.log") + readWhole(prefix + "/stderr.log");
        },
        error);
  }

  void stop() { stopChild(process_); }

  int port() const { return port_; }

 private:
  std::unique_ptr<ChildProcess> process_;
  int port_ = 0;
};

}  // namespace e2e
