// CurlHttpClient against nginx over TLS with HTTP/2, trusting an authority the test makes:
// concurrent requests as streams of one connection, TLS sessions resumed on a new connection,
// certificates always verified, and plain HTTP staying on HTTP/1.1 keep-alive.

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "e2e/processes.h"
#include "integration/http_test_support.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"

namespace platform = launcher::platform;
namespace engine = launcher::engine;
namespace testing_support = launcher::testing_support;
namespace http_testing = launcher::http_testing;

namespace {

using http_testing::Exchange;
using http_testing::pumpFor;
using http_testing::pumpUntil;

using LogLine = e2e::NginxLogLine;

// Each test wires the pieces in order: SetUp issues certificates, startNginx sets `base`, and
// makeClient builds `http`, which is null until then. Requests go out through begin and are waited
// for by pumping `loop`, which the client also uses. accessLog then gives the server's view, to
// hold against what the client says of itself. Members are destroyed in reverse order, so `http`
// goes before the loop and clock it works with.
class CurlHttpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    certs = testing_support::makeTestCertificates();
    testing_support::writeText(work.file("tls/server.crt"), certs.serverCertPem);
    testing_support::writeText(work.file("tls/server.key"), certs.serverKeyPem);
  }

  // nginx over the site folder; over TLS unless `plain`.
  void startNginx(bool plain = false, int keepaliveSeconds = 0, bool http2 = true) {
    // Left empty for plain HTTP, so nginx gets no TLS settings and the keep-alive and HTTP/2
    // arguments have no effect.
    std::optional<e2e::NginxTls> tls;
    if (!plain) tls = e2e::NginxTls{work.file("tls/server.crt"), work.file("tls/server.key"), keepaliveSeconds, http2};
    std::string error;
    // A fatal assertion leaves this helper but not the test that called it, so callers wrap the
    // call in ASSERT_NO_FATAL_FAILURE; without that they would go on with an empty `base`.
    ASSERT_TRUE(nginx.start(site.path(), work.file("nginx"), &error, tls)) << error;
    base = std::string(plain ? "http" : "https") + "://127.0.0.1:" + std::to_string(nginx.port());
  }

  // nginx writes a line after its response is sent, so a client can be done before the log is.
  std::vector<LogLine> accessLog(size_t lines) {
    // The wait is bounded: after five seconds the lines found so far are returned, so callers
    // check the size before they index into the log.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    std::vector<LogLine> log = e2e::parseNginxLog(nginx.accessLog());
    while (log.size() < lines && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      log = e2e::parseNginxLog(nginx.accessLog());
    }
    return log;
  }

  void makeClient(std::string extraCaPem) {
    platform::CurlHttpOptions options;
    options.extraCaPem = std::move(extraCaPem);
    // The new client is built before the assignment destroys the one it replaces.
    http = std::make_unique<platform::CurlHttpClient>(loop, work.file("spill"), options);
  }

  std::shared_ptr<Exchange> begin(const std::string& url) {
    auto ex = std::make_shared<Exchange>();
    // The handler holds a share of the Exchange, so events still have a place to land if the
    // caller has dropped its own pointer.
    ex->request = http->createRequest(platform::HttpMethod::Get, url,
                                      [ex](const platform::HttpEvent& e, platform::HttpRequest&) { ex->events.push_back(e); });
    ex->request->start();
    return ex;
  }

  std::shared_ptr<Exchange> fetch(const std::string& url) {
    auto ex = begin(url);
    // A failed request also counts as finished, so tests of refused certificates need not wait out
    // the ten seconds. On a timeout the unfinished exchange is still returned, and the caller's
    // own checks then run on it.
    EXPECT_TRUE(pumpUntil(loop, [&] { return ex->finished(); }, 10)) << "no answer for " << url;
    return ex;
  }

  // Starts `n` requests at once (as the download workers do) and waits for all of them.
  std::vector<std::shared_ptr<Exchange>> fetchTogether(int n) {
    std::vector<std::shared_ptr<Exchange>> all;
    // The loop is not pumped between starts, so the requests overlap instead of following one
    // another.
    for (int i = 0; i < n; ++i) all.push_back(begin(base + "/f" + std::to_string(i) + ".bin"));
    // The twenty seconds are shared by the whole batch, not granted to each request.
    EXPECT_TRUE(pumpUntil(
        loop, [&] { return std::all_of(all.begin(), all.end(), [](const auto& ex) { return ex->finished(); }); }, 20));
    return all;
  }

  void serveFiles(int n) {
    // Length and letter both depend on the index: f0 is 3000 times 'a', f1 is 3001 times 'b'. A
    // body delivered to the wrong request therefore shows. Past 26 files the letters repeat but
    // the lengths still differ.
    for (int i = 0; i < n; ++i)
      testing_support::writeText(site.file("f" + std::to_string(i) + ".bin"), std::string(3000 + i, 'a' + i % 26));
  }

  testing_support::TestCertificates certs;
  testing_support::TempDir work;
  testing_support::TempDir site;
  e2e::Nginx nginx;
  std::string base;
  engine::RealClock clock;
  engine::EventLoop loop{clock};
  std::unique_ptr<platform::CurlHttpClient> http;
};

