/*
 * Serves one folder over plain HTTP/1.1, takes JSON reports by POST, and can spoil answers by
 * rule: delayed, dropped, redirected, cut, slowed or endless. An accept thread starts one thread
 * per connection, which loops through handleOne: read a request, take its fault rule, let route
 * fill a Response, write it with send. The threads share the fault plan, the report list and the
 * connection list, each under its own mutex, and atomic counters. Stopping sets a flag, wakes the
 * waiting threads through a pipe and joins them before the descriptors they poll are closed.
 */
#include "serve.h"

#include "launcher/platform/desktop/atomic_file.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <list>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "http_wire.h"

namespace launcher::mirror {

namespace {

constexpr size_t kMaxHead = 64 * 1024;
constexpr size_t kMaxBody = 8 * 1024 * 1024;
// Limits one wait for data, not a whole request: the count starts again after each successful
// read.
constexpr int kIdleMs = 30000;
// The largest piece of a body written at once; a rate limit makes the pieces smaller.
constexpr size_t kChunk = 64 * 1024;

// An answer before it is written: a status, headers and a body from memory or from a file.
struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  int file = -1;  // owned; body comes from here when set
  int64_t offset = 0;  // where in the file the body starts (a range answer)
  // Body bytes the answer announces as Content-Length; send also takes its end from it, for text
  // and file bodies alike.
  int64_t length = 0;

