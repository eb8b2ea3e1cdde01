#pragma once
#include <cstdio>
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
  TracingHttpClient(platform::HttpClient& inner, platform::Trace& trace) : inner_(inner), trace_(trace) {}
  std::shared_ptr<platform::HttpRequest> createRequest(platform::HttpMethod method, const std::string& url,
                                                       platform::HttpRequest::Handler handler) override {
    trace_.record("http", {{"method", method == platform::HttpMethod::Get ? "GET" : "POST"}, {"url", url}});
    return inner_.createRequest(method, url, std::move(handler));
  }
  bool canInflateSave() const override { return inner_.canInflateSave(); }

 private:
  platform::HttpClient& inner_;
  platform::Trace& trace_;
};

}  // namespace launcher::app
