// The in-memory Files must answer as the desktop one does, or tests on it prove nothing: the same
// cases run on both.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>

#include "launcher/platform/desktop/desktop_files.h"
#include "launcher/platform/fake/memory_files.h"
#include "support/temp_dir.h"

namespace launcher::platform {
namespace {

using testing_support::TempDir;

// One implementation with its two folders: the app root (search entries anchor there) and the
// writable folder, both ending with "/".
struct DesktopSetup {
  // The folders are declared before the files object because its initializer takes their paths.
  TempDir app, writable;
  DesktopFiles files{app.path(), writable.path()};
  std::string appRoot() const { return app.path(); }
  std::string root() const { return writable.path(); }
  void put(const std::string& path, const std::string& content) { testing_support::writeText(path, content); }
  // The link's target is not there, so the entry is neither a file nor a folder when followed, yet
  // a listing still shows it.
  void putOther(const std::string& path) { ASSERT_EQ(::symlink("/nowhere", path.c_str()), 0); }
  // A link to a real folder outside the writable one, where a followed write would land.
  void putLinkToFolder(const std::string& path) {
    // The inner "b" makes a followed path resolve. With the link at "a", a write to a/b/c.bin
    // would land in elsewhere/b/c.bin, where filesElsewhere() counts it; without "b" it would fail
    // anyway and prove nothing.
    std::filesystem::create_directories(app.path() + "elsewhere/b");
    ASSERT_EQ(::symlink((app.path() + "elsewhere").c_str(), path.c_str()), 0);
  }
  size_t filesElsewhere() const {
    size_t n = 0;
    std::error_code ec;
    // With the error code overload a missing "elsewhere" gives an empty walk and a count of 0
    // instead of an exception. That happens when the test placed no link to a folder.
    for (auto& e : std::filesystem::recursive_directory_iterator(app.path() + "elsewhere", ec)) n += e.is_regular_file();
    return n;
  }
};

struct MemorySetup {
  MemoryFiles files{"/app/", "/writable/"};
  std::string appRoot() const { return "/app/"; }
  std::string root() const { return "/writable/"; }
  void put(const std::string& path, const std::string& content) { files.put(path, content); }
  void putOther(const std::string& path) { files.putOther(path); }
  // What a link is to the in-memory tree: an entry that is no folder.
  void putLinkToFolder(const std::string& path) { files.putOther(path); }
  size_t filesElsewhere() const { return 0; }
};

// Runs one set of cases on any setup type that offers files, root(), appRoot() and the put
// helpers. The cases place entries through the setup, behind the back of the interface under test,
// and then act through the interface. A new implementation needs such a setup struct and an entry
// in Implementations.
template <class Impl>
class FilesContractTest : public ::testing::Test {
 protected:
  Impl setup;
  // The reference is to the base type, so the cases can use only what both implementations share.
  // It must follow setup, which it is bound to.
  Files& files = setup.files;
  std::string at(const std::string& relative) const { return setup.root() + relative; }
  // Listing order is not part of the contract, so the entries are sorted. Name and kind are joined
  // into one string, such as "sub:dir", to be compared in one step.
  std::vector<std::string> sortedListing(const std::string& folder) const {
    std::vector<std::string> out;
    for (const auto& e : files.listDirectory(folder))
      out.push_back(e.name + (e.kind == Files::EntryKind::File ? ":file" : e.kind == Files::EntryKind::Directory ? ":dir" : ":other"));
    std::sort(out.begin(), out.end());
    return out;
  }
};

struct SetupName {
  // GoogleTest passes the index of the type, which is not needed because the type itself picks the
  // name.
  template <class T>
  static std::string GetName(int) {
    return std::is_same_v<T, DesktopSetup> ? "Desktop" : "Memory";
  }
};
using Implementations = ::testing::Types<DesktopSetup, MemorySetup>;
TYPED_TEST_SUITE(FilesContractTest, Implementations, SetupName);

// What a delta's base is read through: the bytes whole, nothing for what is no readable file.
TYPED_TEST(FilesContractTest, AMappedFileGivesItsBytesAndNothingForWhatIsNoFile) {
  auto& f = this->files;
  // The explicit length 4 keeps the leading zero byte, which a plain C string would end at. The
  // content is 100004 bytes, so a reader that stops at a zero or after one small buffer is caught.
  const std::string content = std::string(100000, 'b') + std::string("\0end", 4);
  ASSERT_TRUE(f.replaceFileAtomically(this->at("base"), content));
  ASSERT_TRUE(f.replaceFileAtomically(this->at("empty"), ""));
  ASSERT_TRUE(f.createDirectory(this->at("d")));
  this->setup.putOther(this->at("other"));
  for (const char* name : {"missing", "d", "other"}) EXPECT_EQ(f.mapFile(this->at(name)), nullptr) << name;
  const auto empty = f.mapFile(this->at("empty"));
  // An empty file must give an object without bytes. Null is kept for what cannot be read, so a
  // caller can tell the two apart.
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->bytes(), "");
  auto base = f.mapFile(this->at("base"));
  ASSERT_NE(base, nullptr);
  EXPECT_EQ(base->bytes(), content);
  // This part runs for the desktop only: after a rename the old file lives on for as long as
  // something maps it.
  if constexpr (std::is_same_v<TypeParam, DesktopSetup>) {
    // A file replaced by rename leaves the mapping with the bytes it had.
    ASSERT_TRUE(f.replaceFileAtomically(this->at("base"), "new"));
    EXPECT_EQ(base->bytes(), content);
  }
}

// What a resumed download reads its kept bytes through: the file from any offset, and its size.
TYPED_TEST(FilesContractTest, AReaderGivesTheFileFromAnyOffsetAndItsSize) {
  auto& f = this->files;
  const std::string content = std::string(100000, 'k') + std::string("\0tail", 5);
  ASSERT_TRUE(f.replaceFileAtomically(this->at("kept"), content));
  ASSERT_TRUE(f.createDirectory(this->at("d")));
  EXPECT_EQ(f.fileSize(this->at("kept")), content.size());
  EXPECT_EQ(f.fileSize(this->at("missing")), std::nullopt);
  EXPECT_EQ(f.fileSize(this->at("d")), std::nullopt) << "a folder has no file size";
  EXPECT_EQ(f.openReader(this->at("missing")), nullptr);
  auto reader = f.openReader(this->at("kept"));
  ASSERT_NE(reader, nullptr);
  // The offsets are the start, the last 'k' and the end. From 99999 the reader owes 6 bytes,
  // "k\0tail"; from 100005 it owes nothing and must still report success.
  for (uint64_t from : {uint64_t{0}, uint64_t{99999}, uint64_t{content.size()}}) {
    SCOPED_TRACE(from);
    std::string read;
    EXPECT_TRUE(reader->forEachPiece(
        [&](std::string_view piece) {
          // The file may arrive in several pieces, so they are joined. Returning true asks for the
          // next one.
          read.append(piece);
          return true;
        },
        from));
    EXPECT_EQ(read, content.substr(from));
  }
}

TYPED_TEST(FilesContractTest, WritesNeedTheirFolderAndKeepEveryByte) {
  auto& f = this->files;
  const std::string binary("a\0b\r\n", 5);
  // Neither way of writing creates a missing parent, and the check after them makes sure that no
  // folder was left behind by the attempt.
  EXPECT_FALSE(f.writeFile(this->at("missing/x"), "data", "wb"));
  EXPECT_FALSE(f.replaceFileAtomically(this->at("missing/x"), "data"));
  EXPECT_FALSE(f.isDirectoryExist(this->at("missing")));

  ASSERT_TRUE(f.writeFile(this->at("f"), binary, "wb"));
  // "ab" adds to the 5 bytes already there, while the "wb" below starts the file over. The zero
  // byte and the "\r\n" must come back unchanged, so no text conversion may take place.
  ASSERT_TRUE(f.writeFile(this->at("f"), "z", "ab"));
  EXPECT_EQ(f.readFile(this->at("f")), binary + "z");
  ASSERT_TRUE(f.writeFile(this->at("f"), "new", "wb"));
  EXPECT_EQ(f.readFile(this->at("f")), "new");
  ASSERT_TRUE(f.replaceFileAtomically(this->at("f"), "atomic"));
  EXPECT_EQ(f.readFile(this->at("f")), "atomic");

  ASSERT_TRUE(f.createDirectory(this->at("d")));
  EXPECT_FALSE(f.writeFile(this->at("d"), "x", "wb")) << "a folder is not a file";
  EXPECT_FALSE(f.replaceFileAtomically(this->at("d"), "x"));
  EXPECT_EQ(f.readFile(this->at("d")), std::nullopt);
  EXPECT_EQ(f.readFile(this->at("absent")), std::nullopt);
}

TYPED_TEST(FilesContractTest, ALinkIsASecondNameThatAReplaceOfTheFirstLeavesAlone) {
  Files& f = this->files;
  ASSERT_TRUE(f.createDirectory(this->at("kept")));
  this->setup.put(this->at("a.bin"), "old");
  // Both names now lead to the same content. A replace puts a new file under the name a.bin
  // instead of rewriting the shared one, so kept/a.bin still reads "old".
  ASSERT_EQ(f.linkFile(this->at("a.bin"), this->at("kept/a.bin")), Files::LinkResult::Linked);
  EXPECT_EQ(f.readFile(this->at("kept/a.bin")), "old");
  ASSERT_TRUE(f.replaceFileAtomically(this->at("a.bin"), "new"));
  EXPECT_EQ(f.readFile(this->at("kept/a.bin")), "old");
  EXPECT_EQ(f.readFile(this->at("a.bin")), "new");
  // Nothing changes on a failure: a taken name, a missing file or folder, a folder, a link.
  const struct {
    const char* from;
    const char* to;
  } refused[] = {{"a.bin", "kept/a.bin"}, {"none.bin", "kept/none.bin"}, {"a.bin", "missing/a.bin"},
                 {"kept", "kept2"}, {"other", "kept/other"}};
  // The last row needs this entry, so it must exist before the loop. Otherwise that row would fail
  // merely for a missing source.
  this->setup.putOther(this->at("other"));
  for (const auto& r : refused) {
    EXPECT_EQ(f.linkFile(this->at(r.from), this->at(r.to)), Files::LinkResult::Failed) << r.from << " -> " << r.to;
  }
  // The first row aimed at this taken name, so its old content shows that a refused link does not
  // overwrite.
  EXPECT_EQ(f.readFile(this->at("kept/a.bin")), "old");
  EXPECT_FALSE(f.isFileExist(this->at("kept/other")));
}

TYPED_TEST(FilesContractTest, FoldersAreMadeOneAtATimeAndRemovedOnlyWhenEmpty) {
  auto& f = this->files;
  EXPECT_FALSE(f.createDirectory(this->at("a/b"))) << "no parents";
  // A trailing slash is accepted here and in the removals below, and it names the same folder as
  // without it.
  ASSERT_TRUE(f.createDirectory(this->at("a/")));
  EXPECT_FALSE(f.createDirectory(this->at("a"))) << "it exists";
  ASSERT_TRUE(f.createDirectory(this->at("a/b")));
  ASSERT_TRUE(f.writeFile(this->at("a/b/c.txt"), "c", "wb"));
  EXPECT_TRUE(f.canEnterDirectory(this->at("a/b")));
  EXPECT_FALSE(f.canEnterDirectory(this->at("a/b/c.txt")));
  EXPECT_FALSE(f.canEnterDirectory(this->at("nothing")));

  // The order matters from here on: the folder goes only after its file is gone, and a second
  // removal of either one reports failure instead of passing as done.
  EXPECT_FALSE(f.removeDirectory(this->at("a/b/"))) << "not empty";
  EXPECT_FALSE(f.removeFile(this->at("a/b"))) << "a folder is not a file";
  EXPECT_TRUE(f.removeFile(this->at("a/b/c.txt")));
  EXPECT_FALSE(f.removeFile(this->at("a/b/c.txt")));
  EXPECT_TRUE(f.removeDirectory(this->at("a/b/")));
  EXPECT_FALSE(f.isDirectoryExist(this->at("a/b")));
  EXPECT_TRUE(f.isDirectoryExist(this->at("a")));
  EXPECT_FALSE(f.removeDirectory(this->at("a/b")));
}

TYPED_TEST(FilesContractTest, ListingsNameEachEntryWithItsKind) {
  auto& f = this->files;
  this->setup.put(this->at("l/one.txt"), "1");
  this->setup.put(this->at("l/sub/deeper.txt"), "2");
  // "l-sibling" begins with the same letter as "l". An implementation that matches paths by bare
  // prefix, without the slash, would list it by mistake.
  this->setup.put(this->at("l-sibling/x"), "3");
  this->setup.putOther(this->at("l/link"));
  // Only direct children count: deeper.txt shows up solely through its folder "sub", which is
  // listed once.
  EXPECT_EQ(this->sortedListing(this->at("l")), (std::vector<std::string>{"link:other", "one.txt:file", "sub:dir"}));
  EXPECT_EQ(this->sortedListing(this->at("l/")), this->sortedListing(this->at("l")));
  EXPECT_TRUE(f.listDirectory(this->at("nothing")).empty());
  // Listing a file gives an empty result, the same as listing a missing folder.
  EXPECT_TRUE(f.listDirectory(this->at("l/one.txt")).empty());
  EXPECT_FALSE(f.isFileExist(this->at("l/link")));
}

TYPED_TEST(FilesContractTest, RelativeNamesUseTheSearchListInOrder) {
  auto& f = this->files;
  const std::string app = this->setup.appRoot();
  this->setup.put(app + "res/both.txt", "packaged");
  this->setup.put(app + "res/only.txt", "only packaged");
  this->setup.put(app + "res/folder/x", "");
  this->setup.put(this->at("dl/both.txt"), "downloaded");
  // The first entry is absolute and used as it is; the relative "res/" is anchored at the app
  // root. Both folders hold both.txt, so the entry added first decides, and only.txt is found by
  // going on to the second.
  f.addSearchPath(this->at("dl/"));
  f.addSearchPath("res/");
  EXPECT_EQ(f.searchPaths(), (std::vector<std::string>{this->at("dl/"), "res/"}));

  EXPECT_EQ(f.fullPathForFilename("both.txt"), this->at("dl/both.txt"));
  EXPECT_EQ(f.readFile("both.txt"), "downloaded");
  EXPECT_EQ(f.fullPathForFilename("only.txt"), app + "res/only.txt");
  EXPECT_EQ(f.readFile("only.txt"), "only packaged");
  // An empty result means not found. An absolute path skips the search and comes back as it was
  // given.
  EXPECT_EQ(f.fullPathForFilename("absent.txt"), "");
  EXPECT_EQ(f.fullPathForFilename(""), "");
  EXPECT_EQ(f.fullPathForFilename("/abs/olute"), "/abs/olute");
  EXPECT_TRUE(f.isFileExist("only.txt"));
  EXPECT_FALSE(f.isDirectoryExist("only.txt"));
  // The existence checks go through the search list as well and keep files and folders apart:
  // "folder" is found below res/ as a folder only.
  EXPECT_TRUE(f.isDirectoryExist("folder"));
  EXPECT_FALSE(f.isFileExist("folder"));
  EXPECT_FALSE(f.isFileExist("absent.txt"));
}

// The one way downloaded bytes reach the writable folder: appended in place as they arrive,
// then renamed into their name, in the same folder.
TYPED_TEST(FilesContractTest, AnAppendFileGrowsInPlaceKeepsWhatItIsToldAndIsRenamedIntoItsName) {
  auto& f = this->files;
  ASSERT_TRUE(f.createDirectory(this->at("d")));
  // The second argument is how many leading bytes of the file to keep. With 0 a missing file is
  // created, provided its folder exists.
  auto a = f.openAppend(this->at("d/.x.part"), 0);
  ASSERT_NE(a, nullptr);
  EXPECT_TRUE(a->write("hello "));
  EXPECT_TRUE(a->write(std::string("w\0rld", 5)));
  // 6 bytes of "hello " and 5 of "w\0rld", the zero byte included, make 11.
  EXPECT_EQ(a->size(), 11u);
  EXPECT_EQ(f.readFile(this->at("d/.x.part")), std::string("hello w\0rld", 11)) << "on the disk as it arrives";
  // A refused commit leaves the file open under its old name, so the commit on the next line can
  // still succeed.
  EXPECT_FALSE(a->commitAs(this->at("x"))) << "another folder";
  EXPECT_TRUE(a->commitAs(this->at("d/x")));
  EXPECT_FALSE(a->write("more")) << "nothing after the commit";
  EXPECT_EQ(f.readFile(this->at("d/x")), std::string("hello w\0rld", 11));
  EXPECT_FALSE(f.isFileExist(this->at("d/.x.part")));
  EXPECT_TRUE(f.flushStored());

  ASSERT_TRUE(f.replaceFileAtomically(this->at("d/p"), "0123456789"));
  // Keeping 4 of the 10 bytes cuts the file to "0123", size() starts at 4 instead of 0, and "ab"
  // lands right behind.
  auto kept = f.openAppend(this->at("d/p"), 4);
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(kept->size(), 4u);
  EXPECT_TRUE(kept->write("ab"));
  EXPECT_EQ(f.readFile(this->at("d/p")), "0123ab") << "the bytes after the kept ones are cut off";
  // The handle is let go before the same file is opened again, so two appenders never hold it at
  // once.
  kept.reset();
  auto emptied = f.openAppend(this->at("d/p"), 0);
  ASSERT_NE(emptied, nullptr);
  EXPECT_EQ(f.readFile(this->at("d/p")), "");
  emptied.reset();
  ASSERT_TRUE(f.replaceFileAtomically(this->at("d/p"), "0123"));
  // The file has 4 bytes and 5 are asked for. The call must fail before it changes anything, which
  // the next read confirms.
  EXPECT_EQ(f.openAppend(this->at("d/p"), 5), nullptr) << "fewer bytes than are to be kept";
  EXPECT_EQ(f.readFile(this->at("d/p")), "0123");
  EXPECT_EQ(f.openAppend(this->at("d/missing"), 1), nullptr);
  EXPECT_FALSE(f.isFileExist(this->at("d/missing"))) << "nothing created for kept bytes that are not there";
  EXPECT_EQ(f.openAppend(this->at("nofolder/x"), 0), nullptr);
  EXPECT_EQ(f.openAppend(this->at("d"), 0), nullptr) << "a folder";
  EXPECT_EQ(f.openAppend(this->at("d/"), 0), nullptr);
}

// A folder below the writable one replaced by a link (a restore, another app on a shared card)
// refuses the append at every level; nothing is written where the link points.
TYPED_TEST(FilesContractTest, AnAppendIsRefusedWhereALinkStandsOnItsWay) {
  // The link takes the place of the outer folder, then the inner folder, then the file itself.
  for (const std::string level : {"a", "a/b", "a/b/c.bin"}) {
    SCOPED_TRACE(level);
    // A fresh setup for each level hides the fixture's own, so the link from one round cannot
    // block the next.
    TypeParam setup;
    Files& f = setup.files;
    const std::string root = setup.root();
    // The real folders above the link are made first. At level "a" there are none, because the
    // link itself stands there.
    if (level != "a") {
      ASSERT_TRUE(f.createDirectory(root + "a"));
    }
    if (level == "a/b/c.bin") {
      ASSERT_TRUE(f.createDirectory(root + "a/b"));
      // At the last level the obstacle is in the file's own place, so a link to a folder would not
      // fit. No other name is tried here, since the folder itself is real.
      setup.putOther(root + level);
    } else {
      setup.putLinkToFolder(root + level);
      EXPECT_EQ(f.openAppend(root + "a/b/.c.bin.resume", 0), nullptr) << "nor anything else in that folder";
    }
    EXPECT_EQ(f.openAppend(root + "a/b/c.bin", 0), nullptr);
    // The null results alone would not show that a file was created through the link before the
    // refusal, so the target is counted too.
    EXPECT_EQ(setup.filesElsewhere(), 0u);
  }
}

}  // namespace
}  // namespace launcher::platform