  Response() = default;
  // Not copyable, since the destructor of each copy would close the same descriptor.
  Response(const Response&) = delete;
  Response& operator=(const Response&) = delete;
  ~Response() {
    if (file >= 0) ::close(file);
  }
  void setText(int code, std::string text, std::string type = "text/plain; charset=utf-8") {
    status = code;
    body = std::move(text);
    length = static_cast<int64_t>(body.size());
    headers.emplace_back("Content-Type", std::move(type));
  }
};

// Looks only at the gzip entry, up to the next comma. "gzip;q=0" is a refusal, while "gzip;q=0.5"
// also contains "q=0." and so counts as accepted.
bool acceptsGzip(const RequestHead& head) {
  std::string value = head.header("Accept-Encoding");
  std::transform(value.begin(), value.end(), value.begin(), [](unsigned char c) { return std::tolower(c); });
  size_t at = value.find("gzip");
  if (at == std::string::npos) return false;
  const size_t end = value.find(',', at);
  const std::string params = value.substr(at, end == std::string::npos ? std::string::npos : end - at);
  return params.find("q=0") == std::string::npos || params.find("q=0.") != std::string::npos;
}

std::optional<uint64_t> parseLength(const std::string& text) {
  // Eighteen digits stay below both the uint64_t and the int64_t maximum, so the loop cannot
  // overflow and callers can cast the result to a signed type.
  if (text.empty() || text.size() > 18) return std::nullopt;
  uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  return n;
}

// A strong validator that changes whenever the file's size or modification time does.
std::string entityTag(const struct stat& st, bool gzipped) {
  // Size and modification time in nanoseconds, both in hex. The "-gz" ending keeps the tag of a
  // compressed answer apart from that of the plain one for the same URL.
  char tag[80];
  std::snprintf(tag, sizeof tag, "\"%llx-%llx%s\"", static_cast<unsigned long long>(st.st_size),
                static_cast<unsigned long long>(st.st_mtim.tv_sec) * 1000000000ull +
                    static_cast<unsigned long long>(st.st_mtim.tv_nsec),
                gzipped ? "-gz" : "");
  return tag;
}

// Formatted in UTC. serveFile compares If-Range with this exact text, so a change of format would
// make dates that clients already hold stop matching.
std::string httpDate(time_t when) {
  struct tm tm {};
  ::gmtime_r(&when, &tm);
  char text[40];
  std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return text;
}

// The byte range of one "bytes=" range header over a body of `size` bytes: {first, last}
// inclusive; {-1, -1} when the range cannot be satisfied; nullopt when the header is not a single
// byte range this server honours (the whole body is sent then, as the standard allows).
std::optional<std::pair<int64_t, int64_t>> byteRange(const std::string& header, int64_t size) {
  const std::string unit = "bytes=";
  if (header.compare(0, unit.size(), unit) != 0) return std::nullopt;
  const std::string range = header.substr(unit.size());
  const size_t dash = range.find('-');
  if (dash == std::string::npos || range.find(',') != std::string::npos) return std::nullopt;
  const std::string from = range.substr(0, dash), to = range.substr(dash + 1);
  if (from.empty()) {  // the last N bytes
    const auto n = parseLength(to);
    if (!n) return std::nullopt;
    if (*n == 0 || size == 0) return std::make_pair(int64_t{-1}, int64_t{-1});
    // A suffix longer than the body means the whole body. With size 1000, "bytes=-200" gives {800,
    // 999} and "bytes=-5000" gives {0, 999}.
    return std::make_pair(size - std::min<int64_t>(size, static_cast<int64_t>(*n)), size - 1);
  }
  const auto first = parseLength(from);
  // An open end becomes the int64_t maximum, which survives the signed cast below and is then cut
  // to the last byte: "bytes=900-" over 1000 bytes gives {900, 999}.
  const auto last = to.empty() ? std::optional<uint64_t>(UINT64_MAX >> 1) : parseLength(to);
  if (!first || !last || *last < *first) return std::nullopt;
  // Starting at or past the end is unsatisfiable (416), unlike the malformed ranges above, which
  // fall back to the whole body. An empty file ends here for every first byte.
  if (static_cast<int64_t>(*first) >= size) return std::make_pair(int64_t{-1}, int64_t{-1});
  return std::make_pair(static_cast<int64_t>(*first), std::min<int64_t>(static_cast<int64_t>(*last), size - 1));
}

bool isRegularFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// One line of the reports file: the body itself when it already is one line, else re-serialised.
std::optional<std::string> reportLine(const std::string& body) {
  if (!nlohmann::json::accept(body)) return std::nullopt;
  if (body.find_first_of("\r\n") == std::string::npos) return body;
  // JSON allows raw line breaks only between tokens, so a parse and a compact dump remove them
  // without changing a value. The ordered type keeps the members in the order they were sent.
  return nlohmann::ordered_json::parse(body).dump();
}

// The line with "receivedAt" as its first member; a line that is not an object stays as it is.
std::string stamped(const std::string& line, int64_t seconds) {
  const size_t open = line.find_first_not_of(" \t");
  if (open == std::string::npos || line[open] != '{') return line;
  const size_t next = line.find_first_not_of(" \t", open + 1);
  // An empty object takes no comma after the stamp: "{}" becomes {"receivedAt":1700000000}, while
  // {"a":1} becomes {"receivedAt":1700000000,"a":1}.
  const bool empty = next != std::string::npos && line[next] == '}';
  return line.substr(0, open + 1) + "\"receivedAt\":" + std::to_string(seconds) + (empty ? "" : ",") +
         line.substr(open + 1);
}

}  // namespace

// What the accept thread, the connection threads and the caller's thread share. options, realRoot,
// port and the listening socket are set before the accept thread starts and are read without a
// lock while it runs.
struct Server::Impl {
  explicit Impl(ServeOptions o) : options(std::move(o)) {}

  ServeOptions options;
  std::string realRoot;
  int listenFd = -1;
  // stop writes one byte here and no thread reads it, so the read end stays readable and wakes
  // every poll on it, however many threads are waiting.
  int wake[2] = {-1, -1};
  int port = 0;
  std::atomic<bool> stopping{false};
  bool started = false;
  std::thread acceptThread;

  // A live connection; the fd is closed (and set to -1) under connMu by its own thread.
  struct Conn {
    int fd;
    // Set under connMu as the thread's last step; it tells reapFinished that a join will return
    // almost at once.
    bool done = false;
    std::thread thread;
  };
  std::mutex connMu;
  // A list because each thread keeps a reference to its own Conn: adding, removing or splicing
  // other nodes does not move it.
  std::list<Conn> conns;

