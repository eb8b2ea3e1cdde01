// readFileResult tells a file that is not there from one that is there but cannot be read.

#include <gtest/gtest.h>

#include "launcher/platform/fake/faulty_files.h"
#include "launcher/platform/fake/memory_files.h"

namespace launcher::platform {
namespace {

TEST(ReadResultTest, ReadNotFoundAndUnreadableAreTold) {
  MemoryFiles memory;
  // Wraps the same store, so files put in through `memory` are seen through `files`, while the
  // faults apply to calls made through the wrapper.
  FaultyFiles files(memory);
  ASSERT_TRUE(memory.replaceFileAtomically("/writable/a.txt", "text"));
  ASSERT_TRUE(memory.replaceFileAtomically("/writable/locked.txt", "text"));
  ASSERT_TRUE(memory.createDirectory("/writable/folder"));
  files.failReadsOf("/writable/locked.txt");
  struct Case {
    std::string path;
    Files::ReadStatus status;
    std::string content;
  };
  // The content is empty for every status but `Read`, so the content alone cannot tell a missing
  // file from a locked one. A folder exists but has no bytes to read, which makes it `Unreadable`
  // and not `NotFound`.
  const Case cases[] = {
      {"/writable/a.txt", Files::ReadStatus::Read, "text"},
      {"/writable/missing.txt", Files::ReadStatus::NotFound, ""},
      {"/writable/locked.txt", Files::ReadStatus::Unreadable, ""},
      {"/writable/folder", Files::ReadStatus::Unreadable, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const Files::ReadResult r = files.readFileResult(c.path);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.content, c.content);
  }
}

}  // namespace
}  // namespace launcher::platform
