// The desktop host's own contract: usage errors that create nothing, where it finds its app,
// --version and --help, its time limit, the early exit, the scene dump, the progress line in a
// real terminal and alerts in headless screenshots.

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include <unistd.h>

#include "e2e_fixture.h"
#include "launcher/platform/media/picture.h"

namespace media = launcher::media;

namespace e2e {
namespace {

// Adds a way to start a given binary with nothing but the listed arguments, for tests about the
// command line itself. Tests that want a running server and a parsed trace go through the
// fixture's launch() instead.
class CliTest : public E2eTest {
 protected:
  struct Run {
    int exitCode = -1;
    std::string out, err;
  };
  // The launcher with exactly `args`: none of the fixture's own.
  Run runBinary(const std::string& binary, const std::vector<std::string>& args) {
    ChildProcess p;
    // The same two files serve each run in the test's folder, so their contents are copied into
    // the result before another run can replace them.
    const std::string out = work_.path() + "o", err = work_.path() + "e";
    std::string error;
    std::vector<std::string> argv = {binary};
    argv.insert(argv.end(), args.begin(), args.end());
    Run r;
    // ASSERT macros need a function returning void, so a failed start is only recorded here and
    // the function carries on to return a result.
    EXPECT_TRUE(p.start(argv, out, err, childEnvironment(), &error)) << error;
    // A hanging child is killed and waited for before its exit code and output are read, so no
    // process outlives the test and the files no longer grow.
    if (!p.waitFor(20)) {
      p.killAndWait();
      ADD_FAILURE() << "still running after 20 s";
    }
    r.exitCode = p.exitCode();
    r.out = readWhole(out);
    r.err = readWhole(err);
    return r;
  }
};

std::string joined(const std::vector<std::string>& args) {
  std::string s;
  for (const auto& a : args) s += (s.empty() ? "" : " ") + a;
  return s;
}

TEST_F(CliTest, UsageErrorsExitWithCodeTwoOneLineAndCreateNothing) {
  const std::string app = stagedAppRoot();
  const std::string bareApp = work_.path() + "bare-app/";  // an app that ships no settings
  fs::create_directories(bareApp + "res");
  fs::create_directories(work_.path() + "not-an-app");
  fs::create_directories(work_.path() + "a-folder.settings");
  // Port 9 on the local machine merely fills the setting: the runs given this value either stop at
  // an argument check or leave right after the start, so no reply is needed.
  const std::string hosts = "HOSTS=http://127.0.0.1:9/serverlist";
  struct Case {
    std::vector<std::string> args;
    const char* says;  // in the one line on the error stream
  } cases[] = {
      {{"--platform", "beos"}, "--platform"},
      {{"--frame", "wide"}, "--frame"},
      {{"--set", "NOEQUALS"}, "--set"},
      {{"--no-such-flag"}, "no-such-flag"},
      {{"--answer", "x"}, "--answer"},
      {{"--app-root", work_.path() + "missing/app"}, "no such folder"},
      {{"--app-root", work_.path() + "not-an-app"}, "holds no res/"},
      {{"--app-root", app, "--settings", work_.path() + "a-folder.settings"}, "is a folder"},
      {{"--app-root", app, "--settings", work_.path() + "absent.settings"}, "cannot read"},
      {{"--app-root", bareApp}, "no HOSTS"},
      {{"--app-root", bareApp, "--set", "HOSTS="}, "no HOSTS"},
      {{"--app-root", bareApp, "--set", "HOSTS= , "}, "no HOSTS"},
      {{"--app-root", app, "--set", "HOSTS=,"}, "no HOSTS"},
      {{"--app-root", app, "--set", hosts, "--set", "MirrorCaBundle=absent.pem"}, "MirrorCaBundle"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(joined(c.args));
    // A writable folder and a trace of their own: neither may appear.
    const std::string device = work_.path() + "device-" + std::to_string(++n) + "/";
    const std::string events = work_.path() + "events-" + std::to_string(n) + ".jsonl";
    std::vector<std::string> args = c.args;
    // The case with the missing root gets no --writable, so the default folder beside that root is
    // what could be created by mistake; the check after the loop looks for it. The first
    // comparison must stay first, because "--no-such-flag" stands alone and has no second argument
    // to compare.
    if (c.args[0] != "--app-root" || c.args[1] != work_.path() + "missing/app")
      args.insert(args.end(), {"--writable", device});
    args.insert(args.end(), {"--events", events});
    Run r = runBinary(launcherBinary(), args);
    EXPECT_EQ(r.exitCode, 2) << r.err;
    // Counting newlines proves both that the message is a single line and that it is terminated.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    // rfind with position 0 can match only at the very start, so this tests the prefix.
    EXPECT_EQ(r.err.rfind("launcher: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(fs::exists(device)) << "created before the arguments were checked";
    EXPECT_FALSE(fs::exists(events)) << "created before the arguments were checked";
  }
  // The default writable folder beside a missing app root is not made either.
  EXPECT_FALSE(fs::exists(work_.path() + "missing")) << "created beside a missing --app-root";
}

TEST_F(CliTest, VersionAndHelpSayWhatTheyShould) {
  Run version = runBinary(launcherBinary(), {"--version"});
  EXPECT_EQ(version.exitCode, 0);
  // regex_match has to cover the whole output: a further line, or a missing newline, fails.
  EXPECT_TRUE(std::regex_match(version.out, std::regex("launcher [0-9]+\\.[0-9]+\\.[0-9]+\n"))) << version.out;

  Run help = runBinary(launcherBinary(), {"--help"});
  EXPECT_EQ(help.exitCode, 0);
  // The padded digits look for the rows of the exit code list; a bare "0" would be found in almost
  // any text.
  for (const char* needed : {"Exit codes:", "  0  ", "  2  ", "  3  ", "  4  ", "../share/launcher/app", "HOSTS",
                             "--app-root", "--version"})
    EXPECT_NE(help.out.find(needed), std::string::npos) << needed << " missing from\n" << help.out;
}

TEST_F(CliTest, WithoutAppRootTheAppBesideTheExecutableIsUsedOrNamedWhenMissing) {
  // An installed layout: <prefix>/bin/launcher and <prefix>/share/launcher/app.
  const std::string prefix = work_.path() + "prefix/";
  fs::create_directories(prefix + "bin");
  // A real copy rather than a link, so that the executable itself lives in the prefix and "beside
  // the executable" means this layout, not the build folder.
  fs::copy_file(launcherBinary(), prefix + "bin/launcher");
  const std::string installed = prefix + "bin/launcher";
  // Shared by both runs, which differ only in whether share/launcher/app exists. There is no
  // --app-root, so the lookup relative to the executable is what decides.
  const std::vector<std::string> args = {"--writable", writable(), "--set", "HOSTS=http://127.0.0.1:9/serverlist",
                                         "--exit-after-start", "--events", work_.path() + "events.jsonl"};

  Run missing = runBinary(installed, args);
  EXPECT_EQ(missing.exitCode, 2) << missing.err;
  EXPECT_NE(missing.err.find("--app-root"), std::string::npos) << missing.err;
  EXPECT_NE(missing.err.find(prefix + "share/launcher/app"), std::string::npos) << "names where it looked\n"
                                                                                << missing.err;
  // Besides proving that the failed run left nothing behind, this makes the later check for
  // preferences.txt meaningful: the folder can only come from the second run.
  EXPECT_FALSE(fs::exists(writable()));

  fs::create_directories(prefix + "share/launcher");
  fs::create_directory_symlink(stagedAppRoot(), prefix + "share/launcher/app");
  Run found = runBinary(installed, args);
  EXPECT_EQ(found.exitCode, 0) << found.err;
  Trace trace = Trace::read(work_.path() + "events.jsonl");
  EXPECT_EQ(trace.named("end").back().value("reason", ""), "started") << trace.tail();
  EXPECT_TRUE(fs::exists(writable() + "preferences.txt"));
}

TEST_F(CliTest, WithoutWritableAnInstalledLauncherKeepsItsDataInTheUsersFolder) {
  // The app root belongs to the package (below /usr once installed): nothing is written there.
  const std::string prefix = work_.path() + "prefix/";
  fs::create_directories(prefix + "bin");
  fs::create_directories(prefix + "share/launcher");
  fs::copy_file(launcherBinary(), prefix + "bin/launcher");
  fs::create_directory_symlink(stagedAppRoot(), prefix + "share/launcher/app");
  const std::string home = work_.path() + "home/";
  struct Case {
    const char* name;
    std::string xdg;     // "" for none
    // A relative XDG_DATA_HOME is treated as if it were unset, as the XDG base directory rules
    // ask, so the third case expects the same folder as the second.
    std::string folder;  // where the data must go
  } cases[] = {
      {"XDG_DATA_HOME set", work_.path() + "xdg", work_.path() + "xdg/launcher/"},
      {"only HOME", "", home + ".local/share/launcher/"},
      {"a relative XDG_DATA_HOME is ignored", "rel", home + ".local/share/launcher/"},
  };
  for (const auto& c : cases) {
    // Both possible targets are emptied for each case. The second and third expect the same path,
    // and a preferences.txt left by the one would let the other pass without writing anything.
    fs::remove_all(home);
    fs::remove_all(work_.path() + "xdg");
    fs::create_directories(home);
    std::vector<std::string> env;
    // Inherited values are filtered out before the new ones are added. Two HOME entries would
    // leave it open which one counts, and an inherited XDG_DATA_HOME would decide the folder in
    // the case meant to have only HOME.
    for (const auto& e : childEnvironment())
      if (e.rfind("HOME=", 0) != 0 && e.rfind("XDG_DATA_HOME=", 0) != 0) env.push_back(e);
    env.push_back("HOME=" + home);
    if (!c.xdg.empty()) env.push_back("XDG_DATA_HOME=" + c.xdg);
    ChildProcess p;
    std::string error;
    // Started directly instead of through runBinary, which passes the fixture's environment
    // unchanged.
    ASSERT_TRUE(p.start({prefix + "bin/launcher", "--set", "HOSTS=http://127.0.0.1:9/serverlist", "--exit-after-start"},
                        work_.path() + "o", work_.path() + "e", env, &error))
        << error;
    if (!p.waitFor(20)) p.killAndWait();
    EXPECT_EQ(p.exitCode(), 0) << c.name << ": " << readWhole(work_.path() + "e");
    EXPECT_TRUE(fs::exists(c.folder + "preferences.txt")) << c.name;
    // The app root is reached through a link, so "beside the app" can mean two places: next to the
    // link in the prefix, checked here, and next to the staged folder it points to, checked below.
    EXPECT_FALSE(fs::exists(prefix + "share/launcher/writable")) << c.name;
    EXPECT_FALSE(fs::exists(fs::path(stagedAppRoot()) / ".." / "writable")) << c.name;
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
  // Fetching the server configuration would show up as a request with another method, so seeing
  // only POST means that the run ended before the fetch.
  for (const auto& http : early.trace.named("http"))
    EXPECT_EQ(http.value("method", ""), "POST") << "only the launch report; the splash phase never ended";
}

TEST_F(CliTest, ARunEndingAtAnUnansweredAlertSaysWhatItAskedAndWhichDocumentNoHostHad) {
  // A mirror with nothing published: every host answers 404 for the server configuration.
  serveWithMirror();
  // Both settings go into the document's name, which gives /arealist_com.example.studio_2.3.4.xml
  // in the expected message.
  LaunchResult r = launch({"--set", "BundleID=com.example.studio", "--set", "AppVersion=2.3.4"});
  EXPECT_EQ(r.exitCode, 3) << r.describe();
  ASSERT_TRUE(r.trace.has("alert")) << r.describe();
  // The alert's wording is taken from the trace, so the test requires the error stream to repeat
  // it without fixing the text here.
  const auto alert = r.trace.named("alert").back();
  EXPECT_THAT(r.err, ::testing::HasSubstr("alert nobody answered")) << r.err;
  EXPECT_THAT(r.err, ::testing::HasSubstr(alert.value("title", std::string("?")))) << r.err;
  EXPECT_THAT(r.err, ::testing::HasSubstr(alert.value("message", std::string("?")))) << r.err;
  EXPECT_THAT(r.err, ::testing::HasSubstr("404 for the server configuration /arealist_com.example.studio_2.3.4.xml"))
      << r.err;
  EXPECT_THAT(r.err, ::testing::HasSubstr("BundleID=com.example.studio and AppVersion=2.3.4")) << r.err;
}

TEST_F(CliTest, SceneDumpShowsTheLoadingScreenForAWideFrame) {
  serveWithNginx();
  publish(Release("1.0.0.1", {{"data/a.json", "{}"}}));
  const std::string dump = work_.path() + "scene.json";
  // 1080 pixels over a design height of 540 is a scale of 2, so 2340 pixels become a design width
  // of 1170, and the middle is at 585, 270.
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
    // Any label that carries a text will do; its wording is left open.
    if (child.value("kind", "") == "label" && child.contains("text")) status = true;
  }
  EXPECT_TRUE(background) << scene.dump(1);
  EXPECT_TRUE(status) << scene.dump(1);
}

// Finds a program on the test's own PATH.
std::string onPath(const std::string& name) {
  // The first executable in PATH order wins, as in a shell. Empty entries are skipped, and an
  // unset PATH or an unknown name gives the empty string, which the caller takes as not installed.
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "");
  std::string dir;
  while (std::getline(dirs, dir, ':'))
    if (!dir.empty() && ::access((dir + "/" + name).c_str(), X_OK) == 0) return dir + "/" + name;
  return "";
}

// Nothing can be escaped inside single quotes, so each quote in the text closes the string, adds
// an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string shellQuoted(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Columns of a captured row: two for the CJK blocks the tips are written in.
int rowColumns(const std::string& row) {
  int columns = 0;
  for (size_t i = 0; i < row.size();) {
    const auto c = static_cast<unsigned char>(row[i]);
    const size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    // Only three-byte sequences are decoded, since both wide ranges below lie there; other lengths
    // leave 0 and count as one column. E4 BD A0 gives 0x4000 | 0xF40 | 0x20 = 0x4F60, which is two
    // columns wide. Rows must hold whole UTF-8 sequences, because the following bytes are read
    // unchecked.
    uint32_t cp = n == 3 ? ((c & 0x0Fu) << 12) | ((static_cast<unsigned char>(row[i + 1]) & 0x3Fu) << 6) |
                               (static_cast<unsigned char>(row[i + 2]) & 0x3Fu)
                         : 0;
    columns += (cp >= 0x2E80 && cp <= 0x9FFF) || (cp >= 0xFF00 && cp <= 0xFF60) ? 2 : 1;
    i += n;
  }
  return columns;
}

TEST_F(CliTest, TheProgressLineFitsTheTerminalAndIsRedrawnInPlace) {
  const std::string tmux = onPath("tmux");
  if (tmux.empty()) GTEST_SKIP() << "tmux is not installed (scripts/install-deps.sh installs it)";
  // A download of some seconds: every tip is wider than what the bar leaves of 80 columns.
  serveWithMirror(R"({"rules": [{"prefix": "/res/1.0.0.3/", "bytes_per_second": 120000}]})");
  Tree tree;
  // Random bytes do not compress, so the transfer stays about as large as the files: 1200000 bytes
  // at 120000 per second take around 10 seconds over one connection. The fixed seed gives the same
  // data each time.
  std::mt19937 random(7);
  for (int i = 0; i < 6; ++i) {
    std::string blob(200000, '\0');
    for (char& c : blob) c = static_cast<char>(random());
    tree["data/blob" + std::to_string(i) + ".bin"] = blob;
  }
  publish(Release("1.0.0.3", tree));

  for (int columns : {80, 50}) {
    SCOPED_TRACE(std::to_string(columns) + " columns");
    // Without this the second width would find the release already in place and have no download
    // to show progress for.
    fs::remove_all(writable());
    const std::string events = work_.path() + "tmux-events.jsonl";
    std::string command;
    for (const auto& a : commandLine({"--time-limit", "40"}, events)) command += shellQuoted(a) + " ";
    const std::string script = work_.path() + "in-terminal.sh";
    // The exit code is printed as a marker for the polling loop below. The final read then waits
    // for input that never comes, which keeps the pane open so its last screen can still be
    // captured. Both echo and read are built into the shell and work with the replaced PATH.
    writeWhole(script, "export PATH=" + shellQuoted(work_.path() + "nobin") + "\nunset DEMO_CLIENT_STAY\n" + command +
                           "\necho \"exit=$?\"\nread rest\n");
    // A socket name with the process id gives the test a tmux server of its own, so kill-server
    // cannot end a user's sessions, and -f /dev/null keeps the user's configuration out.
    const std::string socket = "launcher-cli-" + std::to_string(::getpid());
    const std::string tmuxCall = shellQuoted(tmux) + " -L " + socket + " -f /dev/null ";
    ASSERT_EQ(std::system((tmuxCall + "new-session -d -x " + std::to_string(columns) + " -y 24 " +
                           shellQuoted("sh " + shellQuoted(script)))
                              .c_str()),
              0);
    std::string screen;
    // Longer than the launcher's own limit of 40 seconds, so a run that is too slow still gets to
    // print its exit code before polling gives up.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(50);
    while (std::chrono::steady_clock::now() < until && screen.find("exit=") == std::string::npos) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      const std::string captured = work_.path() + "screen.txt";
      std::system((tmuxCall + "capture-pane -p -t 0 > " + shellQuoted(captured)).c_str());
      screen = readWhole(captured);
    }
    // Must come before the assertions: a failing ASSERT leaves the test at once and would keep the
    // server alive, and the second width uses the same socket name.
    std::system((tmuxCall + "kill-server").c_str());
    ASSERT_NE(screen.find("exit=0"), std::string::npos) << screen;
    ASSERT_TRUE(Trace::read(events).has("gamestart")) << screen;

    std::vector<std::string> rows;
    std::stringstream in(screen);
    for (std::string row; std::getline(in, row);) rows.push_back(row);
    int barRows = 0;
    for (size_t i = 0; i < rows.size(); ++i) {
      EXPECT_LE(rowColumns(rows[i]), columns) << rows[i];
      // A progress row starts with "[" and contains a percent sign; other rows only have to fit
      // the width.
      if (rows[i].rfind("[", 0) != 0 || rows[i].find("%") == std::string::npos) continue;
      ++barRows;
      EXPECT_LT(rowColumns(rows[i]), columns) << "cut one column short of the width: " << rows[i];
      // Fatal, because the next line reads the row after this one.
      ASSERT_LT(i + 1, rows.size());
      EXPECT_EQ(rows[i + 1], "game client starting") << "the bar's row is followed by no wrapped rest\n" << screen;
    }
    // A bar printed with a new line for each update would leave several such rows on the screen.
    EXPECT_EQ(barRows, 1) << "one progress row, redrawn in place\n" << screen;
  }
}

// The dialog's button colour, as AlertDialog paints it.
bool isButton(const media::Picture& p, int x, int y) {
  // Four bytes per pixel, row after row from the top. The point must lie inside the picture, as no
  // bounds are checked.
  const uint8_t* px = &p.rgba[(static_cast<size_t>(y) * static_cast<size_t>(p.width) + static_cast<size_t>(x)) * 4];
  // The three channel differences are added up, so small deviations pass: 193, 137, 64 is off by 3
  // + 3 + 4 = 10 and counts, while 4 on each channel makes 12 and does not.
  return std::abs(px[0] - 190) + std::abs(px[1] - 140) + std::abs(px[2] - 60) < 12;
}

TEST_F(CliTest, AHeadlessScreenshotShowsTheAlertThatIsUp) {
  serveWithMirror();
  // An empty DISPLAY and SDL's dummy video driver keep the run from opening a window, even on a
  // machine with a desktop.
  extraEnvironment_ = {"DISPLAY=", "SDL_VIDEODRIVER=dummy"};
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    bool dialog;
  } cases[] = {
      // Nobody answers the network alert: it stays up to the end, and the last frame shows it.
      {{"--network", "offline"}, 3, true},
      // Answered at once: the frame after it shows no dialog.
      {{"--network", "offline", "--answer", "1"}, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(joined(c.args));
    const std::string shot = work_.path() + "alert.png";
    // Both cases write the same file; a picture left by the first would otherwise stand in for a
    // missing second one.
    fs::remove(shot);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--frame", "960x540", "--screenshot", "20:" + shot});
    LaunchResult r = launch(args, 20);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.describe();
    // Required in the answered case as well: it shows that the dialog is absent there because it
    // was answered, not because no alert came up.
    ASSERT_TRUE(r.trace.has("alert")) << r.describe();
    auto picture = media::decodePicture(readWhole(shot));
    ASSERT_TRUE(picture) << r.describe();
    // Left inside the button of a one-button dialog, clear of its label.
    EXPECT_EQ(isButton(*picture, 260, 340), c.dialog);
    // A second point 440 pixels further right, so one matching spot is not enough: the button's
    // colour has to be at both ends, or at neither.
    EXPECT_EQ(isButton(*picture, 700, 375), c.dialog);
  }
}

}  // namespace
}  // namespace e2e
