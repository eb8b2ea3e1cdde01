#include "launcher/launch/core/report.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>

#include "launcher/engine/clock.h"
#include "launcher/engine/event_loop.h"
#include "launcher/launch/core/json_text.h"
#include "launcher/platform/fake/fake_http.h"
#include "launcher/platform/fake/fake_native.h"
#include "launcher/platform/fake/fake_sdk.h"
#include "launcher/platform/fake/recording_trace.h"

namespace launcher::launch {
namespace {

using platform::Value;

const std::string kUrl = "http://reports.example:8080/gamereport/client/";
const std::string kAppId = "APPID0123456789abcdefghijklmnopqrstuvwxy";
const std::string kApiKey = "APIKEY0123456789abcdefghijklmnopqrstuvwx";

class ReportTest : public ::testing::Test {
 protected:
  ReportTest() {
    globals.set("LOGLEVEL", 1);
    globals.set("REPORTURL", kUrl);
    globals.set("FVALUE", "00000000000");
    globals.set("APPResVersion", "0.0.0.0");
    globals.set("AppVersion", "1.2.3");
    globals.set("BundleID", "com.example.game");
    globals.set("REPORTAPPID", kAppId);
    globals.set("REPORTAPIKEY", kApiKey);
    native.advertisingIdText = "IDFA-1";
    native.osVersionText = "13";
    native.deviceModelText = "Pixel 7";
    native.openUdidText = "UDID-9";
    useTarget(platform::TargetPlatform::Android);
  }
  void useTarget(platform::TargetPlatform t) {
    native.target = t;
    reporter.reset();
    device = std::make_unique<DeviceBridge>(native, sdk, globals);
    reporter = std::make_unique<Reporter>(http, globals, native, *device, log, trace);
    reporter->trustReportUrl(kUrl);
  }
  // Requests since the last call of forgetRequests, as the fake client recorded them.
  std::vector<platform::FakeHttpRecord> sent() const {
    const auto& all = http.records();
    return {all.begin() + static_cast<std::ptrdiff_t>(forgotten), all.end()};
  }
  void forgetRequests() { forgotten = http.count(); }
  std::string onlyBody() {
    const auto requests = sent();
    EXPECT_EQ(requests.size(), 1u);
    return requests.empty() ? "" : requests.back().body;
  }

