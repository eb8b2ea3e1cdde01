// The real launcher against `mirror serve` with injected faults, and against hosts that do not
// answer: the retry alerts, the rotation over hosts and mirrors, and what the device holds after.

#include <zlib.h>

#include <algorithm>

#include "e2e/e2e_fixture.h"

namespace mirror = launcher::mirror;

namespace e2e {
namespace {

using ::testing::ElementsAre;

const std::vector<std::string> kRetryButtons = {"重試", "退出"};

// Thirty small files of mixed kinds below "files/", and one that spills to disk.
Tree manyFiles(unsigned seed) {
  Tree t;
  for (int i = 0; i < 30; ++i) {
    const std::string n = std::to_string(i);
    if (i % 3 == 0) t["files/s" + n + ".lua"] = randomText(2000 + 100 * i, seed + i);
    else if (i % 3 == 1) t["files/zh-TW/i" + n + ".png"] = randomBytes(3000 + 100 * i, seed + i);
    else t["files/d" + n + ".txt"] = randomText(1000 + 50 * i, seed + i);
  }
  t["files/big.bin"] = randomBytes(1200000, seed + 99);
  return t;
}

void expectAlert(const json& alert, const std::string& title, const std::string& message,
                 const std::vector<std::string>& buttons) {
  EXPECT_EQ(alert.value("title", ""), title);
  EXPECT_EQ(alert.value("message", ""), message);
  EXPECT_EQ(alert["buttons"].get<std::vector<std::string>>(), buttons);
}

class FaultsTest : public E2eTest {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(serveWithMirror()); }
};

TEST_F(FaultsTest, MirrorsExhaustedThenRetryTakesTheFirstMirrorAgainAndFetchesFromTheOneThatAnswered) {
  const std::string dead = deadUrl("/res");
  const Tree tree = sampleTree(11);
  Release release("1.0.0.1", tree);
  release.mirrors = {dead, mirrorUrl()};
  const mirror::PublishResult p = publish(release);
  setFaults(R"([{"prefix": "/res/1.0.0.1/md5zh_TW.zip", "status": 500, "times": 1}])");

  LaunchResult r = launch({"--answer", "1"});
  ASSERT_EQ(r.exitCode, 0) << r.describe();
  ASSERT_TRUE(r.handedOver()) << r.describe();
  const std::string manifest = "/1.0.0.1/md5zh_TW.zip";
  EXPECT_THAT(r.trace.gets("md5"),
              ElementsAre(dead + manifest, mirrorUrl() + manifest, dead + manifest, mirrorUrl() + manifest));
  const std::vector<json> alerts = r.trace.named("alert");
  ASSERT_EQ(alerts.size(), 1u) << r.describe();
  expectAlert(alerts[0], "更新提示", "連接資原始伺服器失敗,請檢查您的網路。", kRetryButtons);
  // A failed attempt moves on after 1 s; the pass ends 1 s after the last mirror's failure.
  const std::vector<double> at = r.trace.getTimes("md5");
  const double alertAt = alerts[0].value("t", 0.0);
  EXPECT_NEAR(at[1] - at[0], 1.0, 0.25);
  EXPECT_NEAR(alertAt - at[1], 1.0, 0.25);
  EXPECT_GT(at[2], alertAt);
  EXPECT_LT(at[2] - alertAt, 0.25);
  // Every file comes from the mirror that served the manifest.
  EXPECT_EQ(fetchedFiles(r.trace, "1.0.0.1"), pathsOf(tree));
  EXPECT_TRUE(r.trace.gets(dead + "/1.0.0.1/script").empty());
  expectInstalled(tree);
  expectIndex(indexOf(p.main));

  // With no mirror answering, "退出" ends the launch and nothing is stored.
  fs::remove_all(writable());
  release.mirrors = {dead};
  publish(release);
  LaunchResult quit = launch({"--answer", "2"});
  EXPECT_EQ(quit.exitCode, 0) << quit.describe();
  EXPECT_FALSE(quit.handedOver());
  EXPECT_EQ(quit.trace.named("alert").size(), 1u) << quit.describe();
  EXPECT_EQ(quit.trace.gets("md5").size(), 1u);
  expectInstalled({});
}

TEST_F(FaultsTest, DownloadErrorsBringOneAlertAndRetryCompletesTheTree) {
  const Tree tree = manyFiles(100);
  const mirror::PublishResult p = publish(Release("1.0.0.1", tree));
  // Two cut bodies of the big file, then fifteen dropped connections: every request fails until
  // they are used up, so ten failures in a row come before any stored file.
  setFaults(R"([
    {"prefix": "/res/1.0.0.1/files/big.bin", "truncate_after": 100000, "times": 2},
    {"prefix": "/res/1.0.0.1/files/", "drop": true, "times": 15}
  ])");