  std::atomic<int64_t> connections{0};
  std::atomic<int64_t> requests{0};
  std::atomic<int64_t> bodyBytes{0};

  // Guards the plan pointer together with the stamp and size of the file it was read from.
  std::mutex faultsMu;
  std::shared_ptr<FaultPlan> faults = std::make_shared<FaultPlan>();
  struct timespec faultsStamp {};
  off_t faultsSize = -1;

  mutable std::mutex reportsMu;
  std::vector<std::string> reportLines;

  bool bindListener(std::string* error);
  void acceptLoop();
  void reapFinished();
  void serveConnection(Conn& conn);
  bool handleOne(int fd, std::string& buffer);
  std::shared_ptr<FaultPlan> currentFaults();
  void route(const RequestHead& head, const std::string& body, const std::optional<FaultAction>& fault,
             Response& res);
  void serveFile(const RequestHead& head, Response& res);
  void acceptReport(const std::string& body, Response& res);
  bool send(int fd, const RequestHead& head, Response& res, const std::optional<FaultAction>& fault, bool keepAlive);
  bool sendAll(int fd, std::string_view data);
  bool pause(int ms);
  bool waitReadable(int fd, int ms);
};

// Tries the addresses the host resolves to in turn and keeps the first that both binds and
// listens. The reasons of the failed ones are gathered and reported only if none works.
bool Server::Impl::bindListener(std::string* error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(options.port);
  if (::getaddrinfo(options.host.c_str(), service.c_str(), &hints, &found) != 0 || !found) {
    *error = "cannot resolve host " + options.host;
    return false;
  }
  std::string why = "cannot bind " + options.host + ":" + service;
  for (addrinfo* a = found; a && listenFd < 0; a = a->ai_next) {
    const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(fd, a->ai_addr, a->ai_addrlen) == 0 && ::listen(fd, 128) == 0) {
      listenFd = fd;
    } else {
      // errno is read before close, which could overwrite it.
      why += std::string(": ") + std::strerror(errno);
      ::close(fd);
    }
  }
  ::freeaddrinfo(found);
  if (listenFd < 0) {
    *error = why;
    return false;
  }
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  ::getsockname(listenFd, reinterpret_cast<sockaddr*>(&bound), &len);
  // Read back from the socket because a requested port of 0 lets the kernel choose one.
  port = bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                                     : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  return true;
}

void Server::Impl::acceptLoop() {
  while (!stopping) {
    pollfd fds[2] = {{listenFd, POLLIN, 0}, {wake[0], POLLIN, 0}};
    // The timeout makes the loop come round about once a second even without new clients, so
    // finished threads are still joined on an idle server.
    if (::poll(fds, 2, 1000) < 0 && errno != EINTR) break;
    if (stopping) break;
    reapFinished();
    if (!(fds[0].revents & POLLIN)) continue;
    const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    ++connections;
    // Held until conn.thread is assigned. The new thread needs this lock to mark itself done, so a
    // Conn seen as done has a thread that can be joined.
    std::lock_guard<std::mutex> lock(connMu);
    Conn& conn = conns.emplace_back();
    conn.fd = fd;
    conn.thread = std::thread([this, &conn] { serveConnection(conn); });
  }
}

void Server::Impl::reapFinished() {
  std::list<Conn> finished;
  {
    std::lock_guard<std::mutex> lock(connMu);
    for (auto it = conns.begin(); it != conns.end();) {
      auto next = std::next(it);
      // Splicing moves the node without copying it, so the joins below can run after the lock is
      // released and do not hold up other connections.
      if (it->done) finished.splice(finished.end(), conns, it);
      it = next;
    }
  }
  for (auto& c : finished) c.thread.join();
}