TEST_F(CurlHttpsTest, ConcurrentRequestsAreStreamsOfOneHttp2Connection) {
  ASSERT_NO_FATAL_FAILURE(startNginx());
  makeClient(certs.caPem);
  // An empty setup error means the extra authority was accepted, so a later failure is not down to
  // the PEM text.
  ASSERT_EQ(http->setupError(), "");
  constexpr int kRequests = 16;
  serveFiles(kRequests);
  const auto all = fetchTogether(kRequests);
  for (int i = 0; i < kRequests; ++i) {
    SCOPED_TRACE("request " + std::to_string(i));
    EXPECT_EQ(all[i]->last(), "completed");
    EXPECT_EQ(all[i]->request->statusCode(), 200);
    // Must follow the same formula as serveFiles; request 3 expects 3003 times 'd'.
    EXPECT_EQ(all[i]->request->responseText(), std::string(3000 + i, 'a' + i % 26));
  }
  // This is the client's own count; the connection ids in nginx's log confirm it from the other
  // side.
  EXPECT_EQ(http->connectionsOpened(), 1);
  const auto log = accessLog(kRequests);
  ASSERT_EQ(log.size(), static_cast<size_t>(kRequests)) << nginx.accessLog();
  // Sets drop duplicates: sixteen streams of one connection leave one connection id and sixteen
  // different request numbers.
  std::set<std::string> connections, numbers;
  for (const auto& l : log) {
    EXPECT_EQ(l.protocol, "HTTP/2.0") << l.uri;
    connections.insert(l.connection);
    numbers.insert(l.requestOnConnection);
  }
  EXPECT_EQ(connections.size(), 1u) << nginx.accessLog();
  EXPECT_EQ(numbers.size(), static_cast<size_t>(kRequests)) << nginx.accessLog();
}

// Over HTTP/1.1 on TLS: the libcurl of Debian 12 (7.88) was seen not to resume the session of an
// HTTP/2 connection that the server closed, so only the sharing of sessions is checked here.
TEST_F(CurlHttpsTest, ANewConnectionToTheHostResumesTheTlsSession) {
  // nginx closes idle connections after a second, so the second request needs a new one.
  ASSERT_NO_FATAL_FAILURE(startNginx(false, 1, false));
  makeClient(certs.caPem);
  serveFiles(2);
  EXPECT_EQ(fetch(base + "/f0.bin")->request->statusCode(), 200);
  // Two seconds outlast the one-second idle limit given to nginx. With a shorter pause the first
  // connection could still be open and be used again, and no second handshake would take place.
  pumpFor(loop, 2.0);
  EXPECT_EQ(fetch(base + "/f1.bin")->request->statusCode(), 200);
  EXPECT_EQ(http->connectionsOpened(), 2);
  const auto log = accessLog(2);
  ASSERT_EQ(log.size(), 2u) << nginx.accessLog();
  // The fetches ran one after the other, so the first log line belongs to f0 and the second to f1.
  EXPECT_NE(log[0].connection, log[1].connection);
  // nginx logs "." for a full handshake and "r" for a resumed session. The first connection has no
  // earlier session to resume.
  EXPECT_EQ(log[0].sessionReused, ".");
  EXPECT_EQ(log[1].sessionReused, "r") << "the second connection did a full handshake";
}