  LaunchResult r = launch({"--answer", "1"});
  ASSERT_EQ(r.exitCode, 0) << r.describe();
  ASSERT_TRUE(r.handedOver()) << r.describe();
  const std::vector<json> alerts = r.trace.named("alert");
  ASSERT_EQ(alerts.size(), 1u) << r.describe();
  expectAlert(alerts[0], "更新提示", "資源下載錯誤,請檢查您的網路。", kRetryButtons);
  const std::multiset<std::string> fetched = fetchedFiles(r.trace, "1.0.0.1");
  // At least ten failed requests before the alert; at most one per fault (the HTTP client may
  // itself repeat a request whose reused connection was dropped, using up two).
  EXPECT_GE(fetched.size(), tree.size() + 10);
  EXPECT_LE(fetched.size(), tree.size() + 17);
  const std::multiset<std::string> all = pathsOf(tree);
  EXPECT_EQ(std::set<std::string>(fetched.begin(), fetched.end()), std::set<std::string>(all.begin(), all.end()));
  EXPECT_GE(fetched.count("files/big.bin"), 3u);
  EXPECT_EQ(r.trace.count("update", "progress"), static_cast<int>(tree.size()));
  EXPECT_EQ(r.trace.count("update", "success"), 1);
  expectInstalled(tree);
  expectIndex(indexOf(p.main));
  EXPECT_EQ(preferences().at("resversion"), "1.0.5_1.0.0.1");
  // The reports reached the server (each on its own request, so in any order).
  std::vector<std::string> reported;
  for (const auto& line : server_->reports()) reported.push_back(json::parse(line).value("event", ""));
  EXPECT_THAT(reported, ::testing::UnorderedElementsAre("launch", "requestarealist", "checkupdate", "startdownload",
                                                        "updateover"));

  // "退出" at the same alert ends the launch; what was stored is whole and listed only if whole.
  fs::remove_all(writable());
  setFaults(R"x([{"regex": "^/res/1\\.0\\.0\\.1/files/[sd]", "drop": true}])x");
  LaunchResult quit = launch({"--answer", "2"});
  EXPECT_EQ(quit.exitCode, 0) << quit.describe();
  EXPECT_FALSE(quit.handedOver());
  ASSERT_EQ(quit.trace.named("alert").size(), 1u) << quit.describe();
  expectAlert(quit.trace.named("alert")[0], "更新提示", "資源下載錯誤,請檢查您的網路。", kRetryButtons);
  EXPECT_FALSE(preferences().count("resversion"));
  for (const auto& [path, value] : localIndex()) {
    EXPECT_EQ(md5Hex(readWhole(downloadFolder() + storedPathOf(path))), value.substr(0, 32)) << path;
  }
  EXPECT_EQ(localIndex().count("files/big.bin"), 1u) << "stored before the failures, written at the first one";
}

TEST_F(FaultsTest, AFileTheMirrorRefusesIsLeftOutUntilTheNextComparison) {
  const Tree tree = manyFiles(200);
  const mirror::PublishResult p = publish(Release("1.0.0.1", tree));
  setFaults(R"([{"prefix": "/res/1.0.0.1/files/s3.lua", "status": 404}])");

  LaunchResult r = launch();
  ASSERT_EQ(r.exitCode, 0) << r.describe();
  ASSERT_TRUE(r.handedOver()) << r.describe();
  EXPECT_TRUE(r.trace.named("alert").empty()) << r.describe();
  Tree without = tree;
  without.erase("files/s3.lua");
  expectInstalled(without);
  Index index = indexOf(p.main);
  index.erase("files/s3.lua");
  expectIndex(index);

  // The run ended with "success", so the version is recorded and the next launch compares
  // nothing; a new resource version brings the missing file.
  setFaults("[]");
  LaunchResult same = launch();
  ASSERT_TRUE(same.handedOver()) << same.describe();
  EXPECT_TRUE(same.trace.gets(mirrorUrl()).empty());
  const mirror::PublishResult p2 = publish(Release("1.0.0.2", tree));
  LaunchResult next = launch();
  ASSERT_TRUE(next.handedOver()) << next.describe();
  EXPECT_EQ(fetchedFiles(next.trace, "1.0.0.2"), (std::multiset<std::string>{"files/s3.lua"}));
  expectInstalled(tree);
  expectIndex(indexOf(p2.main));
}