void Server::Impl::serveConnection(Conn& conn) {
  // Kept across requests: bytes read past the end of one request are the start of the next when a
  // client pipelines.
  std::string buffer;
  while (!stopping && handleOne(conn.fd, buffer)) {
  }
  // Closing under the lock keeps stop from calling shutdown on a descriptor number the kernel has
  // already given to something else.
  std::lock_guard<std::mutex> lock(connMu);
  ::close(conn.fd);
  conn.fd = -1;
  conn.done = true;
}

// True when a read on the socket will not block. Hang-ups and errors count as readable so that the
// following recv reports them; a timeout or a stop gives false, and the caller drops the
// connection.
bool Server::Impl::waitReadable(int fd, int ms) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
  for (;;) {
    const int n = ::poll(fds, 2, ms);
    if (n < 0 && errno == EINTR) continue;
    return n > 0 && !stopping && (fds[0].revents & (POLLIN | POLLHUP | POLLERR));
  }
}

// Sleeps for ms milliseconds, or less when the server stops; false means it is stopping and the
// caller should give up. Zero or a negative time returns at once, which the pacing in send relies
// on when it is behind schedule.
bool Server::Impl::pause(int ms) {
  if (ms <= 0) return !stopping;
  pollfd fd{wake[0], POLLIN, 0};
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    // Rounded up, since a remainder below one millisecond would become a zero timeout and spin the
    // loop.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0 || stopping) return !stopping;
    ::poll(&fd, 1, static_cast<int>(left.count()));
  }
}

bool Server::Impl::sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a SIGPIPE
    // that would end the process. A send may take only part of the data, so the loop goes on with
    // the rest.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads, answers and returns whether the connection stays open for another request.
bool Server::Impl::handleOne(int fd, std::string& buffer) {
  size_t headEnd;
  while ((headEnd = buffer.find("\r\n\r\n")) == std::string::npos) {
    if (buffer.size() > kMaxHead) {
      Response res;
      res.setText(431, "request head too large\n");
      send(fd, RequestHead{}, res, std::nullopt, false);
      return false;
    }
    if (!waitReadable(fd, kIdleMs)) return false;
    char chunk[16 * 1024];
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<size_t>(n));
  }
  auto head = parseRequestHead(std::string_view(buffer).substr(0, headEnd));
  // The four extra bytes are the blank line that ends the head; what stays in the buffer is the
  // body or the next request.
  buffer.erase(0, headEnd + 4);
  // Counted before the parse result is checked, so requests answered with 400 are included.
  ++requests;
  if (!head) {
    Response res;
    res.setText(400, "bad request\n");
    send(fd, RequestHead{}, res, std::nullopt, false);
    return false;
  }

  std::string body;
  // Only bodies with a Content-Length are read. The connection closes after this answer, because
  // the end of the body is unknown and its bytes would be taken for the next request head.
  if (!head->header("Transfer-Encoding").empty()) {
    Response res;
    res.setText(411, "send a Content-Length\n");
    send(fd, *head, res, std::nullopt, false);
    return false;
  }
  const std::string lengthText = head->header("Content-Length");
  if (!lengthText.empty()) {
    const auto length = parseLength(lengthText);
    if (!length || *length > kMaxBody) {
      Response res;
      // 413 for a valid number above the limit, 400 for text that is not a length. Both close the
      // connection, since the body is left unread.
      res.setText(length ? 413 : 400, "bad body length\n");
      send(fd, *head, res, std::nullopt, false);
      return false;
    }
    // Such a client holds its body back until it gets this interim answer. When the whole body has
    // already arrived, none is needed.
    if (*length > buffer.size() && head->header("Expect") == "100-continue") {
      if (!sendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n")) return false;
    }
    while (buffer.size() < *length) {
      if (!waitReadable(fd, kIdleMs)) return false;
      char chunk[16 * 1024];
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      buffer.append(chunk, static_cast<size_t>(n));
    }
    body = buffer.substr(0, *length);
    buffer.erase(0, *length);
  }

  // The rule is taken once per request, after the body has been read, and the same result steers
  // route and send. The temporary shared pointer keeps the plan alive during the call even if
  // another thread replaces it.
  const auto fault = currentFaults()->take(head->method, head->path);
  if (options.verbose) {
    std::fprintf(stderr, "%s %s%s\n", head->method.c_str(), head->target.c_str(), fault ? " (fault rule)" : "");
  }
  // The delay comes before the drop, so a rule with both leaves the client waiting and then closes
  // without a byte of answer.
  if (fault && !pause(fault->delayMs)) return false;
  if (fault && fault->drop) return false;

  Response res;
  route(*head, body, fault, res);
  const bool keepAlive = head->keepAlive();
  return send(fd, *head, res, fault, keepAlive) && keepAlive;
}