TEST_F(CurlHttpsTest, CertificatesAreAlwaysVerified) {
  ASSERT_NO_FATAL_FAILURE(startNginx());
  serveFiles(1);
  // A second authority that did not issue nginx's certificate; trusting it must not help.
  const std::string otherCa = testing_support::makeTestCertificates("another test CA").caPem;
  struct Case {
    std::string name, extraCa, host;
    int status;
    platform::HttpError error;
  };
  // Status 0 goes with a failed handshake, since no HTTP response was received. The last case puts
  // the authority that matters second in the text, so reading just the first certificate would
  // fail it.
  const Case cases[] = {
      {"the test's authority", certs.caPem, "127.0.0.1", 200, platform::HttpError::None},
      {"no extra authority", "", "127.0.0.1", 0, platform::HttpError::Untrusted},
      {"another authority", otherCa, "127.0.0.1", 0, platform::HttpError::Untrusted},
      {"a name the certificate does not hold", certs.caPem, "localhost", 0, platform::HttpError::Untrusted},
      {"both authorities", otherCa + certs.caPem, "127.0.0.1", 200, platform::HttpError::None},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh client for each case keeps a connection accepted under one authority from serving
    // the next case.
    makeClient(c.extraCa);
    auto ex = fetch("https://" + c.host + ":" + std::to_string(nginx.port()) + "/f0.bin");
    EXPECT_EQ(ex->last(), c.error == platform::HttpError::None ? "completed" : "failed");
    EXPECT_EQ(ex->request->statusCode(), c.status);
    EXPECT_EQ(ex->request->error(), c.error);
  }
}

TEST_F(CurlHttpsTest, ExtraAuthorityTextWithoutACertificateIsASetupErrorAndTrustsNothingMore) {
  ASSERT_NO_FATAL_FAILURE(startNginx());
  serveFiles(1);
  // The first text has no PEM block; the second has the PEM frame but no certificate inside it.
  // Both must be reported.
  for (const std::string text : {"not a certificate", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"}) {
    SCOPED_TRACE(text);
    makeClient(text);
    // The setup error does not stop requests from being made: the fetch below still runs and ends
    // as Untrusted.
    EXPECT_NE(http->setupError(), "");
    auto ex = fetch(base + "/f0.bin");
    EXPECT_EQ(ex->request->error(), platform::HttpError::Untrusted);
  }
}

// (Plain requests side by side on connections of their own: CurlHttpTest.)
TEST_F(CurlHttpsTest, PlainHttpStaysOnHttp11KeepAlive) {
  ASSERT_NO_FATAL_FAILURE(startNginx(true));
  makeClient("");
  serveFiles(4);
  // Each fetch finishes before the next begins, so the one connection is idle and can be used
  // again.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(fetch(base + "/f" + std::to_string(i) + ".bin")->request->statusCode(), 200);
  EXPECT_EQ(http->connectionsOpened(), 1);
  const auto log = accessLog(4);
  ASSERT_EQ(log.size(), 4u) << nginx.accessLog();
  for (const auto& l : log) {
    EXPECT_EQ(l.protocol, "HTTP/1.1");
    EXPECT_EQ(l.connection, log[0].connection);
  }
}

}  // namespace
