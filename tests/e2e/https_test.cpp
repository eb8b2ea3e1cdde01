// The real launcher against nginx over TLS with HTTP/2, trusting an authority made by the test
// through MirrorCaBundle: full update and delta with the workers' requests as streams of one
// connection, and hosts and mirrors whose certificates do not verify counted as failed attempts.

#include <set>

#include "e2e/e2e_fixture.h"
#include "support/test_ca.h"

namespace mirror = launcher::mirror;
namespace testing_support = launcher::testing_support;

namespace e2e {
namespace {

using ::testing::ElementsAre;

class HttpsTest : public E2eTest {
 protected:
  void SetUp() override {
    const auto certs = testing_support::makeTestCertificates();
    writeWhole(caFile(), certs.caPem);
    writeWhole(work_.path() + "tls/server.crt", certs.serverCertPem);
    writeWhole(work_.path() + "tls/server.key", certs.serverKeyPem);
    fs::create_directories(siteRoot());
    nginx_ = std::make_unique<Nginx>();
    std::string error;
    ASSERT_TRUE(nginx_->start(siteRoot(), work_.path() + "nginx", &error,
                              NginxTls{work_.path() + "tls/server.crt", work_.path() + "tls/server.key"}))
        << error;
    base_ = "https://127.0.0.1:" + std::to_string(nginx_->port());
  }

  std::string caFile() const { return work_.path() + "tls/ca.pem"; }
  std::vector<std::string> trusting(std::vector<std::string> extra = {}) const {
    extra.insert(extra.end(), {"--set", "MirrorCaBundle=" + caFile()});
    return extra;
  }

  // nginx over TLS with a certificate from an authority nobody trusts, serving the same site.
  std::string startUntrustedServer() {
    const auto other = testing_support::makeTestCertificates("untrusted test CA");
    writeWhole(work_.path() + "tls/other.crt", other.serverCertPem);
    writeWhole(work_.path() + "tls/other.key", other.serverKeyPem);
    untrusted_ = std::make_unique<Nginx>();
    std::string error;
    EXPECT_TRUE(untrusted_->start(siteRoot(), work_.path() + "nginx-untrusted", &error,
                                  NginxTls{work_.path() + "tls/other.crt", work_.path() + "tls/other.key"}))
        << error;
    return "https://127.0.0.1:" + std::to_string(untrusted_->port());
  }

  // The access log lines of the files below a version folder (manifests excluded).
  std::vector<NginxLogLine> fileRequests(const std::string& resversion) const {
    std::vector<NginxLogLine> out;
    const std::string prefix = "/res/" + resversion + "/";
    for (const auto& l : parseNginxLog(nginx_->accessLog()))
      if (l.uri.rfind(prefix, 0) == 0 && l.uri.find("/md5") == std::string::npos) out.push_back(l);
    return out;
  }

  void expectOneHttp2Connection(const std::vector<NginxLogLine>& lines, size_t count) {
    ASSERT_EQ(lines.size(), count) << nginx_->accessLog();
    std::set<std::string> connections;
    for (const auto& l : lines) {
      EXPECT_EQ(l.protocol, "HTTP/2.0") << l.uri;
      connections.insert(l.connection);
    }
    EXPECT_EQ(connections.size(), 1u) << "the workers' requests were not streams of one connection:\n"
                                      << nginx_->accessLog();
  }

