#pragma once
// Shared by the tests that run CurlHttpClient against an in-process `mirror serve` on loopback.
// They use the real clock: the transfers are real.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "launcher/engine/event_loop.h"
#include "launcher/platform/desktop/curl_http.h"
#include "serve.h"
#include "support/temp_dir.h"

namespace launcher::http_testing {

// Runs the loop's posted work until `done` holds or `seconds` pass; true when done.
inline bool pumpUntil(engine::EventLoop& loop, const std::function<bool()>& done, double seconds) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    if (loop.runDue() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Keeps the loop turning for a while; for checking that nothing else arrives.
inline void pumpFor(engine::EventLoop& loop, double seconds) {
  pumpUntil(loop, [] { return false; }, seconds);
}

// Everything one request delivered.
struct Exchange {
  std::shared_ptr<platform::HttpRequest> request;
  std::vector<platform::HttpEvent> events;
  bool finished() const {
    return !events.empty() && (events.back().kind == platform::HttpEventKind::Completed ||
                               events.back().kind == platform::HttpEventKind::Failed);
  }
  int count(platform::HttpEventKind kind) const {
    int n = 0;
    for (const auto& e : events) n += e.kind == kind;
    return n;
  }
  std::string last() const { return events.empty() ? "" : events.back().name; }
};

// A served folder, a server on a free port, a real-clock loop and a client.
class LoopbackFixture : public ::testing::Test {
 protected:
  void SetUp() override { startServer(); }

  void startServer(mirror::ServeOptions options = {}) {
    options.root = root.path();
    server = std::make_unique<mirror::Server>(options);
    std::string error;
    ASSERT_TRUE(server->start(&error)) << error;
  }

  std::string url(const std::string& path) const { return server->baseUrl() + path; }

  void serveFile(const std::string& rel, const std::string& data) { testing_support::writeText(root.file(rel), data); }

  void setFaults(const std::string& json) {
    std::string error;
    auto plan = mirror::FaultPlan::parse(json, &error);
    ASSERT_TRUE(plan) << error;
    server->setFaults(std::move(*plan));
  }

  // Creates (and unless told otherwise starts) a request whose notifications land in the result.
  std::shared_ptr<Exchange> begin(const std::string& path,
                                  const std::function<void(platform::HttpRequest&)>& setUp = nullptr,
                                  platform::HttpMethod method = platform::HttpMethod::Get) {
    auto ex = std::make_shared<Exchange>();
    ex->request = http->createRequest(method, url(path), [ex](const platform::HttpEvent& e, platform::HttpRequest&) {
      ex->events.push_back(e);
    });
    if (setUp) setUp(*ex->request);
    ex->request->start();
    return ex;
  }

  std::shared_ptr<Exchange> fetch(const std::string& path,
                                  const std::function<void(platform::HttpRequest&)>& setUp = nullptr,
                                  platform::HttpMethod method = platform::HttpMethod::Get) {
    auto ex = begin(path, setUp, method);
    EXPECT_TRUE(pumpUntil(loop, [&] { return ex->finished(); }, 5)) << "no answer for " << path;
    return ex;
  }

  testing_support::TempDir root;
  testing_support::TempDir scratch;
  engine::RealClock clock;
  engine::EventLoop loop{clock};
  std::unique_ptr<mirror::Server> server;
  std::unique_ptr<platform::CurlHttpClient> http =
      std::make_unique<platform::CurlHttpClient>(loop, scratch.file("spill"), platform::CurlHttpOptions{});
};

}  // namespace launcher::http_testing
