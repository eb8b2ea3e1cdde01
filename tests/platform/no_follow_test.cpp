// Writes below the writable folder never follow a symbolic link planted there: every component
// below the folder is opened without following links, so the write fails and nothing appears
// where the link points.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>

#include "launcher/platform/desktop/desktop_files.h"
#include "launcher/platform/desktop/no_follow.h"
#include "support/temp_dir.h"

namespace launcher::platform {
namespace {

namespace fs = std::filesystem;
using testing_support::readText;
using testing_support::TempDir;
using testing_support::writeText;

size_t entriesBelow(const std::string& folder) {
  size_t n = 0;
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) ++n;
  return n;
}

TEST(NoFollowTest, NoWriteBelowTheWritableFolderGoesThroughALinkedFolder) {
  struct Case {
    std::string name;
    std::function<bool(DesktopFiles&, const std::string& dl)> write;
    std::string written;  // relative to the download folder, through the link
  };
  const Case cases[] = {
      {"atomic replace", [](DesktopFiles& f, const std::string& dl) { return f.replaceFileAtomically(dl + "ui/a.png", "x"); },
       "ui/a.png"},
      {"streamed store",
       [](DesktopFiles& f, const std::string& dl) {
         auto pending = f.openAppend(dl + "ui/deeper/.a.png.part1", 0);
         return pending && pending->write("x") && pending->commitAs(dl + "ui/deeper/a.png");
       },
       "ui/deeper/a.png"},
      {"plain write", [](DesktopFiles& f, const std::string& dl) { return f.writeFile(dl + "ui/a.txt", "x", "wb"); },
       "ui/a.txt"},
      {"append", [](DesktopFiles& f, const std::string& dl) { return f.writeFile(dl + "ui/a.txt", "x", "ab"); },
       "ui/a.txt"},
      {"new folder", [](DesktopFiles& f, const std::string& dl) { return f.createDirectory(dl + "ui/new/"); }, "ui/new"},
      {"remove", [](DesktopFiles& f, const std::string& dl) { return f.removeFile(dl + "ui/deeper/kept.png"); },
       "ui/deeper/kept.png"},
      {"a link deeper down",
       [](DesktopFiles& f, const std::string& dl) { return f.replaceFileAtomically(dl + "sub/ui/a.png", "x"); },
       "sub/ui/a.png"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir writable, outside;
    const std::string dl = writable.path() + "1.0.5cached_res/";
    fs::create_directories(dl + "sub");
    writeText(outside.file("deeper/kept.png"), "not ours");
    ASSERT_EQ(::symlink(outside.path().c_str(), (dl + "ui").c_str()), 0);
    ASSERT_EQ(::symlink(outside.path().c_str(), (dl + "sub/ui").c_str()), 0);
    DesktopFiles files(writable.path(), writable.path());
    const size_t before = entriesBelow(outside.path());
    EXPECT_FALSE(c.write(files, dl));
    EXPECT_EQ(entriesBelow(outside.path()), before) << "nothing appeared behind the link";
    EXPECT_EQ(readText(outside.file("deeper/kept.png")), "not ours");
    if (c.written != "ui/deeper/kept.png") {
      EXPECT_FALSE(fs::exists(outside.path() + c.written.substr(c.written.find("ui/") + 3)));
    }
  }
}

// A kept partial is sized before it is resumed: one behind a link would be resumed from bytes
// the launcher could never append to, so below the writable folder a link has no size.
TEST(NoFollowTest, BelowTheWritableFolderALinkHasNoFileSize) {
  TempDir writable, outside;
  const std::string dl = writable.path() + "1.0.5cached_res/";
  fs::create_directories(dl + "big");
  writeText(dl + "big/.a.bin.resume", "12345");
  writeText(outside.file("secret.bin"), "1234567");
  writeText(outside.file("moved/.a.bin.resume"), "123");
  ASSERT_EQ(::symlink(outside.file("secret.bin").c_str(), (dl + "big/.b.bin.resume").c_str()), 0);
  ASSERT_EQ(::symlink(outside.file("moved").c_str(), (dl + "linked").c_str()), 0);
  DesktopFiles files(writable.path(), writable.path());
  const struct {
    std::string path;
    std::optional<uint64_t> size;
  } cases[] = {
      {dl + "big/.a.bin.resume", 5},
      {dl + "big/.b.bin.resume", std::nullopt},     // the name is a link
      {dl + "linked/.a.bin.resume", std::nullopt},  // a folder on the way is one
      {dl + "big", std::nullopt},                   // a folder
      {dl + "big/missing", std::nullopt},
      {outside.file("secret.bin"), 7},  // outside the writable folder a path is taken as it stands
  };
  for (const auto& c : cases) EXPECT_EQ(files.fileSize(c.path), c.size) << c.path;
}

TEST(NoFollowTest, RealFoldersStillWorkAndPathsOutsideTheWritableFolderAreOpenedAsTheyStand) {
  TempDir writable, other;
  const std::string dl = writable.path() + "1.0.5cached_res/";
  DesktopFiles files(writable.path(), writable.path());
  ASSERT_TRUE(files.createDirectory(dl));
  ASSERT_TRUE(files.createDirectory(dl + "ui/"));
  ASSERT_TRUE(files.replaceFileAtomically(dl + "ui/a.png", "a"));
  ASSERT_TRUE(files.writeFile(dl + "ui/b.txt", "b", "wb"));
  ASSERT_TRUE(files.writeFile(dl + "ui/b.txt", "c", "ab"));
  EXPECT_EQ(readText(dl + "ui/a.png"), "a");
  EXPECT_EQ(readText(dl + "ui/b.txt"), "bc");
  EXPECT_TRUE(files.removeFile(dl + "ui/a.png"));
  EXPECT_FALSE(fs::exists(dl + "ui/a.png"));

  // Outside the writable folder (a tool's output, a test's scratch) a link is a link as before.
  fs::create_directories(other.file("real"));
  ASSERT_EQ(::symlink(other.file("real").c_str(), other.file("linked").c_str()), 0);
  EXPECT_TRUE(files.replaceFileAtomically(other.file("linked/x.txt"), "x"));
  EXPECT_EQ(readText(other.file("real/x.txt")), "x");
}

// The store keeps its folders open between files. What happens to the path after a folder was
// kept is seen at the next store: a link put where a kept folder was is refused, even when it
// points at that very folder moved away; a folder removed and made again is the new one.
TEST(NoFollowTest, AKeptFolderIsRefusedOnceALinkTakesItsPlace) {
  enum class Then { Refused, InNewFolder };
  struct Case {
    std::string name;
    // Changes the tree under `dl`; `outside` is a folder beyond the writable one.
    std::function<void(const std::string& dl, const std::string& outside)> change;
    Then then;
  };
  const Case cases[] = {
      {"the folder moved out, a link to it in its place",
       [](const std::string& dl, const std::string& outside) {
         fs::rename(dl + "ui/deeper", outside + "deeper");
         fs::create_directory_symlink(outside + "deeper", dl + "ui/deeper");
       },
       Then::Refused},
      {"a folder on the way moved out, a link to it in its place",
       [](const std::string& dl, const std::string& outside) {
         fs::rename(dl + "ui", outside + "ui");
         fs::create_directory_symlink(outside + "ui", dl + "ui");
       },
       Then::Refused},
      {"the folder removed and made again",
       [](const std::string& dl, const std::string&) {
         fs::remove_all(dl + "ui/deeper");
         fs::create_directories(dl + "ui/deeper");
       },
       Then::InNewFolder},
      {"the folder on the way removed and made again",
       [](const std::string& dl, const std::string&) {
         fs::remove_all(dl + "ui");
         fs::create_directories(dl + "ui/deeper");
       },
       Then::InNewFolder},
  };
  const auto store = [](DesktopFiles& files, const std::string& path) {
    auto file = files.openAppend(path, 0);
    return file && file->write("x") && file->commitAs(path) && files.flushStored();
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir writable, outside;
    const std::string dl = writable.path() + "1.0.5cached_res/";
    fs::create_directories(dl + "ui/deeper");
    DesktopFiles files(writable.path(), writable.path());
    ASSERT_TRUE(store(files, dl + "ui/deeper/a.png"));
    ASSERT_TRUE(files.writeFile(dl + "ui/deeper/a.txt", "x", "wb"));
    c.change(dl, outside.path());
    const size_t before = entriesBelow(outside.path());
    const bool stored = store(files, dl + "ui/deeper/b.png");
    const bool written = files.writeFile(dl + "ui/deeper/b.txt", "x", "wb");
    const bool removed = files.removeFile(dl + "ui/deeper/a.png");
    if (c.then == Then::Refused) {
      EXPECT_FALSE(stored);
      EXPECT_FALSE(written);
      EXPECT_FALSE(removed);
      EXPECT_EQ(entriesBelow(outside.path()), before) << "nothing appeared or went behind the link";
    } else {
      EXPECT_TRUE(stored);
      EXPECT_TRUE(written);
      EXPECT_EQ(readText(dl + "ui/deeper/b.png"), "x");
      EXPECT_EQ(readText(dl + "ui/deeper/b.txt"), "x");
    }
  }
}

// The writable folder itself is trusted as a path: moved away and made again, the stores go to
// the new one, not into the old one wherever it went.
TEST(NoFollowTest, KeptFoldersFollowTheWritableFolderMadeAgain) {
  TempDir parent, elsewhere;
  const std::string root = parent.path() + "w/";
  fs::create_directories(root + "ui");
  FolderCache cache(root, 2);
  for (const std::string rel : {"ui/a.png", "b.png", "ui/c.png"}) {
    OpenedParent p = cache.openParent(root + rel);
    ASSERT_GE(p.fd, 0) << rel;
    ::close(p.fd);
  }
  fs::rename(root, elsewhere.path() + "old");
  fs::create_directories(root + "ui");
  OpenedParent p = cache.openParent(root + "ui/d.png");
  ASSERT_GE(p.fd, 0);
  ASSERT_EQ(::mkdirat(p.fd, "made-here", 0755), 0);
  ::close(p.fd);
  EXPECT_TRUE(fs::is_directory(root + "ui/made-here"));
  EXPECT_FALSE(fs::exists(elsewhere.path() + "old/ui/made-here"));
  // Past its capacity the cache starts over and still opens, and still refuses a link.
  fs::create_directories(root + "x/y/z");
  fs::create_directory_symlink(elsewhere.path(), root + "x/link");
  OpenedParent deep = cache.openParent(root + "x/y/z/e.png");
  EXPECT_GE(deep.fd, 0);
  if (deep.fd >= 0) ::close(deep.fd);
  OpenedParent linked = cache.openParent(root + "x/link/e.png");
  EXPECT_LT(linked.fd, 0);
  if (linked.fd >= 0) ::close(linked.fd);
}

TEST(NoFollowTest, TheParentOpenRefusesDotDotAndEmptyNames) {
  TempDir root;
  fs::create_directories(root.file("a"));
  for (const std::string rel : {"a/../x", "../x", "a/", "a/..", ""}) {
    SCOPED_TRACE(rel);
    OpenedParent p = openParentNoFollow(root.path(), root.path() + rel);
    EXPECT_LT(p.fd, 0);
    if (p.fd >= 0) ::close(p.fd);
  }
  OpenedParent ok = openParentNoFollow(root.path(), root.path() + "a//b.txt");
  EXPECT_GE(ok.fd, 0);
  EXPECT_EQ(ok.name, "b.txt");
  if (ok.fd >= 0) ::close(ok.fd);
  // The kept folders answer the same.
  FolderCache cache(root.path());
  for (const std::string rel : {"a/../x", "../x", "a/", "a/..", ""}) {
    SCOPED_TRACE("kept: " + rel);
    OpenedParent p = cache.openParent(root.path() + rel);
    EXPECT_LT(p.fd, 0);
    if (p.fd >= 0) ::close(p.fd);
  }
  for (int i = 0; i < 2; ++i) {
    OpenedParent kept = cache.openParent(root.path() + "a//./b.txt");
    EXPECT_GE(kept.fd, 0) << i;
    EXPECT_EQ(kept.name, "b.txt") << i;
    if (kept.fd >= 0) ::close(kept.fd);
  }
}

}  // namespace
}  // namespace launcher::platform