// Rereads the rules file when its modification time or size has changed since the last look. If
// the file is gone or does not load, the previous plan stays in force. A plan given to setFaults
// likewise lasts until the file next changes.
std::shared_ptr<FaultPlan> Server::Impl::currentFaults() {
  std::lock_guard<std::mutex> lock(faultsMu);
  if (options.faultsFile.empty()) return faults;
  struct stat st {};
  if (::stat(options.faultsFile.c_str(), &st) != 0) return faults;
  if (st.st_mtim.tv_sec == faultsStamp.tv_sec && st.st_mtim.tv_nsec == faultsStamp.tv_nsec &&
      st.st_size == faultsSize) {
    return faults;
  }
  // Recorded before loading, so a broken file is reported once per change and not on every
  // request.
  faultsStamp = st.st_mtim;
  faultsSize = st.st_size;
  std::string error;
  if (auto plan = FaultPlan::load(options.faultsFile, &error)) {
    faults = std::make_shared<FaultPlan>(std::move(*plan));
  } else {
    std::fprintf(stderr, "mirror serve: %s: %s (keeping the previous rules)\n", options.faultsFile.c_str(),
                 error.c_str());
  }
  return faults;
}

void Server::Impl::route(const RequestHead& head, const std::string& body, const std::optional<FaultAction>& fault,
                         Response& res) {
  // A forced status wins over a redirect, and either one replaces normal handling, so neither a
  // file is opened nor a report stored. Faults that shape the body are left to send.
  if (fault && fault->status) {
    res.setText(*fault->status, "status " + std::to_string(*fault->status) + "\n");
    return;
  }
  if (fault && !fault->redirect.empty()) {
    res.setText(307, "moved\n");
    res.headers.emplace_back("Location", fault->redirect);
    return;
  }
  if (head.method == "POST") {
    // A POST to another path falls through to the 405 below.
    if (head.path.rfind("/gamereport/", 0) == 0) return acceptReport(body, res);
  } else if (head.method == "GET" || head.method == "HEAD") {
    return serveFile(head, res);
  }
  res.setText(405, "method not allowed\n");
  res.headers.emplace_back("Allow", "GET, HEAD, POST");
}