  std::unique_ptr<Nginx> untrusted_;
};

TEST_F(HttpsTest, FullUpdateThenDeltaWithTheWorkersOnOneHttp2Connection) {
  const Tree v1 = sampleTree(1);
  const mirror::PublishResult p1 = publish(Release("1.0.0.1", v1));
  LaunchResult fresh = launch(trusting());
  ASSERT_EQ(fresh.exitCode, 0) << fresh.describe();
  ASSERT_TRUE(fresh.handedOver()) << fresh.describe();
  EXPECT_EQ(fetchedFiles(fresh.trace, "1.0.0.1"), pathsOf(v1));
  EXPECT_THAT(fresh.trace.reportEvents(),
              ElementsAre("launch", "requestarealist", "checkupdate", "startdownload", "updateover"));
  expectInstalled(v1);
  expectIndex(indexOf(p1.main));
  expectOneHttp2Connection(fileRequests("1.0.0.1"), v1.size());

  // The delta on the fast lane: all workers at once, still one connection.
  Tree v2 = v1;
  v2["script/main.lua"] = "-- changed\n" + randomText(4000, 20);
  v2["image/zh-TW/logo.png"] = randomBytes(21000, 21);
  v2["script/new/added.lua"] = "return 2";
  const mirror::PublishResult p2 = publish(Release("1.0.0.2", v2));
  LaunchResult delta = launch(trusting({"--set", "DownloadWorkers=16", "--set", "DownloadStepSeconds=0"}));
  ASSERT_EQ(delta.exitCode, 0) << delta.describe();
  ASSERT_TRUE(delta.handedOver()) << delta.describe();
  EXPECT_EQ(fetchedFiles(delta.trace, "1.0.0.2"),
            (std::multiset<std::string>{"script/main.lua", "image/zh-TW/logo.png", "script/new/added.lua"}));
  expectInstalled(v2);
  Index index = indexOf(p1.main);
  for (const auto& [path, value] : indexOf(p2.main)) index[path] = value;
  expectIndex(index);
  EXPECT_EQ(preferences().at("resversion"), "1.0.5_1.0.0.2");
  expectOneHttp2Connection(fileRequests("1.0.0.2"), 3);
}

TEST_F(HttpsTest, AHostAndAMirrorWhoseCertificatesDoNotVerifyAreFailedAttempts) {
  const std::string untrusted = startUntrustedServer();
  Release r("1.0.0.1", sampleTree(2));
  r.mirrors = {untrusted + "/res", mirrorUrl()};
  publish(r);
  LaunchResult result = launch(trusting({"--set", "HOSTS=" + untrusted + "/serverlist," + hosts()}));
  ASSERT_EQ(result.exitCode, 0) << result.describe();
  ASSERT_TRUE(result.handedOver()) << result.describe();
  const auto lists = result.trace.gets("/serverlist/");
  ASSERT_EQ(lists.size(), 2u) << result.describe();
  EXPECT_EQ(lists[0].rfind(untrusted, 0), 0u) << lists[0];
  EXPECT_EQ(lists[1].rfind(base(), 0), 0u) << lists[1];
  EXPECT_THAT(result.trace.gets("md5zh_TW.zip"),
              ElementsAre(untrusted + "/res/1.0.0.1/md5zh_TW.zip", mirrorUrl() + "/1.0.0.1/md5zh_TW.zip"));
  // The next mirror 1 s after the failed one, as after any failed manifest attempt.
  const auto times = result.trace.getTimes("md5zh_TW.zip");
  EXPECT_NEAR(times[1] - times[0], 1.0, 0.5);
  expectInstalled(r.main);
  // The handshake failed, so the untrusted server never saw a request.
  EXPECT_EQ(untrusted_->accessLog(), "");
}

TEST_F(HttpsTest, ARedirectFromHttpsToPlainHttpIsAFailedAttemptOnHostsAndMirrors) {
  // A plain-http server with the same site, and a TLS one whose /toplain/ answers 302 to it.
  Nginx plain;
  std::string error;
  ASSERT_TRUE(plain.start(siteRoot(), work_.path() + "nginx-plain", &error)) << error;
  const std::string plainBase = "http://127.0.0.1:" + std::to_string(plain.port());
  Nginx redirecting;
  NginxTls tls{work_.path() + "tls/server.crt", work_.path() + "tls/server.key"};
  tls.extraServerConfig = "    location /toplain/ { rewrite ^/toplain/(.*)$ " + plainBase + "/$1 redirect; }\n"
                          "    location /totls/ { rewrite ^/totls/(.*)$ " + base() + "/$1 redirect; }\n";
  ASSERT_TRUE(redirecting.start(siteRoot(), work_.path() + "nginx-redirecting", &error, tls)) << error;
  const std::string redirector = "https://127.0.0.1:" + std::to_string(redirecting.port());

  Release r("1.0.0.1", sampleTree(4));
  r.mirrors = {redirector + "/toplain/res", redirector + "/totls/res"};
  publish(r);
  LaunchResult result = launch(trusting({"--set", "HOSTS=" + redirector + "/toplain/serverlist," + hosts()}));
  ASSERT_EQ(result.exitCode, 0) << result.describe();
  ASSERT_TRUE(result.handedOver()) << result.describe();
  const auto lists = result.trace.gets("/serverlist/");
  ASSERT_EQ(lists.size(), 2u) << result.describe();
  EXPECT_EQ(lists[0].rfind(redirector + "/toplain/", 0), 0u) << lists[0];
  EXPECT_THAT(result.trace.gets("md5zh_TW.zip"),
              ElementsAre(redirector + "/toplain/res/1.0.0.1/md5zh_TW.zip", redirector + "/totls/res/1.0.0.1/md5zh_TW.zip"));
  expectInstalled(r.main);
  // Nothing came over plain http; the https-to-https redirect was followed for every file.
  EXPECT_EQ(plain.accessLog(), "");
  EXPECT_FALSE(fileRequests("1.0.0.1").empty()) << "the files came from the TLS server the redirect named";
}

TEST_F(HttpsTest, WithoutTheAuthorityNoHostIsTrustedAndABadBundleIsAUsageError) {
  publish(Release("1.0.0.1", sampleTree(3)));
  // Every server-list attempt fails verification; the retry alert finds nobody to answer it.
  LaunchResult untrusting = launch();
  EXPECT_EQ(untrusting.exitCode, 3) << untrusting.describe();
  EXPECT_FALSE(untrusting.trace.gets("/serverlist/").empty());
  EXPECT_TRUE(untrusting.trace.gets("md5").empty()) << untrusting.describe();
  EXPECT_FALSE(fs::exists(downloadFolder() + "md5.txt"));

  writeWhole(work_.path() + "not-a-bundle.pem", "no certificate here\n");
  for (const std::string& bundle : {work_.path() + "missing.pem", work_.path() + "not-a-bundle.pem"}) {
    SCOPED_TRACE(bundle);
    LaunchResult bad = launch({"--set", "MirrorCaBundle=" + bundle});
    EXPECT_EQ(bad.exitCode, 2) << bad.describe();
    EXPECT_THAT(bad.err, ::testing::HasSubstr("MirrorCaBundle"));
    EXPECT_TRUE(bad.trace.gets().empty());
  }
}

}  // namespace
}  // namespace e2e
