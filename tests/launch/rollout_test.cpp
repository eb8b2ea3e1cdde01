// Release channels and staged rollouts on the launcher's side: which document a device asks for,
// which version it takes from a document with a rollout, and what it reports.

#include "launcher/launch/trust/rollout.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "launcher/formats/release_channel.h"
#include "launcher/launch/core/package_define.h"
#include "launcher/launch/core/report.h"
#include "launcher/launch/trust/server_config.h"
#include "launcher/launch/update_app.h"
#include "support/launch_harness.h"

namespace launcher::launch {
namespace {

using platform::Value;
using testing_support::LaunchHarness;

// One frame at thirty per second, the step by which the launches below move their clock.
constexpr double kFrame = 1.0 / 30;
// A fixed salt makes the bucket the same on every run. It has the shape of a generated one: 32
// lower-case hex digits.
const std::string kSalt = "00112233445566778899aabbccddeeff";

std::vector<XmlItem> parse(const std::string& document) {
  XmlCollectResult parsed = collect(document);
  EXPECT_TRUE(parsed.ok()) << document;
  return parsed.items;
}

// Reads the version a launcher would take from the items, so it shows whether applyRollout rewrote
// them. The first resources element decides, and items without one give an empty string.
std::string resversionOf(const std::vector<XmlItem>& items) {
  for (const auto& item : items)
    if (const auto* e = std::get_if<XmlElement>(&item); e && e->label == "resources") return e->xarg.at("resversion");
  return "";
}

std::string documentWith(const std::string& rollout) {
  return "<areas><area id=\"1\" name=\"one\"/></areas>\n"
         "<resources resversion=\"1.0.0.1\" appversion=\"1.0.5\">http://m/res</resources>\n" +
         rollout;
}

// Runs applyRollout alone over one document per case, with the same salt. The outcome depends on
// the device's bucket, the share, and whether the device already holds the offered version.
TEST(RolloutTest, TheBucketAndTheShareDecideAndATakenVersionIsKept) {
  const double bucket = formats::rolloutBucket(kSalt, "1.0.0.2");
  // Leaves room for the 0.001 step on either side: a bucket of 0.4 gives shares of 0.399 and
  // 0.401. Nearer to 0 or 1, one of the two would fall outside the range of a share.
  ASSERT_GT(bucket, 0.001);
  ASSERT_LT(bucket, 0.999);
  const std::string below = formats::rolloutShareText(bucket - 0.001);
  const std::string above = formats::rolloutShareText(bucket + 0.001);
  struct Case {
    std::string name;
    std::string rollout;
    std::string localKey;
    std::string taken;     // the resources element's resversion afterwards
    const char* decision;  // nullptr: no rollout element, nothing traced
    const char* problem;   // the bad_rollout reason
  };
  const Case cases[] = {
      {"no rollout element", "", "1.0.5_1.0.0.1", "1.0.0.1", nullptr, nullptr},
      {"bucket inside the share", "<rollout resversion=\"1.0.0.2\" share=\"" + above + "\"/>", "1.0.5_1.0.0.1",
       "1.0.0.2", "in", nullptr},
      {"bucket outside the share", "<rollout resversion=\"1.0.0.2\" share=\"" + below + "\"/>", "1.0.5_1.0.0.1",
       "1.0.0.1", "out", nullptr},
      {"everyone", "<rollout resversion=\"1.0.0.2\" share=\"1\"/>", "1.0.5_0.0.0.0", "1.0.0.2", "in", nullptr},
      {"taken before, share shrunk to 0", "<rollout resversion=\"1.0.0.2\" share=\"0\"/>", "1.0.5_1.0.0.2",
       "1.0.0.2", "kept", nullptr},
      {"taken under another app version", "<rollout resversion=\"1.0.0.2\" share=\"0\"/>", "1.0.4_1.0.0.2",
       "1.0.0.1", "out", nullptr},
      {"a share that is no number", "<rollout resversion=\"1.0.0.2\" share=\"30%\"/>", "1.0.5_1.0.0.1", "1.0.0.1",
       "out", "share"},
      {"no share", "<rollout resversion=\"1.0.0.2\"/>", "1.0.5_1.0.0.1", "1.0.0.1", "out", "share"},
      {"no version", "<rollout share=\"1\"/>", "1.0.5_1.0.0.1", "1.0.0.1", "out", "no_version"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh preferences for each case, seeded with the salt behind the bucket above. Without it a
    // new salt would be made, and the shares just below and above would no longer fit the bucket.
    platform::MemoryPreferences prefs({{kRolloutSaltPreference, kSalt}});
    platform::RecordingTrace trace;
    std::vector<XmlItem> items = parse(documentWith(c.rollout));
    // The items are changed in place: when the device takes the offered version, the resources
    // element itself gets the new resversion, which is what the next check reads.
    const auto decision = applyRollout(items, "1.0.5", c.localKey, prefs, trace);
    EXPECT_EQ(resversionOf(items), c.taken);
    // Without a rollout element there is no decision to look into, so the case ends before the
    // dereferences below.
    if (!c.decision) {
      EXPECT_FALSE(decision);
      EXPECT_TRUE(trace.records.empty());
      continue;
    }
    ASSERT_TRUE(decision);
    EXPECT_STREQ(RolloutDecision::name(decision->outcome), c.decision);
    // Fatal on purpose, as the next line indexes the first record.
    ASSERT_EQ(trace.count("rollout"), 1u);
    const auto& traced = *trace.of("rollout")[0];
    EXPECT_EQ(traced.field("decision"), Value(c.decision));
    EXPECT_EQ(traced.field("version"), Value(c.rollout.find("resversion") == std::string::npos ? "" : "1.0.0.2"));
    EXPECT_EQ(traced.field("previous"), Value("1.0.0.1"));
    EXPECT_EQ(traced.field("bucket"), Value(decision->bucket));
    // A bad rollout is traced in addition to the decision, not in its place.
    EXPECT_EQ(trace.count("bad_rollout"), c.problem ? 1u : 0u);
    if (c.problem) {
      EXPECT_EQ(trace.of("bad_rollout")[0]->field("reason"), Value(c.problem));
    }
  }
}

// The salt must outlive the process, since a new one would move the device to another bucket and
// could change its side of a rollout halfway through.
TEST(RolloutTest, TheSaltIsMadeOnceFlushedAndKept) {
  platform::MemoryPreferences prefs;
  platform::RecordingTrace trace;
  const std::string salt = rolloutSalt(prefs);
  EXPECT_EQ(salt.size(), 32u);
  EXPECT_EQ(salt.find_first_not_of("0123456789abcdef"), std::string::npos) << salt;
  EXPECT_EQ(prefs.flushed().at(kRolloutSaltPreference), salt) << "flushed at once, so a kill keeps the bucket";
  // The second call finds the stored salt and returns it instead of drawing another.
  EXPECT_EQ(rolloutSalt(prefs), salt);
  platform::MemoryPreferences other;
  // Separate preferences stand for a second device. Its salt has to differ, or both devices would
  // land in the same bucket for every version.
  EXPECT_NE(rolloutSalt(other), salt);
  // A document without a rollout draws no salt.
  platform::MemoryPreferences untouched;
  std::vector<XmlItem> items = parse(documentWith(""));
  EXPECT_FALSE(applyRollout(items, "1.0.5", "", untouched, trace));
  EXPECT_TRUE(untouched.flushed().empty());
}

// Passes the document straight to applyServerConfiguration, with no applyRollout before it. The
// rollout element is then ignored, so one document can serve both kinds of launcher: even at share
// 1 the resources element still says 1.0.0.1.
TEST(RolloutTest, ALauncherThatDoesNotKnowTheRolloutReadsThePreviousVersion) {
  platform::Globals globals;
  applyServerConfiguration(globals, parse(documentWith("<rollout resversion=\"1.0.0.2\" share=\"1\"/>")));
  const Value& resource = globals.get("RESOURCE");
  ASSERT_TRUE(resource.isTable());
  // The element's attributes sit in the xarg table of the RESOURCE global.
  EXPECT_EQ(resource.asTable()->field("xarg").asTable()->field("resversion"), Value("1.0.0.1"));
}

TEST(UpdateChannelTest, TheChannelNamesTheDocumentAndTheDefaultStaysAsItWas) {
  struct Case {
    const char* channel;  // nullptr: the setting is absent
    std::string url;
    bool traced;
  };
  // The channel goes between the app version and the extension, with its case and hyphen kept. An
  // empty setting counts as an absent one and is not traced, while a name that cannot be used
  // gives the default document and a trace record.
  const Case cases[] = {
      {nullptr, "/arealist_com.tz.brenq.larkmoornew3_1.0.5.xml?_t=1766458800", false},
      {"", "/arealist_com.tz.brenq.larkmoornew3_1.0.5.xml?_t=1766458800", false},
      {"beta", "/arealist_com.tz.brenq.larkmoornew3_1.0.5_beta.xml?_t=1766458800", false},
      {"QA-2", "/arealist_com.tz.brenq.larkmoornew3_1.0.5_QA-2.xml?_t=1766458800", false},
      {"../x", "/arealist_com.tz.brenq.larkmoornew3_1.0.5.xml?_t=1766458800", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.channel ? c.channel : "(absent)");
    LaunchHarness h;
    h.sdk.answer("getAppVersion", "1.0.5");
    LaunchHarness::Supplied supplied{{"HOSTS", "http://h1.example/serverlist"}, {"SPLASHIMAGES", ""}};
    // A null channel leaves the key out altogether, which keeps the absent case apart from the
    // empty one.
    if (c.channel) supplied[kUpdateChannelSetting] = c.channel;
    h.start(supplied);
    // The path is already settled when start returns, before the clock has moved.
    EXPECT_EQ(h.globals.text("AREA_LIST_URL"), c.url);
    EXPECT_EQ(h.trace.count("bad_update_channel"), c.traced ? 1u : 0u);
    // Passes the splash; the request follows one frame later. The extra microsecond keeps rounding
    // from leaving the clock just short of the boundary.
    h.advance(kFrame + 0.2 + 1e-6);
    h.advance(kFrame);
    ASSERT_FALSE(h.http.records().empty());
    // The request is the host followed by the path, so the channel reaches the server only through
    // the document's name.
    EXPECT_EQ(h.http.records().back().url, "http://h1.example/serverlist" + c.url);
  }
  // The server configuration cannot move a device to another channel: its names are upper case.
  platform::Globals globals;
  globals.set(kUpdateChannelSetting, "beta");
  applyServerConfiguration(globals, parse("<config><UpdateChannel>prod</UpdateChannel></config>"));
  EXPECT_EQ(globals.text(kUpdateChannelSetting), "beta");
}

// Takes one rollout through a whole launch: the channel's document arrives, the decision rewrites
// it, the globals receive the result, and a later report carries both the channel and the
// decision.
TEST(UpdateChannelTest, ADocumentWithARolloutIsDecidedBeforeItIsAppliedAndReported) {
  LaunchHarness h;
  h.addDemoArchives();
  h.sdk.answer("getAppVersion", "1.0.5");
  h.prefs.setString(kRolloutSaltPreference, kSalt);
  h.start({{"HOSTS", "http://h1.example/serverlist"},
           {"SPLASHIMAGES", ""},
           {kUpdateChannelSetting, "beta"},
           {"IS_DOWNLOAD_PACKAGE", "false"},
           {"REPORTURL", "http://reports.example/gamereport/client/"}});
  h.advance(kFrame + 0.2 + 1e-6);
  h.advance(kFrame);
  // Answers the newest request, the one for the server list. A fixed index would not do, because
  // reports go through the same fake and may come earlier.
  h.http.deliverCompleted(h.http.count() - 1, 200, documentWith("<rollout resversion=\"1.0.0.2\" share=\"1\"/>"));
  const Value& resource = h.globals.get("RESOURCE");
  ASSERT_TRUE(resource.isTable());
  EXPECT_EQ(resource.asTable()->field("xarg").asTable()->field("resversion"), Value("1.0.0.2"));
  ASSERT_EQ(h.trace.count("rollout"), 1u);
  EXPECT_EQ(h.trace.of("rollout")[0]->field("decision"), Value("in"));

  // Counting first proves that the next request is the report sent here, so the last record can be
  // read as its body.
  const size_t before = h.http.count();
  h.launcher->updaterModule().reporter.sendReport("adoption", 1);
  ASSERT_EQ(h.http.count(), before + 1);
  const std::string body = h.http.records().back().body;
  EXPECT_NE(body.find("\"channel\":\"beta\""), std::string::npos) << body;
  EXPECT_NE(body.find("\"rollout\":\"in\""), std::string::npos) << body;
  EXPECT_NE(body.find("\"rolloutVersion\":\"1.0.0.2\""), std::string::npos) << body;
  // Only the member's name is checked, since its value is computed from the salt.
  EXPECT_NE(body.find("\"rolloutBucket\":"), std::string::npos) << body;
}

// Looks at the first request of a launch with neither channel nor rollout, a report sent during
// start. Searching for the bare words also catches longer members such as rolloutVersion.
TEST(UpdateChannelTest, TheDefaultReportCarriesNoReleaseField) {
  LaunchHarness h;
  h.start({{"HOSTS", "http://h1.example/serverlist"},
           {"SPLASHIMAGES", ""},
           {"REPORTURL", "http://reports.example/gamereport/client/"}});
  ASSERT_GE(h.http.count(), 1u);
  const std::string body = h.http.records()[0].body;
  EXPECT_EQ(body.find("channel"), std::string::npos) << body;
  EXPECT_EQ(body.find("rollout"), std::string::npos) << body;
}

// The one "decision" report a studio counts devices by: sent only when it asked (a rollout, a
// channel or the package setting), at the built-in LOGLEVEL, naming the version handed over.
TEST(CountableReportsTest, OneDecisionReportOnlyWhereTheStudioAskedForIt) {
  struct Case {
    const char* name;
    LaunchHarness::Supplied extra;
    std::string rollout;  // the document's rollout element
    std::string decision;  // the "decision" report's expected members; "" for no report
  };
  const Case cases[] = {
      {"nothing asked", {}, "", ""},
      {"the package setting", {{kCountableReportsSetting, "true"}}, "",
       R"({"handover":"1.0.5_1.0.0.0","trial":0,"trialStarts":0,"updateBytes":0})"},
      {"the setting off", {{kCountableReportsSetting, "false"}}, "", ""},
      {"a channel", {{kUpdateChannelSetting, "beta"}}, "",
       R"({"channel":"beta","handover":"1.0.5_1.0.0.0","trial":0,"trialStarts":0,"updateBytes":0})"},
      {"a rollout the device is outside of", {}, R"(<rollout resversion="1.0.0.2" share="0"/>)",
       R"({"rollout":"out","rolloutVersion":"1.0.0.2","rolloutShare":0,"handover":"1.0.5_1.0.0.0","trial":0,)"
       R"("trialStarts":0,"updateBytes":0})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LaunchHarness h;
    h.addDemoArchives();
    h.sdk.answer("getAppVersion", "1.0.5");
    h.prefs.setString(kRolloutSaltPreference, kSalt);
    LaunchHarness::Supplied supplied{{"HOSTS", "http://h1.example/serverlist"},
                                     {"SPLASHIMAGES", ""},
                                     {"IS_DOWNLOAD_PACKAGE", "false"},
                                     {"APPResVersion", "1.0.0.0"},
                                     {"REPORTURL", "http://reports.example/gamereport/client/"}};
    // Laid over the common settings, so a case could also replace one of them.
    for (const auto& [k, v] : c.extra) supplied[k] = v;
    h.start(supplied);
    h.advance(kFrame + 0.2 + 1e-6);
    h.advance(kFrame);
    h.http.deliverCompleted(h.http.count() - 1, 200, documentWith(c.rollout));
    // Gives the launch time to go on from the document to the handover, which the report names.
    h.advance(1);
    std::vector<nlohmann::json> decisions;
    for (const auto& r : h.http.records()) {
      // The server-list request is in the same records; only report bodies are parsed as JSON
      // here.
      if (r.url.find("/gamereport/") == std::string::npos) continue;
      const nlohmann::json body = nlohmann::json::parse(r.body);
      if (c.decision.empty()) {
        // Every report is the built-in one: none of the release members.
        for (const char* member : {"channel", "rollout", "handover", "updateBytes", "trial"})
          EXPECT_FALSE(body.contains(member)) << member << " in " << r.body;
      }
      if (body["event"] == "decision") decisions.push_back(body);
    }
    if (c.decision.empty()) {
      EXPECT_TRUE(decisions.empty());
      continue;
    }
    ASSERT_EQ(decisions.size(), 1u);
    const nlohmann::json want = nlohmann::json::parse(c.decision);
    // Compares just the members the case lists, so a report may carry more. A listed member that
    // is absent reads as null and fails against the expected value.
    for (auto it = want.begin(); it != want.end(); ++it)
      EXPECT_EQ(decisions[0][it.key()], it.value()) << it.key() << " in " << decisions[0].dump();
  }
}

}  // namespace
}  // namespace launcher::launch