void Server::Impl::serveFile(const RequestHead& head, Response& res) {
  const auto rel = safeRelativePath(head.path);
  if (!rel) return res.setText(403, "forbidden\n");
  std::string full = realRoot + "/" + *rel;
  bool gzipped = false;
  // A ".gz" file beside the requested one is sent in its place. Headers, ranges and validators
  // then describe the compressed bytes.
  if (acceptsGzip(head) && isRegularFile(full + ".gz")) {
    full += ".gz";
    gzipped = true;
  }
  // Resolving symbolic links keeps a link inside the folder from reaching outside it.
  char resolved[PATH_MAX];
  if (!::realpath(full.c_str(), resolved)) return res.setText(404, "not found\n");
  const std::string real = resolved;
  // The slash is part of the comparison: without it a root of /srv/site would also admit
  // /srv/site2/file.
  if (real.compare(0, realRoot.size() + 1, realRoot + "/") != 0) return res.setText(403, "forbidden\n");
  const int fd = ::open(real.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  // Checked on the open descriptor, so size, tag and content belong to one file even if the path
  // is replaced meanwhile.
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (fd >= 0) ::close(fd);
    return res.setText(404, "not found\n");
  }
  const std::string tag = entityTag(st, gzipped);
  const std::string modified = httpDate(st.st_mtim.tv_sec);
  res.status = 200;
  // From here the Response owns the descriptor and closes it; the returns above had to do so
  // themselves.
  res.file = fd;
  res.length = st.st_size;
  // Taken from the requested name without ".gz": the type is that of the content, and
  // Content-Encoding tells of the compression.
  res.headers.emplace_back("Content-Type", contentTypeFor(*rel));
  if (gzipped) res.headers.emplace_back("Content-Encoding", "gzip");
  res.headers.emplace_back("Vary", "Accept-Encoding");
  res.headers.emplace_back("ETag", tag);
  res.headers.emplace_back("Last-Modified", modified);
  res.headers.emplace_back("Accept-Ranges", "bytes");
  // A range applies only while the validator the client holds is still the file's; otherwise the
  // client gets the whole new file.
  const std::string rangeHeader = head.header("Range");
  const std::string ifRange = head.header("If-Range");
  // If-Range may hold either the tag or the date, and must match the text sent above exactly.
  if (rangeHeader.empty() || (!ifRange.empty() && ifRange != tag && ifRange != modified)) return;
  const auto range = byteRange(rangeHeader, st.st_size);
  if (!range) return;
  if (range->first < 0) {
    ::close(res.file);
    // Reset so that the destructor does not close the descriptor again and send takes the body
    // from the text.
    res.file = -1;
    // The headers gathered so far describe the file, not this error text.
    res.headers.clear();
    res.setText(416, "range not satisfiable\n");
    res.headers.emplace_back("Content-Range", "bytes */" + std::to_string(st.st_size));
    return;
  }
  res.status = 206;
  res.offset = range->first;
  // Both ends are inclusive: 0-99 is 100 bytes.
  res.length = range->second - range->first + 1;
  res.headers.emplace_back("Content-Range", "bytes " + std::to_string(range->first) + "-" +
                                                std::to_string(range->second) + "/" + std::to_string(st.st_size));
}

void Server::Impl::acceptReport(const std::string& body, Response& res) {
  auto line = reportLine(body);
  if (!line) return res.setText(400, "{\"error\":\"body is not JSON\"}", "application/json");
  if (options.stampReports) line = stamped(*line, static_cast<int64_t>(std::time(nullptr)));
  size_t count;
  {
    // One lock covers the file and the list, so concurrent reports do not mix and both keep the
    // same order.
    std::lock_guard<std::mutex> lock(reportsMu);
    if (!options.reportsFile.empty()) {
      // Opened in append mode for each report, so earlier lines are kept. If it cannot be opened,
      // the client gets a 500 and the report is not listed either.
      if (FILE* f = std::fopen(options.reportsFile.c_str(), "ab")) {
        std::fwrite(line->data(), 1, line->size(), f);
        std::fputc('\n', f);
        std::fclose(f);
      } else {
        return res.setText(500, "{\"error\":\"cannot write reports\"}", "application/json");
      }
    }
    reportLines.push_back(*line);
    count = reportLines.size();
  }
  res.setText(200, "{\"result\":\"ok\",\"count\":" + std::to_string(count) + "}", "application/json");
}

