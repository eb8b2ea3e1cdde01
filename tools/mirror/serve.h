#pragma once
// `mirror serve`: a loopback HTTP server over a folder, standing in for the resource mirrors,
// the server-list hosts and the report endpoint, with fault injection for tests.
//
// GET and HEAD serve files under the root (query strings are ignored for the lookup; a request
// that accepts gzip gets "name.gz" with Content-Encoding: gzip when such a file lies beside
// "name"). POST to any path under "/gamereport/" appends the body as one JSON line to the reports
// file. Connections are kept alive. File answers carry an ETag and a Last-Modified validator and
// honour a single "Range: bytes=..." (206 with Content-Range; 416 past the end), under "If-Range"
// only while it names the file's current validator.

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "faults.h"

namespace launcher::mirror {

struct ServeOptions {
  std::string root;
  std::string host = "127.0.0.1";
  int port = 0;  // 0: any free port
  std::string portFile;
  std::string reportsFile;
  // Each report line opens with "receivedAt", the Unix seconds it arrived, for `mirror stats`.
  bool stampReports = false;
  std::string faultsFile;  // re-read when it changes
  bool verbose = false;    // one line per request on the error stream
  // Paces every answer's body to this many bytes per second (one answer at a time per connection,
  // so it is a per-connection limit); 0 for full speed. A fault rule's own pace comes first.
  int64_t rateLimit = 0;
};

class Server {
 public:
  explicit Server(ServeOptions options);
  // Stops and joins everything.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Loads the faults file, binds, listens and starts serving on background threads. False, with
  // a message in *error, when the root is not a folder, the faults file is invalid or the address
  // cannot be bound.
  bool start(std::string* error);
  // Closes the listener and every connection and joins the threads. Safe to call twice.
  void stop();

  int port() const;
  std::string baseUrl() const;  // "http://host:port"

  // Replaces the rules (and their use counters) while serving; for tests in the same process.
  void setFaults(FaultPlan plan);

  int64_t connectionsAccepted() const;
  int64_t requestsHandled() const;
  // Body bytes written to clients so far, over every answer.
  int64_t bodyBytesSent() const;
  // Report lines accepted so far, in arrival order.
  std::vector<std::string> reports() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Writes `port` and a line break to `path` through a temp file and a rename.
bool writePortFile(const std::string& path, int port);

// The `serve` command: starts the server, writes the port file, prints
// "serving DIR on http://HOST:PORT" and serves until SIGINT or SIGTERM. Returns the exit code.
int runServe(const ServeOptions& options, std::ostream& out, std::ostream& err);

}  // namespace launcher::mirror
