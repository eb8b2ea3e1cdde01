// What a real game client sees of the launcher's modules after a real hand-over: the updater that
// the launch itself used (device values, SDK bridge, reports with extra fields reaching the report
// server), the text helpers as globals, the XML reader and tips by name, clear refusals for the
// launcher-only modules, and an auto-scale rule of its own that the next scene load follows.

#include <chrono>
#include <thread>

#include "e2e/e2e_fixture.h"
#include "support/launch_harness.h"

namespace testing_support = launcher::testing_support;

namespace e2e {
namespace {

using ::testing::HasSubstr;

// Prints "key=value" lines; on its first start checks everything once, replaces the auto-scale
// rule and restarts the launcher from its archive; on the second start prints what the reloaded
// scene and modules give. It never ends the process: the test does, once the reports arrived.
constexpr const char* kClient = R"lua(
local function put(key, value)
  io.stdout:write(key, "=", tostring(value), "\n")
  io.stdout:flush()
end

local function start()
  local updater = require("script.update.updater")
  if SELF_UPDATED then
    put("reloaded", updater ~= FIRST_UPDATER)
    put("reloaded.bid", updater.getBundleID())
    put("screen", CONFIG_SCREEN_AUTOSCALE .. " " .. CONFIG_SCREEN_WIDTH .. "x" .. CONFIG_SCREEN_HEIGHT)
    put("rule.calls", RULE_CALLS)
    put("refused.again", select(2, pcall(require, "script.update.UpdateApp")))
    put("second.done", true)
    return
  end
  FIRST_UPDATER = updater
  put("same", updater == require("script.update.updater"))
  put("platform", updater.platform)
  put("model", updater.model)
  put("bid", updater.getBundleID())
  put("appversion", updater.getAppVersion())
  put("sdk.other", updater.callSdkMethod("getChannel"))
  -- The module's cache, not the setting, answers once it holds a value.
  local bundle = BundleID
  BundleID = "changed.by.client"
  put("bid.cached", updater.getBundleID())
  put("sdk.now", updater.callSdkMethod("getBundleID"))
  BundleID = bundle
  put("sdk.bad", select(2, pcall(updater.callSdkMethod)))
  put("fields", updater.BundleID .. " " .. updater.AppVersion .. " " .. updater.STATES.kDownStart .. " " ..
                updater.STATES.unknown .. " " .. updater.ERRORS.kNetwork .. " " .. updater.ERRORS.unknown)
  put("fields.write", select(2, pcall(function() updater.BundleID = "mine" end)))
  updater.STATES.kDownStart = "changed"
  put("fields.copy", updater.STATES.kDownStart)
  updater.note = "the client's own"
  put("fields.own", updater.note)
  put("private", tostring(updater.isEnd) .. " " .. tostring(updater.downloadIndex) .. " " .. tostring(updater.state))

  put("store", tostring(updater.saveFile("from the client", "client/note.txt")) .. " " ..
               updater.readFile(DOWNLOAD_PATH .. "client/note.txt") .. " " ..
               tostring(updater.exists(DOWNLOAD_PATH .. "client")) .. " " ..
               tostring(updater.readFile(DOWNLOAD_PATH .. "client/none.txt")) .. " " ..
               tostring(updater.saveFile("x", "../outside.txt")))

  -- An absolute name lands below the download folder, as DOWNLOAD_PATH .. name reads.
  put("store.abs", tostring(updater.saveFile("abs", "/client/abs.txt")) .. " " ..
                   tostring(updater.readFile(DOWNLOAD_PATH .. "client/abs.txt")) .. " " ..
                   tostring(updater.saveFile("x", "/../outside.txt")))

  -- The client's saves follow the DOWNLOAD_PATH it sets.
  local fixed = DOWNLOAD_PATH
  DOWNLOAD_PATH = fixed .. "moved/"
  updater.checkDirOK(DOWNLOAD_PATH)
  put("store.live", tostring(updater.saveFile("moved", "sub/m.txt")) .. " " ..
                    tostring(updater.readFile(fixed .. "moved/sub/m.txt")) .. " " ..
                    tostring(updater.readFile(fixed .. "sub/m.txt")))
  DOWNLOAD_PATH = fixed

