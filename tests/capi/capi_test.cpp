// The C interface as hosts that are not C++ meet it: what it refuses (and that nothing is made
// then), and one real launch to the hand-over from a C11 program and from a Java program through
// the JNI glue, against `mirror serve`.

#include "launcher/launcher_c.h"

#include "e2e/e2e_fixture.h"

namespace {

using namespace e2e;

// ---- the contract, without a server ----

class CInterfaceTest : public ::testing::Test {
 protected:
  std::string root() const { return work_.path(); }
  testing_support::TempDir work_;
};

// Starts from options that would be accepted and lets each case spoil them, then checks the
// status, the NULL result, the error text and that the default writable folder was not made.
TEST_F(CInterfaceTest, RefusesWhatItCannotUseAndMakesNothing) {
  writeWhole(root() + "a-file", "x");
  // A folder cannot be created below a regular file, so this path passes as absolute and fails
  // when the folder is to be made. Both strings are captured by reference and lend their c_str()
  // to the options, so they have to outlive the loop.
  const std::string belowAFile = root() + "a-file/device/", noApp = root();
  struct Case {
    const char* name;
    std::function<void(launcher_options&, launcher_host&)> change;
    int status;
    const char* why;  // a part of launcher_last_error()
  };
  const std::vector<Case> cases = {
      {"options smaller than the first layout", [](auto& o, auto&) { o.struct_size = 8; }, LAUNCHER_ERR_VERSION,
       "launcher_options"},
      {"options from a newer header", [](auto& o, auto&) { o.version = LAUNCHER_OPTIONS_VERSION + 1; },
       LAUNCHER_ERR_VERSION, "launcher_options"},
      {"options larger than this library's", [](auto& o, auto&) { o.struct_size = sizeof(launcher_options) + 8; },
       LAUNCHER_ERR_VERSION, "launcher_options"},
      {"host of version 0", [](auto&, auto& h) { h.version = 0; }, LAUNCHER_ERR_VERSION, "launcher_host"},
      {"no app root", [](auto& o, auto&) { o.app_root = nullptr; }, LAUNCHER_ERR_ARGUMENT, "app_root"},
      {"relative writable", [](auto& o, auto&) { o.writable = "device/"; }, LAUNCHER_ERR_ARGUMENT, "absolute"},
      {"app root without res/", [&](auto& o, auto&) { o.app_root = noApp.c_str(); }, LAUNCHER_ERR_ARGUMENT, "res/"},
      {"no HOSTS", [](auto& o, auto&) { o.settings_count = 1; }, LAUNCHER_ERR_ARGUMENT, "HOSTS"},
      {"frame of no pixels", [](auto& o, auto&) { o.frame_height = 0; }, LAUNCHER_ERR_ARGUMENT, "frame"},
      {"unknown platform", [](auto& o, auto&) { o.platform = 9; },
       LAUNCHER_ERR_ARGUMENT, "platform"},
      {"writable below a file", [&](auto& o, auto&) { o.writable = belowAFile.c_str(); }, LAUNCHER_ERR_SETUP,
       "writable folder"},
  };
  for (const auto& c : cases) {
    const std::string appRoot = stagedAppRoot(), writable = root() + "device/";
    // HOSTS stands second so that the case which cuts settings_count to 1 drops it and keeps
    // LOGLEVEL.
    const launcher_setting settings[] = {{"LOGLEVEL", "2"}, {"HOSTS", "http://127.0.0.1:9/serverlist"}};
    launcher_options o = LAUNCHER_OPTIONS_INIT;
    o.app_root = appRoot.c_str();
    o.writable = writable.c_str();
    o.settings = settings;
    o.settings_count = 2;
    launcher_host h = LAUNCHER_HOST_INIT;
    c.change(o, h);
    // Any non-null pointer would do: starting from one proves that the failed call writes NULL
    // itself instead of leaving out alone. It is not dereferenced here.
    launcher_launch* out = reinterpret_cast<launcher_launch*>(&o);  // must come back NULL
    EXPECT_EQ(launcher_create(&o, &h, &out), c.status) << c.name;
    EXPECT_EQ(out, nullptr) << c.name;
    EXPECT_THAT(launcher_last_error(), ::testing::HasSubstr(c.why)) << c.name;
    EXPECT_FALSE(fs::exists(writable)) << c.name << ": a refused launch made its writable folder";
  }
}

// Takes one launch through its life in stepped mode and a second through threaded mode. The order
// counts: the first step or the started thread settles the mode, and the call that belongs to the
// other mode is then refused with LAUNCHER_ERR_STATE.
TEST_F(CInterfaceTest, ALaunchRefusesCallsItCannotTake) {
  const std::string appRoot = stagedAppRoot(), writable = root() + "device/";
  const launcher_setting settings[] = {{"HOSTS", "http://127.0.0.1:9/serverlist"}, {"SPLASHIMAGES", ""}};
  launcher_options o = LAUNCHER_OPTIONS_INIT;
  o.app_root = appRoot.c_str();
  o.writable = writable.c_str();
  o.settings = settings;
  o.settings_count = 2;
  launcher_launch* stepped = nullptr;
  ASSERT_EQ(launcher_create(&o, nullptr, &stepped), LAUNCHER_OK) << launcher_last_error();
  EXPECT_TRUE(fs::is_directory(writable));
  EXPECT_EQ(launcher_step(stepped, nullptr), LAUNCHER_STEP_RUNNING) << launcher_last_error();
  EXPECT_EQ(launcher_start_thread(stepped), LAUNCHER_ERR_STATE) << "a stepped launch got a thread too";
  EXPECT_EQ(launcher_answer_alert(stepped, 1, 1), LAUNCHER_ERR_ARGUMENT) << "answered an alert that is not up";
  EXPECT_EQ(launcher_touch(stepped, 7, 0, 1, 1), LAUNCHER_ERR_ARGUMENT);
  launcher_progress p = LAUNCHER_PROGRESS_INIT;
  // A size of 4 cannot hold the structure, and the refusal is reported as a version error, not an
  // argument error. p is initialised afresh below because the next call needs the real size.
  p.struct_size = 4;
  EXPECT_EQ(launcher_get_progress(stepped, &p), LAUNCHER_ERR_VERSION);
  p = LAUNCHER_PROGRESS_INIT;
  ASSERT_EQ(launcher_get_progress(stepped, &p), LAUNCHER_OK);
  EXPECT_FALSE(p.ended);
  // Stopping does not free the launch: until launcher_destroy the handle still answers, with ENDED
  // for a step and a state error for new work.
  EXPECT_EQ(launcher_stop(stepped), LAUNCHER_OK);
  EXPECT_EQ(launcher_step(stepped, nullptr), LAUNCHER_STEP_ENDED);
  EXPECT_EQ(launcher_mark_ready(stepped), LAUNCHER_ERR_STATE) << "an ended launch took more work";
  launcher_destroy(stepped);

  launcher_launch* threaded = nullptr;
  ASSERT_EQ(launcher_create(&o, nullptr, &threaded), LAUNCHER_OK) << launcher_last_error();
  ASSERT_EQ(launcher_start_thread(threaded), LAUNCHER_OK) << launcher_last_error();
  EXPECT_EQ(launcher_step(threaded, nullptr), LAUNCHER_ERR_STATE) << "a threaded launch was stepped";
  EXPECT_EQ(launcher_start_thread(threaded), LAUNCHER_ERR_STATE);
  launcher_destroy(threaded);  // stops and joins a launch that is still running
  launcher_destroy(nullptr);
}

// ---- a real launch from each language ----

class HostProgramTest : public E2eTest {
 protected:
  // The host program's arguments after its own: the folders, the trace, the network and the
  // settings the launcher's own end-to-end runs get.
  std::vector<std::string> launchArgs(const std::string& events, const std::string& network) {
    // The first four go by position, in the order the C host reads them; the rest are KEY=VALUE
    // settings.
    return {stagedAppRoot() + "/", writable(), events, network, "SPLASHIMAGES=", "UPGRADEURL=" + std::string(kUpgradeUrl),
            "LOGLEVEL=2", "HOSTS=" + hosts(), "REPORTURL=" + base() + "/gamereport/client/"};
  }