// Writes the answer; false when the connection has to close (write error, cut body).
bool Server::Impl::send(int fd, const RequestHead& head, Response& res, const std::optional<FaultAction>& fault,
                        bool keepAlive) {
  std::string out = "HTTP/1.1 " + std::to_string(res.status) + " " + reasonPhrase(res.status) + "\r\n";
  for (const auto& [k, v] : res.headers) out += k + ": " + v + "\r\n";
  const bool hasBody = statusHasBody(res.status);
  // An endless body has no length: it ends only when the peer closes.
  const bool endless = hasBody && fault && fault->endless;
  if (endless) keepAlive = false;
  // The full length is announced even when a fault will cut the body, which is how the client can
  // notice the cut. A HEAD answer carries it too.
  if (hasBody && !endless) out += "Content-Length: " + std::to_string(res.length) + "\r\n";
  out += keepAlive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
  if (!sendAll(fd, out)) return false;
  if (!hasBody || head.method == "HEAD") return true;

  // The smallest limit wins: for 4000 bytes, a cutFraction of 0.25 and a truncateAfter of 1500
  // stop the body at 1000.
  int64_t limit = endless ? INT64_MAX : res.length;
  if (fault && fault->truncateAfter) limit = std::min(limit, *fault->truncateAfter);
  if (fault && fault->cutFraction) limit = std::min(limit, static_cast<int64_t>(res.length * *fault->cutFraction));
  // A rule's own rate replaces the server-wide one; with neither above zero the body is not paced.
  const int64_t rate = fault && fault->bytesPerSecond > 0 ? fault->bytesPerSecond : options.rateLimit;
  // About a twentieth of a second per piece, to keep the flow even: 100000 bytes per second goes
  // out in pieces of 5000. The lower bound of 1 matters below 20 bytes per second, where the
  // division gives 0.
  const size_t step = rate > 0 ? static_cast<size_t>(std::clamp<int64_t>(rate / 20, 1, kChunk)) : kChunk;
  const auto began = std::chrono::steady_clock::now();
  std::vector<char> chunk(step);
  int64_t sent = 0;
  while (sent < limit) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(step), limit - sent));
    size_t got = want;
    if (sent >= res.length) {
      std::fill_n(chunk.data(), want, 'x');  // past the real body of an endless answer
    } else if (res.file >= 0) {
      // Reads at an explicit position, so a range needs no seek. No data before res.length means
      // the file shrank; the announced length can no longer be met, so the connection closes.
      const ssize_t n = ::pread(res.file, chunk.data(), std::min<int64_t>(want, res.length - sent), res.offset + sent);
      if (n <= 0) return false;
      got = static_cast<size_t>(n);
    } else {
      got = static_cast<size_t>(std::min<int64_t>(want, res.length - sent));
      std::copy_n(res.body.data() + sent, got, chunk.data());
    }
    if (rate > 0) {
      // Each piece leaves when the rate allows its last byte, so N bytes take N / rate seconds.
      const auto due = began + std::chrono::microseconds((sent + static_cast<int64_t>(got)) * 1000000 / rate);
      const auto wait = std::chrono::ceil<std::chrono::milliseconds>(due - std::chrono::steady_clock::now());
      if (!pause(static_cast<int>(wait.count()))) return false;
    }
    // Counted before it leaves: a client that already holds the bytes must find them counted.
    bodyBytes += static_cast<int64_t>(got);
    if (!sendAll(fd, std::string_view(chunk.data(), got))) {
      // Takes back the whole piece, even if part of it had left before the error.
      bodyBytes -= static_cast<int64_t>(got);
      return false;
    }
    sent += static_cast<int64_t>(got);
  }
  // A shortened body returns false, which closes the connection: kept open, the client would take
  // the next answer for the missing bytes.
  return sent == res.length;
}

