#pragma once
// HttpClient on libcurl. One multi handle, driven by one background thread, carries every
// transfer, so connections are shared and kept alive between requests: an https:// host that
// offers HTTP/2 (ALPN) carries every concurrent request to it as streams of one connection, a
// plain http:// host gets HTTP/1.1 keep-alive connections, and TLS sessions are resumed when a
// connection to a host is opened again. Certificates are always verified.
// Requests are made and used on the main thread; the background thread only moves bytes and
// hands results to the EventLoop, which delivers them on the main thread: a body sink's pieces
// too (at most 8 MiB of them wait there before the transfers are held back), so the background
// thread never writes a file through Files. The one file it writes is a spill file of its own,
// for a body without a sink that outgrows memory (spillThresholdBytes).

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "launcher/engine/event_loop.h"
#include "launcher/platform/http.h"

namespace launcher::platform {

struct CurlHttpOptions {
  // Whole-transfer time-out for requests that set none.
  int defaultTimeoutSeconds = 30;
  // Bodies up to this size stay in memory; a larger body goes to a temp file as it arrives.
  int64_t spillThresholdBytes = 1 << 20;
  // Largest body any request accepts (0: no limit); a request may set a smaller one.
  int64_t maxBodyBytes = 0;
  // Connection set-up limit of requests that set no time-out; a request's own time-out covers
  // its connection set-up as well.
  int connectTimeoutSeconds = 15;
  // A transfer slower than lowSpeedBytesPerSecond for lowSpeedSeconds in a row fails like a
  // time-out ("failed"). The per-file time-out grows with the file's size over the speed
  // estimate, which one slow manifest can make tiny, so without this a stalled server holds a
  // worker for hours. 1 KiB/s is far below any usable mobile line (2G EDGE gives some 20 KiB/s),
  // and 20 s outlasts a handover between cells or a short tunnel, so only a real stall trips it.
  // 0 in either switches it off.
  int lowSpeedBytesPerSecond = 1024;
  int lowSpeedSeconds = 20;
  // PEM certificates of extra certificate authorities (private mirrors), trusted beside the
  // system's; empty: the system's alone.
  std::string extraCaPem = {};
};

class CurlHttpClient final : public HttpClient {
 public:
  // `tempFolder` receives spilled bodies; it is created when missing, and spill files left there
  // by an earlier process are removed. A spilled body lives as long as its request (until
  // cancel() or destruction). The loop must outlive the client. Extra CA text that holds no
  // usable certificate leaves setupError() set and only the system's authorities trusted. Main
  // thread.
  CurlHttpClient(engine::EventLoop& loop, std::string tempFolder, CurlHttpOptions options = {});
  // Cancels every transfer and joins the background thread; nothing is delivered afterwards,
  // even for results already queued on the loop.
  ~CurlHttpClient() override;
  CurlHttpClient(const CurlHttpClient&) = delete;
  CurlHttpClient& operator=(const CurlHttpClient&) = delete;

  std::shared_ptr<HttpRequest> createRequest(HttpMethod method, const std::string& url,
                                             HttpRequest::Handler handler) override;

  // Empty, or why the options could not be applied in full (extra CA text without a certificate).
  const std::string& setupError() const;

  // Connections opened so far by finished transfers; a diagnostic that shows reuse.
  int64_t connectionsOpened() const;
  // Body bytes read off the network by finished transfers (a cut one's included); a diagnostic
  // of what the client took in, unlike what a server wrote, which kernel buffers also absorb.
  int64_t bodyBytesReceived() const;

  struct Core;
  class Worker;

 private:
  std::shared_ptr<Core> core_;
  std::unique_ptr<Worker> worker_;
};

}  // namespace launcher::platform
