// Files past 2 GiB through the desktop files: a body read from past 2 GiB, a store of 2.5 GiB,
// a kept part past 2 GiB resumed by appending. A 4-byte off_t (32-bit targets without large file
// support) fails each one. The source is sparse; the store writes its 2.5 GiB for real.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <limits>
#include <string>

#include "launcher/platform/desktop/desktop_files.h"
#include "support/temp_dir.h"

namespace launcher::platform {
namespace {

constexpr uint64_t kBig = 5ull << 29;  // 2.5 GiB
constexpr uint64_t kMarkAt = 9ull << 28;  // 2.25 GiB, past what a 32-bit offset holds

// The bytes at `at` of `path` as the file's reader gives them from there.
std::string readAt(const Files& files, const std::string& path, uint64_t at, size_t n) {
  auto reader = files.openReader(path);
  std::string out;
  if (!reader) return "no reader";
  reader->forEachPiece(
      [&](std::string_view piece) {
        out.append(piece.substr(0, n - out.size()));
        return out.size() < n;
      },
      at);
  return out;
}

TEST(LargeFileTest, AFileOfTwoAndAHalfGibibytesIsReadStoredAndResumedWhole) {
  testing_support::TempDir app, writable;
  DesktopFiles files{app.path(), writable.path()};
  const std::string source = writable.file("source.bin");
  {
    const int fd = ::open(source.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kBig)), 0);
    ASSERT_EQ(::pwrite(fd, "mark", 4, static_cast<off_t>(kMarkAt)), 4);
    ASSERT_EQ(::pwrite(fd, "tail", 4, static_cast<off_t>(kBig - 4)), 4);
    ::close(fd);
  }
  EXPECT_EQ(files.fileSize(source), kBig);
  EXPECT_EQ(readAt(files, source, kMarkAt, 4), "mark") << "a read from past 2 GiB";

  auto body = files.openReader(source);
  ASSERT_TRUE(body);
  const std::string stored = writable.file("stored.bin");
  auto out = files.openAppend(writable.file(".stored.bin.part1"), 0);
  ASSERT_TRUE(out);
  ASSERT_TRUE(body->forEachPiece([&out](std::string_view piece) { return out->write(piece); }));
  ASSERT_TRUE(out->commitAs(stored));
  ASSERT_TRUE(files.flushStored());
  EXPECT_EQ(out->size(), kBig);
  EXPECT_EQ(files.fileSize(stored), kBig) << "stored whole";
  EXPECT_EQ(readAt(files, stored, kMarkAt, 4), "mark");
  EXPECT_EQ(readAt(files, stored, kBig - 4, 4), "tail");
  ::unlink(source.c_str());

  // A cut download kept up to past 2 GiB goes on from there.
  auto append = files.openAppend(stored, kMarkAt + 4);
  ASSERT_TRUE(append) << "a kept part past 2 GiB";
  EXPECT_EQ(append->size(), kMarkAt + 4);
  ASSERT_TRUE(append->write("more"));
  const std::string resumed = writable.file("resumed.bin");
  ASSERT_TRUE(append->commitAs(resumed));
  EXPECT_EQ(files.fileSize(resumed), kMarkAt + 8);
  EXPECT_EQ(readAt(files, resumed, kMarkAt, 8), "markmore");
  ::unlink(resumed.c_str());
}

}  // namespace
}  // namespace launcher::platform
