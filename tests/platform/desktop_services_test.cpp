/*
 * Tests install ids, preferences kept in a file, native dialogs and the opening of URLs.
 * Preference values are set through one object and, after a flush, read through a new one on the
 * same path, so what is seen there has gone through the disk. The dialog and URL tests use a rig
 * whose manual clock, event loop and trace let them run queued answers on demand and read back
 * what was recorded.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "launcher/platform/desktop/desktop_native.h"
#include "launcher/platform/desktop/file_preferences.h"
#include "launcher/platform/fake/recording_trace.h"
#include "support/temp_dir.h"

namespace launcher::platform {
namespace {

using testing_support::readText;
using testing_support::TempDir;
using testing_support::writeText;

TEST(InstallIdTest, AlwaysThirtyTwoHexDigitsAndAShortStoredOnePaddedOnTheLeft) {
  struct Case {
    std::string stored;
    std::optional<std::string> id;
  };
  const Case cases[] = {
      {"0123456789abcdef0123456789abcdef", "0123456789abcdef0123456789abcdef"},
      // Written before without leading zeros: 30 and 31 digits read as two different ids.
      {"123456789abcdef0123456789abcde", "00123456789abcdef0123456789abcde"},
      {"f123456789abcdef0123456789abcde", "0f123456789abcdef0123456789abcde"},
      {"ABCDEF", "00000000000000000000000000abcdef"},
      {"", std::nullopt},
      {"0123456789abcdef0123456789abcdef0", std::nullopt},  // 33 digits
      {"not-an-id", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(normalInstallId(c.stored), c.id) << "stored '" << c.stored << "'";

  // Draws with leading zero digits keep them.
  const uint32_t draws[] = {0x1, 0xabc, 0x0, 0xffffffff};
  // Four 32-bit draws give eight digits each, so 0x1 becomes 00000001 and 0x0 still fills its
  // eight places. A fifth draw would read past the array.
  size_t next = 0;
  EXPECT_EQ(freshInstallId([&] { return draws[next++]; }), "0000000100000abc00000000ffffffff");
}

TEST(FilePreferencesTest, ValuesSurviveARestartOnlyOnceFlushed) {
  TempDir dir;
  const std::string path = dir.file("preferences.txt");
  {
    FilePreferences prefs(path);
    EXPECT_EQ(prefs.getString("resversion", "1.0.5_0.0.0.0"), "1.0.5_0.0.0.0");
    prefs.setString("resversion", "1.0.5_1.0.0.3");
    // The file holds a key, a tab and a value per line, so a tab in the key or a line end in the
    // value would break the format unless escaped. The backslash needs escaping too, to be told
    // apart from an escape.
    prefs.setString("odd\tkey", "line\none\\two\r");
    EXPECT_EQ(prefs.getString("resversion", ""), "1.0.5_1.0.0.3");
    EXPECT_FALSE(std::filesystem::exists(path)) << "nothing reaches the disk before flush";
    ASSERT_TRUE(prefs.flush());
    prefs.setString("SecondRes", "1");  // set after the flush: lost with the process
  }
  FilePreferences again(path);
  EXPECT_EQ(again.getString("resversion", ""), "1.0.5_1.0.0.3");
  EXPECT_EQ(again.getString("odd\tkey", ""), "line\none\\two\r");
  EXPECT_EQ(again.getString("SecondRes", "none"), "none");
  for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
    EXPECT_EQ(entry.path().filename(), "preferences.txt") << "no temp file stays behind";
}

TEST(FilePreferencesTest, MissingOrCorruptFilesGiveTheDefaults) {
  struct Case {
    const char* name;
    std::string content;
  } cases[] = {
      {"empty file", ""},
      {"another format", "{\"resversion\": \"x\"}\n"},
      {"line without a tab", "# launcher preferences v1\nresversion 1.0.5_9\n"},
      {"broken escape", "# launcher preferences v1\nresversion\t1.0.5\\q\n"},
      {"binary garbage", std::string("# launcher preferences v1\n\0\xff\xfe", 29)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    writeText(dir.file("p.txt"), c.content);
    FilePreferences prefs(dir.file("p.txt"));
    // A damaged file is no error to the caller: the constructor accepts it and the key falls back
    // to the default given here.
    EXPECT_EQ(prefs.getString("resversion", "default"), "default");
    prefs.setString("resversion", "new");
    EXPECT_TRUE(prefs.flush()) << "a corrupt file is replaced by the next flush";
    EXPECT_EQ(FilePreferences(dir.file("p.txt")).getString("resversion", ""), "new");
  }
}

TEST(FilePreferencesTest, AFailedFlushKeepsTheOldFileAndTheValuesInMemory) {
  TempDir dir;
  // The parent folder does not exist and flush does not create it, which makes the write fail.
  FilePreferences prefs(dir.file("missing-folder/p.txt"));
  prefs.setString("k", "v");
  EXPECT_FALSE(prefs.flush());
  EXPECT_EQ(prefs.getString("k", ""), "v");
}

// The loop is built from the clock, so the clock is declared first. The exit callback captures
// this and only collects the code, so a rig must stay in place and outlive the DesktopNative it
// made.
struct NativeRig {
  engine::ManualClock clock;
  engine::EventLoop loop{clock};
  RecordingTrace trace;
  std::vector<int> ended;
  DesktopNative native(DesktopNative::Options options) {
    return DesktopNative(loop, trace, std::move(options), [this](int code) { ended.push_back(code); });
  }
};

TEST(DesktopNativeTest, AlertsAreAnsweredFromTheQueueLaterOnTheMainThread) {
  NativeRig rig;
  DesktopNative::Options options;
  // Alerts take these in order: the first handler gets 2 as an int, the Android one gets 1 as text
  // inside JSON.
  options.answers = {2, 1};
  DesktopNative native = rig.native(options);
  std::vector<int> pressed;
  native.showAlert("更新提示", "m", {"重試", "退出"}, [&](int i) { pressed.push_back(i); });
  EXPECT_TRUE(pressed.empty()) << "the answer comes later, like a native dialog's";
  // Advancing by 0 runs what is already due without moving the clock.
  rig.loop.advanceBy(0);
  EXPECT_EQ(pressed, std::vector<int>{2});
  std::string androidResult;
  native.showAndroidAlert("t", "m", {"a", "b"}, [&](const std::string& r) { androidResult = r; });
  rig.loop.advanceBy(0);
  EXPECT_EQ(androidResult, "{\"buttonIndex\":\"1\"}");
  ASSERT_EQ(rig.trace.of("alert").size(), 2u);
  EXPECT_EQ(rig.trace.of("alert")[0]->field("title"), Value("更新提示"));
  EXPECT_EQ(rig.trace.of("alert")[0]->field("answer"), Value(2));

  // With the queue used up and no terminal, nobody can answer: the process ends with code 3.
  native.showAlert("t", "m", {"確定"}, [&](int i) { pressed.push_back(i); });
  rig.loop.advanceBy(0);
  EXPECT_EQ(rig.ended, std::vector<int>{DesktopNative::kUnansweredAlertExit});
  // Still 1 from the first alert: the unanswered one does not call its handler, yet it is traced,
  // with a nil answer.
  EXPECT_EQ(pressed.size(), 1u);
  EXPECT_TRUE(rig.trace.of("alert")[2]->field("answer").isNil());
}

TEST(DesktopNativeTest, OpenUrlPassesTheUrlAsOneArgumentWithoutAShell) {
  TempDir dir;
  const std::string opener = dir.file("xdg-open");
  // This script takes the opener's place and writes its argument count and first argument to a
  // file beside itself, which it finds through $0.
  writeText(opener, "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$1\" > \"$(dirname \"$0\")/args\"\n");
  ASSERT_EQ(::chmod(opener.c_str(), 0755), 0);
  const char* oldPath = std::getenv("PATH");
  // Copied now because the setenv below may invalidate the pointer getenv returned.
  std::string saved = oldPath ? oldPath : "";
  ::setenv("PATH", (dir.path() + ":/usr/bin:/bin").c_str(), 1);

  NativeRig rig;
  DesktopNative native = rig.native({});
  // A shell would cut this at the semicolon and the ampersand and run the part in $(...).
  const std::string url = "https://apps.example/brenq7?a=1;touch /tmp/pwned&b=$(id)";
  EXPECT_TRUE(native.openUrl(url));
  ::setenv("PATH", saved.c_str(), 1);

  // A count of 1 shows that the space did not split the URL. Reading at once also relies on
  // openUrl returning after the script has finished.
  EXPECT_EQ(readText(dir.file("args")), "1\n" + url + "\n");
  ASSERT_EQ(rig.trace.of("openurl").size(), 1u);
  EXPECT_EQ(rig.trace.of("openurl")[0]->field("url"), Value(url));
}

}  // namespace
}  // namespace launcher::platform