  put("split", table.concat(split("a,,b", ","), "|") .. " " .. #split(",a,", ",") .. " " .. tostring(split("abc", "")))
  put("split.plain", table.concat(split("a.b.c", "."), "|"))
  put("trim", "[" .. trim("\t a b \r\n") .. "]" .. "[" .. ltrim("  a  ") .. "]")

  local xml = require("script.base.util.XmlUtil")
  local top = xml.collect('<?xml version="1.0"?>\n<areas/><resources resversion="1.0.0.2">http://m</resources>')
  put("xml", #top .. " " .. top[2].label .. " " .. tostring(top[2].empty) .. " " .. top[3].label .. " " ..
             top[3].xarg.resversion .. " " .. top[3][1])
  put("xml.args", xml.parseargs([[x='1' y="2" z=3]]).y)
  put("xml.error", select(2, pcall(xml.collect, "<a><b></a>")))
  put("tips", #require("script.base.UpDateTipS"))
  put("packageDefine", type(require("script.base.packageDefine")))
  put("config", type(require("script.config")))
  for _, name in ipairs({"script.update.UpdateApp", "script.update.updateScene", "script.scene.GameApp"}) do
    local ok, why = pcall(require, name)
    put("refused " .. name, tostring(ok) .. " " .. why)
  end

  updater.sendReport("clientevent", 2, {event = "custom", score = 12.5, count = 3, note = 'say "hi"\nnow',
                                        mac = "extra-mac", "first"})
  updater.sendReport("above-the-level", 3)
  LOGLEVEL = "3"
  updater.sendReport("level-raised", 3, {n = 1})
  LOGLEVEL = "2"
  put("report.bad", select(2, pcall(updater.sendReport, "x", 1, {flag = true})))

  CONFIG_SCREEN_AUTOSCALE_CALLBACK = function(w, h)
    RULE_CALLS = (RULE_CALLS or 0) + 1
    CONFIG_SCREEN_AUTOSCALE = "FIXED_WIDTH"
    return w / 480, h / 480
  end
  SELF_UPDATED = true
  put("first.done", true)
  update:updateSelf(DOWNLOAD_PATH .. "game.zip")
end

return { start = start }
)lua";

class ClientModulesTest : public E2eTest {
 protected:
  // A fatal failure inside a helper only leaves that helper, so the wrapper is what stops the test
  // when the server did not start.
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(serveWithMirror()); }

  // The printed "key=value" lines.
  static std::map<std::string, std::string> printed(const std::string& out) {
    std::map<std::string, std::string> values;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
      // Cut at the first "=", so values may contain further ones. Lines without any are skipped,
      // and a key printed twice keeps its last value.
      const size_t eq = line.find('=');
      if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return values;
  }

  std::vector<json> reportsNamed(const std::string& event) const {
    std::vector<json> out;
    for (const auto& line : server_->reports()) {
      // Parsing with exceptions turned off yields a discarded value for a body that is not JSON.
      // That has to be tested before value(), which throws on anything but an object.
      json body = json::parse(line, nullptr, false);
      if (!body.is_discarded() && body.value("event", "") == event) out.push_back(body);
    }
    return out;
  }
  // Gives the first body containing the marker exactly as it was sent, or an empty string. Member
  // order, escapes and repeated names can only be checked on this raw text, not on the parsed
  // form.
  std::string rawReport(const std::string& marker) const {
    for (const auto& line : server_->reports())
      if (line.find(marker) != std::string::npos) return line;
    return "";
  }
};

TEST_F(ClientModulesTest, TheGameClientUsesTheLaunchersModulesAndItsOwnAutoscaleRule) {
  const std::string zips = work_.path() + "zips/";
  fs::create_directories(zips);
  testing_support::writeZip(zips + "game.zip", {{"script/GameClient.lua", kClient}});
  Tree tree = sampleTree(31);
  // The client's archive is published as one more file of the release, so it reaches the launcher
  // through a normal download before its script is started.
  tree["game.zip"] = readWhole(zips + "game.zip");
  publish(Release("1.0.0.9", tree));

  Running run = startLauncher({"--frame", "1920x1080"});
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The script never exits, and its printed lines and its reports arrive by different routes. The
  // loop therefore waits for the last line and for both reports checked below, and stops early if
  // the launcher has died. Waiting for the output alone could read the reports too soon.
  while (std::chrono::steady_clock::now() < until && run.process->running() &&
         !(printed(readWhole(run.out)).count("second.done") && !reportsNamed("level-raised").empty() &&
           !rawReport("extra-mac").empty())) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  LaunchResult r = finish(run, 0);  // ends the launcher, which would wait for its game for good
  const auto seen = printed(r.out);
  ASSERT_TRUE(seen.count("second.done")) << r.out << r.describe();
  // The script provokes several errors on purpose, each inside pcall, so none of them may appear
  // in the trace as an uncaught one.
  EXPECT_TRUE(r.trace.named("lua_error").empty()) << r.describe();

  // Results are joined by spaces in the order of the script's calls. "store" reads: saved, the
  // text read back, the folder exists, a missing file is nil, a name leading out of the folder is
  // refused. In "store.live" the file is found below moved/ and not at the old path. Globals
  // survive the self-update, which is how start() recognises its second run, while the updater
  // module is loaded anew. "rule.calls" is 1 because the rule, set at the end of the first run, is
  // used by the one scene load after it.
  const std::map<std::string, std::string> expected = {
      {"same", "true"},
      {"platform", "nil"},  // Linux has no platform name
      {"model", "nil"},
      {"bid", kBundle},
      {"appversion", kAppVersion},
      {"sdk.other", kAppVersion},
      {"bid.cached", kBundle},
      {"sdk.now", "changed.by.client"},
      {"sdk.bad", "bad argument #1 to 'callSdkMethod' (string expected, got nil)"},
      {"fields", std::string(kBundle) + " " + kAppVersion + " downloadStart stateUnknown errorNetwork errorUnknown"},
      {"fields.copy", "downloadStart"},
      {"fields.own", "the client's own"},
      {"private", "nil nil nil"},
      {"store", "true from the client true nil false"},
      {"store.abs", "true abs false"},
      {"store.live", "true moved nil"},
      {"split", "a||b 3 false"},
      {"split.plain", "a|b|c"},
      {"trim", "[a b][a  ]"},
      {"xml", "3 areas 1 resources 1.0.0.2 http://m"},
      {"xml.args", "2"},
      {"xml.error", "trying to close b with a"},
      {"tips", "37"},
      {"packageDefine", "table"},
      {"config", "table"},
      {"refused script.update.UpdateApp",
       "false module 'script.update.UpdateApp' is not available to scripts: the launcher's controller is the global "
       "'update'"},
      {"report.bad", "sendReport: extra field 'flag' must be a number or a string, got boolean"},
      {"first.done", "true"},
      {"reloaded", "true"},
      {"reloaded.bid", kBundle},
      // The client's rule, read by the scene load after the self-update: 1080 / (1920 / 480).
      {"screen", "FIXED_WIDTH 960x270"},
      {"rule.calls", "1"},
      {"refused.again",
       "module 'script.update.UpdateApp' is not available to scripts: the launcher's controller is the global 'update'"},
  };
  // A key that was never printed is compared as "(missing)", so it fails under its own name and
  // at() does not throw.
  for (const auto& [key, value] : expected) EXPECT_EQ(seen.count(key) ? seen.at(key) : "(missing)", value) << key;
  // 34 is the line of the "fields.write" call within kClient, counting the empty line right after
  // the opening delimiter. Adding or removing a script line above that call changes the number.
  EXPECT_THAT(seen.at("fields.write"), HasSubstr(":34: script.update.updater.BundleID is read-only"));
  EXPECT_THAT(seen.at("refused script.update.updateScene"), HasSubstr("false module 'script.update.updateScene'"));
  EXPECT_THAT(seen.at("refused script.scene.GameApp"), HasSubstr("false module 'script.scene.GameApp'"));

  // The extra record laid over the built-in fields: "event" replaced in place, numbers bare, texts
  // escaped, the extra "mac" among the members and the advertising identifier closing the body.
  const std::string body = rawReport("extra-mac");
  // Fatal, since parsing an empty text would throw.
  ASSERT_FALSE(body.empty());
  const json parsed = json::parse(body);
  // The identifier has no fixed value here, so it is read from the body and used below to check
  // how the body ends.
  const std::string idfa = parsed.value("idfa", "");
  EXPECT_FALSE(idfa.empty()) << body;
  // Two neighbours in one string prove that "event" kept its built-in place instead of being
  // appended with the other extra fields.
  EXPECT_THAT(body, HasSubstr(R"("resVersion":"1.0.5_1.0.0.9","event":"custom",)"));
  EXPECT_THAT(body, HasSubstr(R"("score":12.5)"));
  // The comma right after the digit rules out a form such as 3.0.
  EXPECT_THAT(body, HasSubstr(R"("count":3,)"));
  EXPECT_THAT(body, HasSubstr(R"("note":"say \"hi\"\nnow")"));
  // The unnamed first entry of the Lua table has the number 1 as its key, which becomes the member
  // name "1".
  EXPECT_THAT(body, HasSubstr(R"("1":"first")"));
  EXPECT_THAT(body, HasSubstr(R"("mac":"extra-mac",)"));
  // The body thus holds "mac" twice: the client's value further in, followed by a comma, and the
  // identifier as the last member.
  EXPECT_TRUE(body.ends_with(R"(,"mac":")" + idfa + "\"}")) << body;
  // The extra "event" replaces the name given as the first argument, so that name must not turn up
  // anywhere.
  EXPECT_EQ(body.find("clientevent"), std::string::npos) << body;
  // The gate at every call: level 3 above LOGLEVEL 2 is not sent, and is once LOGLEVEL is 3.
  EXPECT_TRUE(reportsNamed("above-the-level").empty());
  // Exactly one, and fatal otherwise because the next line takes the first element.
  ASSERT_EQ(reportsNamed("level-raised").size(), 1u);
  EXPECT_EQ(reportsNamed("level-raised")[0].value("n", 0), 1);
}

}  // namespace
}  // namespace e2e