TEST_F(FaultsTest, AReportEndpointThatNeverAnswersNeitherDelaysTheLaunchNorItsEnd) {
  const Tree tree = sampleTree(13);
  publish(Release("1.0.0.1", tree));
  setFaults(R"([{"prefix": "/gamereport/", "delay_ms": 30000}])");
  LaunchResult r = launch();
  ASSERT_EQ(r.exitCode, 0) << r.describe();
  ASSERT_TRUE(r.handedOver()) << r.describe();
  EXPECT_EQ(r.trace.reportEvents().size(), 5u);
  // Splash 0.2 s, worker starts up to 2 s, the transfers and the steps: well under the delay.
  EXPECT_LT(r.seconds, 8) << r.describe();
  expectInstalled(tree);
}

TEST_F(FaultsTest, TheServerConfigurationMayComeGzipEncoded) {
  const Tree tree = sampleTree(14);
  const mirror::PublishResult p = publish(Release("1.0.0.1", tree));
  // The encoded copy is the only good one: the plain document names nothing.
  const std::string plain = readWhole(p.serverlistPath);
  gzFile gz = gzopen((p.serverlistPath + ".gz").c_str(), "wb");
  ASSERT_TRUE(gz);
  ASSERT_EQ(gzwrite(gz, plain.data(), static_cast<unsigned>(plain.size())), static_cast<int>(plain.size()));
  gzclose(gz);
  writeWhole(p.serverlistPath, "<nothing/>");

  LaunchResult r = launch();
  ASSERT_EQ(r.exitCode, 0) << r.describe();
  ASSERT_TRUE(r.handedOver()) << r.describe();
  EXPECT_EQ(r.trace.gets("/arealist_").size(), 1u);
  expectInstalled(tree);
}

TEST_F(FaultsTest, NoNetworkEndsWithOneAlertAndNoRequest) {
  publish(Release("1.0.0.1", sampleTree(12)));
  LaunchResult r = launch({"--network", "offline", "--answer", "1"});
  EXPECT_EQ(r.exitCode, 0) << r.describe();
  const std::vector<json> alerts = r.trace.named("alert");
  ASSERT_EQ(alerts.size(), 1u) << r.describe();
  expectAlert(alerts[0], "網路錯誤", "請檢查您的網路連接。", {"確定"});
  EXPECT_TRUE(r.trace.gets().empty()) << r.describe();
  EXPECT_FALSE(r.handedOver());
  expectInstalled({});
}

TEST_F(FaultsTest, ServerListHostsAlternateElevenTimesThenTenPerRetrySeries) {
  const std::string host1 = deadUrl("/serverlist");
  const std::string host2 = base() + "/nowhere";  // answers 404
  LaunchResult r = launch({"--set", "HOSTS=" + host1 + "," + host2, "--answer", "1", "--answer", "2"});
  EXPECT_EQ(r.exitCode, 0) << r.describe();
  const std::vector<std::string> urls = r.trace.gets("/arealist_");
  const std::vector<double> at = r.trace.getTimes("/arealist_");
  ASSERT_EQ(urls.size(), 21u) << r.describe();
  for (size_t i = 0; i < urls.size(); ++i) {
    // Series one asks hosts 1, 2, 1, ... (eleven); every later series starts at host 2 (ten).
    const bool first = i < 11 ? i % 2 == 0 : (i - 11) % 2 == 1;
    EXPECT_EQ(urls[i].rfind((first ? host1 : host2) + "/arealist_" + kBundle + "_" + kAppVersion + ".xml?_t=", 0), 0u)
        << "request " << i << ": " << urls[i];
  }
  const std::vector<json> alerts = r.trace.named("alert");
  ASSERT_EQ(alerts.size(), 2u) << r.describe();
  for (const auto& a : alerts) expectAlert(a, "網路錯誤", "请检查您的网络连接。\n\n是否重试？", kRetryButtons);
  EXPECT_GT(alerts[0].value("t", 0.0), at[10]);
  EXPECT_LT(alerts[0].value("t", 0.0), at[11]);
  EXPECT_GT(alerts[1].value("t", 0.0), at[20]);
  // One frame (1/30 s) between a failure and the next attempt; the failures here are immediate.
  // A loaded machine (a sanitizer build beside other tests) may stretch a single gap, so the
  // bound on each is loose and the typical gap, the median, is held close to one frame.
  std::vector<double> gaps;
  for (size_t i = 1; i < at.size(); ++i) {
    if (i == 11) continue;  // the alert stands between the series
    const double gap = at[i] - at[i - 1];
    EXPECT_GE(gap, 1.0 / 30 - 0.003) << "gap before request " << i;
    EXPECT_LE(gap, 1.0) << "gap before request " << i;
    gaps.push_back(gap);
  }
  std::nth_element(gaps.begin(), gaps.begin() + gaps.size() / 2, gaps.end());
  EXPECT_LE(gaps[gaps.size() / 2], 1.0 / 30 + 0.02) << "median gap";
  EXPECT_FALSE(r.handedOver());
}

}  // namespace
}  // namespace e2e
