#pragma once
// HttpClient on libcurl. One multi handle, driven by one background thread, carries every
// transfer, so connections (and HTTP/2 sessions) are shared and kept alive between requests.
// Requests are made and used on the main thread; the background thread only moves bytes and
// hands results to the EventLoop, which delivers them on the main thread.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "engine/event_loop.h"
#include "platform/http.h"

namespace platform {

struct CurlHttpOptions {
  // Whole-transfer time-out for requests that set none.
  int defaultTimeoutSeconds = 30;
  // Bodies up to this size stay in memory; a larger body goes to a temp file as it arrives.
  int64_t spillThresholdBytes = 1 << 20;
  // Largest body any request accepts (0: no limit); a request may set a smaller one.
  int64_t maxBodyBytes = 0;
  int connectTimeoutSeconds = 15;
};

class CurlHttpClient final : public HttpClient {
 public:
  // `tempFolder` receives spilled bodies; it is created when missing, and spill files left there
  // by an earlier process are removed. A spilled body lives as long as its request (until
  // cancel() or destruction). The loop must outlive the client. Main thread.
  CurlHttpClient(engine::EventLoop& loop, std::string tempFolder, CurlHttpOptions options = {});
  // Cancels every transfer and joins the background thread; nothing is delivered afterwards,
  // even for results already queued on the loop.
  ~CurlHttpClient() override;
  CurlHttpClient(const CurlHttpClient&) = delete;
  CurlHttpClient& operator=(const CurlHttpClient&) = delete;

  std::shared_ptr<HttpRequest> createRequest(HttpMethod method, const std::string& url,
                                             HttpRequest::Handler handler) override;
  bool canInflateSave() const override { return true; }

  // Connections opened so far by finished transfers; a diagnostic that shows reuse.
  int64_t connectionsOpened() const;

  struct Core;
  class Worker;

 private:
  std::shared_ptr<Core> core_;
  std::unique_ptr<Worker> worker_;
};

}  // namespace platform
