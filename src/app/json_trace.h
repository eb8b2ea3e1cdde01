#pragma once
#include <cstdio>
#include <functional>
#include <string>

#include "launcher/engine/clock.h"
#include "launcher/platform/http.h"
#include "launcher/platform/trace.h"

namespace launcher::app {

// One event as the trace writes it: a JSON object on one line, without the line end.
std::string traceLineJson(double t, const std::string& event, const platform::Trace::Fields& fields);

// The event trace as JSON lines: {"t": seconds since start, "event": name, ...fields}.
class JsonLinesTrace final : public platform::Trace {
 public:
  JsonLinesTrace(const std::string& path, const engine::Clock& clock);
  ~JsonLinesTrace() override;
  bool ok() const { return file_ != nullptr || path_.empty(); }
  void record(const std::string& event, const Fields& fields) override;

 private:
  std::string path_;
  const engine::Clock& clock_;
  double start_;
  FILE* file_ = nullptr;
};

// Records every request as an "http" event (method and URL; never headers or bodies).
class TracingHttpClient final : public platform::HttpClient {
 public:
  // `answered`, when given, hears the status of each finished GET (0 for one that failed).
  using Answered = std::function<void(const std::string& url, int status)>;
  TracingHttpClient(platform::HttpClient& inner, platform::Trace& trace, Answered answered = {})
      : inner_(inner), trace_(trace), answered_(std::move(answered)) {}
  std::shared_ptr<platform::HttpRequest> createRequest(platform::HttpMethod method, const std::string& url,
                                                       platform::HttpRequest::Handler handler) override {
    trace_.record("http", {{"method", method == platform::HttpMethod::Get ? "GET" : "POST"}, {"url", url}});
    if (answered_ && method == platform::HttpMethod::Get) {
      handler = [answered = answered_, url, handler = std::move(handler)](const platform::HttpEvent& event,
                                                                          platform::HttpRequest& request) {
        if (event.kind == platform::HttpEventKind::Completed) answered(url, request.statusCode());
        if (event.kind == platform::HttpEventKind::Failed) answered(url, 0);
        if (handler) handler(event, request);
      };
    }
    return inner_.createRequest(method, url, std::move(handler));
  }

 private:
  platform::HttpClient& inner_;
  platform::Trace& trace_;
  Answered answered_;
};

}  // namespace launcher::app