Server::Server(ServeOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

Server::~Server() { stop(); }

bool Server::start(std::string* error) {
  std::string ignored;
  if (!error) error = &ignored;
  Impl& m = *impl_;
  // A second call on a running server changes nothing and reports success.
  if (m.started) return true;
  char resolved[PATH_MAX];
  struct stat st {};
  if (!::realpath(m.options.root.c_str(), resolved) || ::stat(resolved, &st) != 0 || !S_ISDIR(st.st_mode)) {
    *error = "root is not a folder: " + m.options.root;
    return false;
  }
  m.realRoot = resolved;
  // Besides exposing the whole system, this root would break the prefix test in serveFile, which
  // would look for "//".
  if (m.realRoot == "/") {
    *error = "refusing to serve /";
    return false;
  }
  if (!m.options.faultsFile.empty()) {
    auto plan = FaultPlan::load(m.options.faultsFile, error);
    // At start a rules file that does not load is an error, unlike a later reload, which keeps the
    // old rules.
    if (!plan) return false;
    m.faults = std::make_shared<FaultPlan>(std::move(*plan));
    struct stat fst {};
    if (::stat(m.options.faultsFile.c_str(), &fst) == 0) {
      m.faultsStamp = fst.st_mtim;
      m.faultsSize = fst.st_size;
    }
  }
  // Made before the accept thread, since that thread and the connection threads poll its read end.
  if (::pipe2(m.wake, O_CLOEXEC) != 0) {
    *error = "cannot create a pipe";
    return false;
  }
  if (!m.bindListener(error)) return false;
  m.started = true;
  m.acceptThread = std::thread([&m] { m.acceptLoop(); });
  return true;
}

void Server::stop() {
  Impl& m = *impl_;
  // Only the first call does the work, so the destructor may follow an explicit stop.
  if (m.stopping.exchange(true)) return;
  if (m.wake[1] >= 0) {
    const char byte = 1;
    [[maybe_unused]] ssize_t n = ::write(m.wake[1], &byte, 1);
  }
  // Joined first: afterwards no connection can be added or reaped, and the list can be walked
  // below without the lock.
  if (m.acceptThread.joinable()) m.acceptThread.join();
  {
    std::lock_guard<std::mutex> lock(m.connMu);
    for (auto& c : m.conns) {
      // Ends a recv or send the connection's thread is blocked in. The descriptor itself is left
      // for that thread to close.
      if (c.fd >= 0) ::shutdown(c.fd, SHUT_RDWR);
    }
  }
  // Runs without connMu, because each thread takes that lock to finish; holding it here would
  // deadlock.
  for (auto& c : m.conns) c.thread.join();
  m.conns.clear();
  if (m.listenFd >= 0) ::close(m.listenFd);
  for (int& fd : m.wake) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  m.listenFd = -1;
}

int Server::port() const { return impl_->port; }

std::string Server::baseUrl() const {
  const std::string& host = impl_->options.host;
  const bool v6 = host.find(':') != std::string::npos;
  return "http://" + (v6 ? "[" + host + "]" : host) + ":" + std::to_string(impl_->port);
}

void Server::setFaults(FaultPlan plan) {
  std::lock_guard<std::mutex> lock(impl_->faultsMu);
  // Swaps the pointer and leaves the old plan untouched, so a request still using it can finish.
  impl_->faults = std::make_shared<FaultPlan>(std::move(plan));
}

int64_t Server::connectionsAccepted() const { return impl_->connections.load(); }
int64_t Server::requestsHandled() const { return impl_->requests.load(); }
// Bodies only, without heads, but including the filler of endless answers.
int64_t Server::bodyBytesSent() const { return impl_->bodyBytes.load(); }

std::vector<std::string> Server::reports() const {
  std::lock_guard<std::mutex> lock(impl_->reportsMu);
  return impl_->reportLines;
}

bool writePortFile(const std::string& path, int port) {
  return platform::atomicReplace(path, std::to_string(port) + "\n");
}

int runServe(const ServeOptions& options, std::ostream& out, std::ostream& err) {
  // Blocked before any thread starts, so every thread inherits the mask and sigwait gets them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  Server server(options);
  std::string error;
  if (!server.start(&error)) {
    err << "mirror serve: " << error << "\n";
    return 1;
  }
  // Written after start has succeeded, so the port is known and already listening when another
  // process reads the file.
  if (!options.portFile.empty() && !writePortFile(options.portFile, server.port())) {
    err << "mirror serve: cannot write the port file " << options.portFile << "\n";
    return 1;
  }
  // endl flushes, so a parent process reading this through a pipe sees the address at once.
  out << "serving " << options.root << " on " << server.baseUrl() << std::endl;
  int received = 0;
  // Blocks here until one of the two signals arrives; requests are served by the other threads
  // meanwhile.
  sigwait(&signals, &received);
  server.stop();
  return 0;
}

}  // namespace launcher::mirror