  engine::ManualClock clock;
  engine::EventLoop loop{clock};
  platform::FakeHttpClient http{loop};
  size_t forgotten = 0;
  platform::Globals globals;
  platform::FakeNative native;
  platform::FakeSdkBridge sdk;
  std::vector<std::string> logLines;
  platform::Log log{[this](const std::string& line) { logLines.push_back(line); }};
  platform::RecordingTrace trace;
  std::unique_ptr<DeviceBridge> device;
  std::unique_ptr<Reporter> reporter;
};

TEST_F(ReportTest, GateNeedsTheLevelWithinLogLevelAndAUsableUrl) {
  struct Case {
    const char* name;
    Value logLevel;
    double level;
    Value url;
    bool sent;
  };
  const std::vector<Case> cases = {
      {"built-in level 1, launch", 1, 1, kUrl, true},
      {"built-in level 1, level-2 event", 1, 2, kUrl, false},
      {"LOGLEVEL text 2", "2", 2, kUrl, true},
      {"LOGLEVEL text 0", "0", 1, kUrl, false},
      {"LOGLEVEL with spaces", " 2 ", 2, kUrl, true},
      {"LOGLEVEL fraction", 1.5, 2, kUrl, false},
      {"URL of 15 bytes", 2, 1, "http://a.b/c/de", false},
      {"URL of 16 bytes", 2, 1, "http://a.b/c/def", true},
      {"empty URL", 2, 1, "", false},
      {"no URL", 2, 1, Value(), false},
      {"empty LOGLEVEL", "", 1, kUrl, false},
      {"LOGLEVEL not a number", "high", 1, kUrl, false},
      {"no LOGLEVEL", Value(), 1, kUrl, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    forgetRequests();
    globals.set("LOGLEVEL", c.logLevel);
    globals.set("REPORTURL", c.url);
    reporter->sendReport("launch", c.level);
    const auto requests = sent();
    EXPECT_EQ(requests.size(), c.sent ? 1u : 0u);
    if (c.sent && !requests.empty()) {
      EXPECT_EQ(requests[0].url, c.url.toText());
    }
  }
}

TEST_F(ReportTest, RequestIsAPostWithTheThreeHeadersInOrder) {
  reporter->sendReport("launch", 1);
  ASSERT_EQ(http.count(), 1u);
  const platform::FakeHttpRecord& r = http.records()[0];
  EXPECT_EQ(r.method, platform::HttpMethod::Post);
  EXPECT_EQ(r.url, kUrl);
  EXPECT_EQ(r.headers, (std::vector<std::string>{"X-Parse-Application-Id: " + kAppId,
                                                 "X-Parse-REST-API-Key: " + kApiKey,
                                                 "Content-Type: application/json"}));
  EXPECT_TRUE(r.started);
  EXPECT_EQ(r.timeout, 0);
  EXPECT_EQ(r.acceptEncoding, 0);
  EXPECT_FALSE(r.followRedirects) << "the key headers never go to the host a redirect names";
}

TEST_F(ReportTest, KeyHeadersGoOnlyToTheTrustedReportOrigin) {
  const std::vector<std::string> kContentTypeOnly = {"Content-Type: application/json"};
  const std::vector<std::string> kAll = {"X-Parse-Application-Id: " + kAppId, "X-Parse-REST-API-Key: " + kApiKey,
                                         "Content-Type: application/json"};
  struct Case {
    std::string url;
    bool keys;
  };
  const std::vector<Case> cases = {
      {kUrl, true},
      {"HTTP://Reports.Example:8080/other/path?x=1", true},
      {"http://reports.example:8080", true},
      {"http://evil.example/gamereport/client/", false},
      {"http://reports.example/gamereport/client/", false},       // port 80, not 8080
      {"https://reports.example:8080/gamereport/client/", false}, // another scheme
      {"http://reports.example:8081/gamereport/client/", false},
      {"http://reports.example:8080@evil.example/gamereport/", false},
      {"http://reports.example.evil.example:8080/gamereport/", false},
      {"http://evil.example\\@reports.example:8080/gamereport/", false},
      {"ftp://reports.example:8080/gamereport/client/", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    forgetRequests();
    globals.set("REPORTURL", c.url);
    reporter->sendReport("launch", 1);
    const auto requests = sent();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].headers, c.keys ? kAll : kContentTypeOnly);
  }
  EXPECT_EQ(trace.count("report_keys_withheld"), 1u) << "traced once, at the first report sent without them";

  // A second trusted origin (a signed configuration's) gets them too; the first stays trusted.
  reporter->trustReportUrl("https://signed.example/r/");
  for (const std::string& url : {std::string("https://signed.example:443/gamereport/"), kUrl}) {
    SCOPED_TRACE(url);
    forgetRequests();
    globals.set("REPORTURL", url);
    reporter->sendReport("launch", 1);
    ASSERT_EQ(sent().size(), 1u);
    EXPECT_EQ(sent()[0].headers, kAll);
  }
}

TEST_F(ReportTest, EmptyKeysAreStillSentInOrderAndLoggedOnce) {
  globals.set("REPORTAPIKEY", Value());
  globals.set("REPORTAPPID", "");
  reporter->sendReport("launch", 1);
  reporter->sendReport("launch", 1);
  ASSERT_EQ(http.count(), 2u);
  for (const auto& r : http.records())
    EXPECT_EQ(r.headers, (std::vector<std::string>{"X-Parse-Application-Id: ", "X-Parse-REST-API-Key: ",
                                                    "Content-Type: application/json"}));
  ASSERT_EQ(logLines.size(), 1u);
  EXPECT_NE(logLines[0].find("REPORTAPPID or REPORTAPIKEY is not set"), std::string::npos) << logLines[0];
}

TEST_F(ReportTest, BodyHoldsTheTenFieldsThenMac) {
  sdk.answer("getBundleID", "com.example.native");
  sdk.answer("getAppVersion", "2.0.1");
  reporter->sendReport("launch", 1);
  EXPECT_EQ(onlyBody(),
            "{\"idfa\":\"IDFA-1\",\"deviceType\":\"android\",\"deviceVersion\":\"13\",\"deviceModel\":\"Pixel 7\","
            "\"appVersion\":\"2.0.1\",\"bid\":\"com.example.native\",\"openudid\":\"UDID-9\","
            "\"fvalue\":\"00000000000\",\"resVersion\":\"0.0.0.0\",\"event\":\"launch\",\"mac\":\"IDFA-1\"}");
  EXPECT_EQ(native.advertisingIdCalls, 2);  // asked again for "mac"
}

TEST_F(ReportTest, DeviceTypeFollowsThePlatformName) {
  const std::vector<std::pair<platform::TargetPlatform, std::string>> cases = {
      {platform::TargetPlatform::Linux, ""},
      {platform::TargetPlatform::Windows, "windows"},
      {platform::TargetPlatform::Mac, "mac"},
      {platform::TargetPlatform::IPad, "ios"},
  };
  for (const auto& [target, type] : cases) {
    SCOPED_TRACE("deviceType " + type);
    forgetRequests();
    useTarget(target);
    reporter->sendReport("launch", 1);
    auto json = nlohmann::json::parse(onlyBody());
    if (type.empty()) {
      EXPECT_FALSE(json.contains("deviceType"));
    } else {
      EXPECT_EQ(json["deviceType"], type);
    }
    EXPECT_EQ(json["bid"], "com.example.game");  // desktop and unanswered calls use the settings
    EXPECT_EQ(json["appVersion"], "1.2.3");
  }
}

TEST_F(ReportTest, ResVersionFallsBackToTheAppVersionAndAbsentFieldsAreLeftOut) {
  useTarget(platform::TargetPlatform::Linux);
  globals.set("APPResVersion", nullptr);
  globals.set("FVALUE", nullptr);
  reporter->sendReport("launch", 1);
  EXPECT_EQ(onlyBody(),
            "{\"idfa\":\"IDFA-1\",\"deviceVersion\":\"13\",\"deviceModel\":\"Pixel 7\",\"appVersion\":\"1.2.3\","
            "\"bid\":\"com.example.game\",\"openudid\":\"UDID-9\",\"resVersion\":\"1.2.3.0\","
            "\"event\":\"launch\",\"mac\":\"IDFA-1\"}");
}

TEST_F(ReportTest, ResVersionIsReadAtEachCall) {
  reporter->sendReport("launch", 1);
  globals.set("APPResVersion", "1.2.3_0.0.0.5");
  reporter->sendReport("launch", 1);
  ASSERT_EQ(http.count(), 2u);
  EXPECT_EQ(nlohmann::json::parse(http.records()[0].body)["resVersion"], "0.0.0.0");
  EXPECT_EQ(nlohmann::json::parse(http.records()[1].body)["resVersion"], "1.2.3_0.0.0.5");
}

TEST_F(ReportTest, ExtraFieldsReplaceInPlaceOrFollowAndMacStaysLast) {
  useTarget(platform::TargetPlatform::Linux);
  globals.set("FVALUE", "0123");
  reporter->sendReport("launch", 1,
                       {{"event", "custom"}, {"score", 3}, {"ratio", 0.5}, {"code", "42"}, {"mac", "extra-mac"},
                        {"big", 1e15}, {"sum", 0.1 + 0.2}, {"neg", -2.25}});
  EXPECT_EQ(onlyBody(),
            "{\"idfa\":\"IDFA-1\",\"deviceVersion\":\"13\",\"deviceModel\":\"Pixel 7\",\"appVersion\":\"1.2.3\","
            "\"bid\":\"com.example.game\",\"openudid\":\"UDID-9\",\"fvalue\":\"0123\",\"resVersion\":\"0.0.0.0\","
            "\"event\":\"custom\",\"score\":3,\"ratio\":0.5,\"code\":\"42\",\"mac\":\"extra-mac\","
            "\"big\":1e+15,\"sum\":0.3,\"neg\":-2.25,\"mac\":\"IDFA-1\"}");
}

TEST_F(ReportTest, TextsAreEscapedSoTheBodyStaysJson) {
  const std::string event = std::string("say \"hi\"\\ \n\t\r\b\f\x01\x1f\x7f ") + "\xE4\xB8\xAD\xE6\x96\x87/";
  reporter->sendReport(event, 1, {{"k\"ey\n", "v"}});
  const std::string& body = onlyBody();
  EXPECT_NE(body.find("\"event\":\"say \\\"hi\\\"\\\\ \\n\\t\\r\\b\\f\\u0001\\u001f\x7f \xE4\xB8\xAD\xE6\x96\x87/\","),
            std::string::npos)
      << body;
  EXPECT_NE(body.find("\"k\\\"ey\\n\":\"v\","), std::string::npos) << body;
  auto json = nlohmann::json::parse(body);
  EXPECT_EQ(json["event"], event);
  EXPECT_EQ(json["k\"ey\n"], "v");
}

TEST(JsonText, NumbersAndStrings) {
  const std::vector<std::pair<double, std::string>> numbers = {
      {3, "3"},         {0.5, "0.5"},      {-0.0, "-0"},     {1e15, "1e+15"},       {123456789012345.0, "1.2345678901234e+14"},
      {1.0 / 3, "0.33333333333333"}, {1e-7, "1e-07"}, {NAN, "null"}, {INFINITY, "null"}, {-INFINITY, "null"},
  };
  for (const auto& [n, text] : numbers) {
    SCOPED_TRACE(text);
    EXPECT_EQ(jsonNumber(n), text);
  }
  EXPECT_EQ(jsonString(""), "\"\"");
  EXPECT_EQ(jsonString(std::string("a\0b", 3)), "\"a\\u0000b\"");
  EXPECT_EQ(jsonString("\xFF\xFE"), "\"\xFF\xFE\"");  // bytes pass through as they are
}

TEST_F(ReportTest, OnlyAStatus200AnswerIsLoggedAndSecretsNeverAre) {
  reporter->sendReport("launch", 1);
  reporter->sendReport("launch", 1);
  reporter->sendReport("launch", 1);
  ASSERT_EQ(http.count(), 3u);
  http.deliverCompleted(0, 404, "not found");
  http.deliverFailed(1, 7);
  http.deliverCompleted(2, 200, "{\"ok\":1}");
  EXPECT_EQ(logLines, std::vector<std::string>{"{\"ok\":1}"});

  ASSERT_EQ(trace.records.size(), 3u);
  for (size_t i = 0; i < trace.records.size(); ++i) {
    const auto& [event, fields] = trace.records[i];
    EXPECT_EQ(event, "report");
    ASSERT_EQ(fields.size(), 1u);
    EXPECT_EQ(fields[0].first, "body");
    EXPECT_EQ(fields[0].second, Value(http.records()[i].body));
    EXPECT_EQ(fields[0].second.toText().find(kAppId), std::string::npos);
    EXPECT_EQ(fields[0].second.toText().find(kApiKey), std::string::npos);
  }
  for (const auto& line : logLines) {
    EXPECT_EQ(line.find(kAppId), std::string::npos);
    EXPECT_EQ(line.find(kApiKey), std::string::npos);
  }
}

TEST_F(ReportTest, NothingSentLeavesNoTrace) {
  globals.set("LOGLEVEL", "");
  reporter->sendReport("requestarealist", 2);
  EXPECT_EQ(http.count(), 0u);
  EXPECT_TRUE(trace.records.empty());
}

TEST_F(ReportTest, AnAnswerAfterTheReporterIsGoneIsStillHandled) {
  reporter->sendReport("launch", 1);
  reporter.reset();
  device.reset();
  EXPECT_TRUE(http.deliverCompleted(0, 200, "late"));
  EXPECT_EQ(logLines, std::vector<std::string>{"late"});
}

TEST_F(ReportTest, SdkValuesAreAskedOncePerBridge) {
  sdk.answer("getBundleID", "b");
  sdk.answer("getAppVersion", "v");
  reporter->sendReport("launch", 1);
  reporter->sendReport("launch", 1);
  EXPECT_EQ(sdk.calls.size(), 2u);
}

}  // namespace
}  // namespace launcher::launch
