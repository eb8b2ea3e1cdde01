// A folder listing that readdir ends with an error (EOVERFLOW on a 32-bit build without large
// file support, EIO on a failing disk) is a failed listing, never a shorter or empty folder.

#include <dirent.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>

#include "launcher/platform/desktop/desktop_files.h"
#include "support/temp_dir.h"

namespace {
// Entries readdir hands out before it fails with EOVERFLOW; -1 for no fault. Main thread only.
int gEntriesBeforeError = -1;
}  // namespace

// Stands in for the C library's readdir in this test program (the header names readdir64 under
// _FILE_OFFSET_BITS=64, and so does this definition), passing to it until a fault is asked for.
extern "C" struct dirent* readdir(DIR* d) {
  using Readdir = struct dirent* (*)(DIR*);
  static const auto real = reinterpret_cast<Readdir>(::dlsym(RTLD_NEXT, "readdir64"));
  if (gEntriesBeforeError == 0) {
    errno = EOVERFLOW;
    return nullptr;
  }
  if (gEntriesBeforeError > 0) --gEntriesBeforeError;
  return real(d);
}

namespace launcher::platform {
namespace {

TEST(ListingErrorTest, AReaddirErrorFailsTheListingAndAMissingFolderDoesNot) {
  testing_support::TempDir app, writable;
  DesktopFiles files{app.path(), writable.path()};
  for (const char* name : {"a.lua", "b.png", "c.txt"}) testing_support::writeText(writable.file(name), "x");
  struct Case {
    const char* name;
    std::string path;
    int entriesBeforeError;
    bool failed;
    size_t atMost;  // entries the listing may hold
  } cases[] = {
      {"whole folder", writable.path(), -1, false, 3},
      {"error at the first entry", writable.path(), 0, true, 0},
      {"error after three entries (\".\" and \"..\" among them)", writable.path(), 3, true, 2},
      {"no such folder", writable.file("nothing/"), 0, false, 0},
      {"a file, not a folder", writable.file("a.lua"), 0, false, 0},
  };
  for (const auto& c : cases) {
    gEntriesBeforeError = c.entriesBeforeError;
    const Files::Listing listing = files.listDirectory(c.path);
    gEntriesBeforeError = -1;
    EXPECT_EQ(listing.failed, c.failed) << c.name;
    EXPECT_LE(listing.size(), c.atMost) << c.name;
    if (!c.failed && c.atMost == 3) {
      EXPECT_EQ(listing.size(), 3u) << c.name;
    }
  }
}

}  // namespace
}  // namespace launcher::platform
