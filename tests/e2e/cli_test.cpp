// The desktop host's own contract: usage errors, its time limit, the early exit and the scene dump.

#include <gtest/gtest.h>

#include "e2e_fixture.h"

namespace e2e {
namespace {

class CliTest : public E2eTest {};

TEST_F(CliTest, UsageErrorsExitWithCodeTwoAndOneLine) {
  const std::vector<std::vector<std::string>> cases = {
      {"--platform", "beos"}, {"--frame", "wide"}, {"--set", "NOEQUALS"}, {"--no-such-flag"}, {"--answer", "x"}};
  for (const auto& args : cases) {
    SCOPED_TRACE(args.front() + (args.size() > 1 ? " " + args[1] : ""));
    ChildProcess p;
    std::string out = work_.path() + "o", err = work_.path() + "e", error;
    std::vector<std::string> argv = {launcherBinary()};
    argv.insert(argv.end(), args.begin(), args.end());
    ASSERT_TRUE(p.start(argv, out, err, childEnvironment(), &error)) << error;
    ASSERT_TRUE(p.waitFor(10));
    EXPECT_EQ(p.exitCode(), 2);
    std::string text = readWhole(err);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    EXPECT_EQ(text.rfind("launcher: ", 0), 0u) << text;
  }
}

TEST_F(CliTest, TimeLimitEndsWithCodeFourAndExitAfterStartWithZero) {
  // The server configuration takes longer than the limit to arrive.
  serveWithMirror(R"({"rules": [{"prefix": "/serverlist/", "delay_ms": 5000}]})");
  LaunchResult limited = launch({}, 1.5);
  EXPECT_EQ(limited.exitCode, 4) << limited.describe();
  ASSERT_TRUE(limited.trace.has("end"));
  EXPECT_EQ(limited.trace.named("end").back().value("reason", ""), "time limit");

  LaunchResult early = launch({"--exit-after-start"});
  EXPECT_EQ(early.exitCode, 0) << early.describe();
  EXPECT_EQ(early.trace.named("end").back().value("reason", ""), "started");
  for (const auto& http : early.trace.named("http"))
    EXPECT_EQ(http.value("method", ""), "POST") << "only the launch report; the splash phase never ended";
}

TEST_F(CliTest, SceneDumpShowsTheLoadingScreenForAWideFrame) {
  serveWithNginx();
  publish(Release("1.0.0.1", {{"data/a.json", "{}"}}));
  const std::string dump = work_.path() + "scene.json";
  LaunchResult r = launch({"--frame", "2340x1080", "--dump-scene", dump});
  ASSERT_EQ(r.exitCode, 0) << r.describe();
  json scene = json::parse(readWhole(dump));
  EXPECT_EQ(scene.value("kind", ""), "scene");
  bool background = false, status = false;
  for (const auto& child : scene["children"]) {
    if (child.value("file", "") == "image/ui/login/dldt.jpg") {
      background = true;
      // The 1170 x 540 design: the background sits in the middle.
      EXPECT_DOUBLE_EQ(child["position"]["x"].get<double>(), 585);
      EXPECT_DOUBLE_EQ(child["position"]["y"].get<double>(), 270);
    }
    if (child.value("kind", "") == "label" && child.contains("text")) status = true;
  }
  EXPECT_TRUE(background) << scene.dump(1);
  EXPECT_TRUE(status) << scene.dump(1);
}

}  // namespace
}  // namespace e2e