  LaunchResult run(std::vector<std::string> argv, const std::vector<std::string>& environment = {}) {
    // An inherited variable whose name is also in environment is left out first: with two entries
    // of one name, which one the child sees is not certain. Names are compared up to the '='.
    std::vector<std::string> env;
    for (const auto& e : childEnvironment()) {
      bool replaced = false;
      for (const auto& mine : environment) replaced |= e.substr(0, e.find('=')) == mine.substr(0, mine.find('='));
      if (!replaced) env.push_back(e);
    }
    env.insert(env.end(), environment.begin(), environment.end());
    // The running number keeps the trace and output files of several launches in one test apart.
    const std::string stem = work_.path() + "host-" + std::to_string(++runCount_);
    Running r{std::make_unique<ChildProcess>(), stem + ".events.jsonl", stem + ".out", stem + ".err"};
    // Callers write EVENTS where the trace path belongs, as that path is known only once the run
    // has its number.
    for (auto& a : argv)
      if (a == "EVENTS") a = r.events;
    std::string error;
    // EXPECT rather than ASSERT, because the ASSERT macros return without a value and this method
    // has a result.
    EXPECT_TRUE(r.process->start(argv, r.out, r.err, env, &error)) << error;
    return finish(r, 90);
  }

  // What every host's launch must show: the hand-over, the files stored, the alert (on mobile
  // data) answered with the first button, and the host's device model in the reports.
  void expectHandedOver(const LaunchResult& r, const Tree& tree, const std::string& network, const std::string& model,
                        const std::string& okLine, const std::string& name) {
    ASSERT_EQ(r.exitCode, 0) << name << "\n--- stdout:\n" << r.out << r.describe();
    EXPECT_THAT(r.out, ::testing::HasSubstr(okLine)) << name;
    EXPECT_TRUE(r.handedOver()) << name << "\n" << r.describe();
    const auto alerts = r.trace.named("alert");
    if (network == "mobile") {
      // Asserted, because the next line reads alerts[0] and an empty list has none. The answer 1
      // is the C host's default, as no --answer is passed.
      ASSERT_EQ(alerts.size(), 1u) << name << "\n" << r.describe();
      EXPECT_EQ(alerts[0]["answer"], 1) << name;
    } else {
      EXPECT_TRUE(alerts.empty()) << name << "\n" << r.describe();
    }
    // One matching report is enough. The is_object() test comes before value(), which works on
    // objects alone, so reports without a body or with another kind of body are passed over.
    bool modelReported = false;
    for (const auto& l : r.trace.named("report"))
      modelReported |= l.contains("body") && l["body"].is_object() && l["body"].value("deviceModel", "") == model;
    EXPECT_TRUE(modelReported) << name << ": no report carries the host's device model\n" << r.describe();
    expectInstalled(tree);
  }
};

struct HostCase {
  const char* name;
  bool threaded;
  const char* network;
};

// Two launches cover both run modes and both networks, paired rather than crossed.
const HostCase kHostCases[] = {
    {"stepped from the frame loop, on mobile data", false, "mobile"},
    {"on the launch's own thread, on Wi-Fi", true, "wifi"},
};

TEST_F(HostProgramTest, ACProgramRunsARealLaunchToTheHandOver) {
  serveWithMirror();
  unsigned seed = 60;
  for (const auto& c : kHostCases) {
    SCOPED_TRACE(c.name);
    const Tree tree = sampleTree(++seed);
    publish(Release("1.0.0." + std::to_string(seed), tree));
    // Clears what the previous case installed, so the files found at the end come from this
    // launch.
    fs::remove_all(writable());
    std::vector<std::string> argv = {CAPI_C_HOST};
    if (c.threaded) argv.push_back("--thread");
    for (auto& a : launchArgs("EVENTS", c.network)) argv.push_back(a);
    expectHandedOver(run(argv), tree, c.network, "c-host-model", "c host ok", c.name);
  }
}

TEST_F(HostProgramTest, AJavaProgramRunsARealLaunchThroughJni) {
#ifndef CAPI_JAVA
  GTEST_SKIP() << "no JVM for this build: without a JDK (jni.h, libjvm and javac: default-jdk-headless) nothing "
                  "Java is built, and a cross build runs the Java host only with -DLAUNCHER_TEST_JAVA=<the target's "
                  "bin/java> (openjdk-17-jdk-headless:<arch>)";
#else
  serveWithMirror();
  unsigned seed = 70;
  for (const auto& c : kHostCases) {
    SCOPED_TRACE(c.name);
    const Tree tree = sampleTree(++seed);
    publish(Release("1.0.0." + std::to_string(seed), tree));
    fs::remove_all(writable());
    std::vector<std::string> argv = {CAPI_JAVA, "-Xshare:auto", "-Djava.library.path=" CAPI_JAVA_LIBRARY_PATH, "-cp",
                                     CAPI_JAVA_CLASSPATH, "JavaHost"};
    if (c.threaded) argv.push_back("--thread");
    for (auto& a : launchArgs("EVENTS", c.network)) argv.push_back(a);
    std::vector<std::string> environment;
#ifdef CAPI_JAVA_PRELOAD
    // The JVM's own signals and allocations are not the launcher's to check.
    environment = {"LD_PRELOAD=" CAPI_JAVA_PRELOAD, "ASAN_OPTIONS=detect_leaks=0:handle_segv=0:abort_on_error=1"};
#endif
    expectHandedOver(run(argv, environment), tree, c.network, "java-host-model", "java host ok", c.name);
  }
#endif
}

}  // namespace
