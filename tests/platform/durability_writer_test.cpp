// The writer that makes committed files durable: what an index written after flush() relies on
// is that every file handed over had its data synced and every folder it went to its entries,
// however the batches and threads split the work, and that a failed sync is never forgotten.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "launcher/platform/desktop/append_file.h"
#include "support/temp_dir.h"

namespace launcher::platform {
namespace {

using testing_support::TempDir;

// What the fake sync calls saw, by inode: the writer's threads call them at once.
struct Seen {
  std::mutex mu;
  std::map<ino_t, int> dataSyncs, folderSyncs;
  std::set<ino_t> failingData;  // syncData of these answers an I/O error
  std::vector<std::pair<uint64_t, uint64_t>> ranges;  // startRange's offsets and lengths, in call order
};
Seen* seen = nullptr;

ino_t inodeOf(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? st.st_ino : 0;
}
int recordData(int fd) {
  std::lock_guard<std::mutex> lock(seen->mu);
  const ino_t inode = inodeOf(fd);
  ++seen->dataSyncs[inode];
  return seen->failingData.count(inode) ? -1 : 0;
}
int recordFolder(int fd) {
  std::lock_guard<std::mutex> lock(seen->mu);
  ++seen->folderSyncs[inodeOf(fd)];
  return 0;
}
int noWriteback(int) { return 0; }
int recordRange(int, uint64_t offset, uint64_t length) {
  std::lock_guard<std::mutex> lock(seen->mu);
  seen->ranges.emplace_back(offset, length);
  return 0;
}

class DurabilityWriterTest : public ::testing::Test {
 protected:
  DurabilityWriterTest() { seen = &state; }
  ~DurabilityWriterTest() override { seen = nullptr; }

  static DurabilityWriter::Options options(int threads, int batch) {
    DurabilityWriter::Options o;
    o.threads = threads;
    o.batch = batch;
    o.calls = {noWriteback, recordData, recordFolder, recordRange};
    return o;
  }
  // A file made in folder `folder` (created on first use), handed over as a commit would.
  std::pair<int, int> commitFile(const std::string& folder, int n) {
    const std::string path = dir.path() + folder;
    ::mkdir(path.c_str(), 0755);
    const int folderFd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const int fileFd = ::openat(folderFd, ("f" + std::to_string(n)).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    files.insert(inodeOf(fileFd));
    folders.insert(inodeOf(folderFd));
    return {fileFd, folderFd};
  }

  TempDir dir;
  Seen state;
  std::set<ino_t> files, folders;
};

TEST_F(DurabilityWriterTest, AFlushHasSyncedEveryFileHandedOverAndEachOfTheirFolders) {
  struct Case {
    int threads, batch, files, folders;
  };
  for (const Case c : {Case{1, 1, 5, 1}, Case{8, 64, 101, 40}, Case{8, 4, 37, 3}, Case{3, 1000, 300, 7}}) {
    SCOPED_TRACE(std::to_string(c.threads) + " threads, batches of " + std::to_string(c.batch) + ", " +
                 std::to_string(c.files) + " files in " + std::to_string(c.folders) + " folders");
    state.dataSyncs.clear();
    state.folderSyncs.clear();
    files.clear();
    folders.clear();
    DurabilityWriter writer(options(c.threads, c.batch));
    for (int i = 0; i < c.files; ++i) {
      auto [file, folder] = commitFile("d" + std::to_string(c.batch) + "_" + std::to_string(i % c.folders), i);
      writer.syncLater(file, folder);
    }
    ASSERT_TRUE(writer.flush());
    std::lock_guard<std::mutex> lock(state.mu);
    EXPECT_EQ(state.dataSyncs.size(), files.size());
    for (ino_t f : files) EXPECT_EQ(state.dataSyncs[f], 1) << "file inode " << f;
    for (ino_t d : folders) EXPECT_GE(state.folderSyncs[d], 1) << "folder inode " << d;
    EXPECT_LE(state.folderSyncs.size(), folders.size());
  }
}

TEST_F(DurabilityWriterTest, AFileHandedOverAfterAFlushIsSyncedByTheNextOneWithItsFolderAgain) {
  DurabilityWriter writer(options(4, 64));
  auto [a, folderA] = commitFile("d", 1);
  writer.syncLater(a, folderA);
  ASSERT_TRUE(writer.flush());
  auto [b, folderB] = commitFile("d", 2);
  writer.syncLater(b, folderB);
  ASSERT_TRUE(writer.flush());
  std::lock_guard<std::mutex> lock(state.mu);
  EXPECT_EQ(state.dataSyncs.size(), 2u);
  EXPECT_EQ(state.folderSyncs[*folders.begin()], 2) << "the second rename into it needs its own sync";
}

// A sync error may mean the bytes never reach the disk while the page cache says they did; the
// writer cannot tell which name that file went to, so no later flush may vouch for the files.
TEST_F(DurabilityWriterTest, AFailedSyncFailsThatFlushAndEveryLaterOne) {
  DurabilityWriter writer(options(4, 2));
  for (int i = 0; i < 5; ++i) {
    auto [file, folder] = commitFile("d", i);
    if (i == 3) state.failingData.insert(inodeOf(file));
    writer.syncLater(file, folder);
  }
  EXPECT_FALSE(writer.flush());
  auto [file, folder] = commitFile("d", 9);
  writer.syncLater(file, folder);
  EXPECT_FALSE(writer.flush()) << "the failure stays";
  std::lock_guard<std::mutex> lock(state.mu);
  EXPECT_EQ(state.dataSyncs.size(), 6u) << "the good files are still synced";
}

TEST_F(DurabilityWriterTest, AWriterDestroyedWithoutAFlushStillSyncsWhatItWasHanded) {
  {
    DurabilityWriter writer(options(2, 64));
    for (int i = 0; i < 10; ++i) {
      auto [file, folder] = commitFile("d", i);
      writer.syncLater(file, folder);
    }
  }
  std::lock_guard<std::mutex> lock(state.mu);
  EXPECT_EQ(state.dataSyncs.size(), 10u);
  EXPECT_EQ(state.folderSyncs.size(), 1u);
}

// A long file's writeback begins while it is appended, a step at a time, from where its kept
// bytes end; only its commit and the flush after it vouch for it.
TEST_F(DurabilityWriterTest, ALongFileStartsItsWritebackWhileItIsAppended) {
  constexpr uint64_t kMiB = 1 << 20;
  struct Case {
    uint64_t keep, appended;
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
  };
  const Case cases[] = {
      {0, 4 * kMiB, {}},
      {0, 20 * kMiB, {{0, 8 * kMiB}, {8 * kMiB, 8 * kMiB}}},
      {3 * kMiB, 12 * kMiB, {{3 * kMiB, 8 * kMiB}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("kept " + std::to_string(c.keep) + ", appended " + std::to_string(c.appended));
    state.ranges.clear();
    state.dataSyncs.clear();
    auto writer = std::make_shared<DurabilityWriter>(options(2, 64));
    const std::string path = dir.path() + "big.bin.part";
    if (c.keep > 0) testing_support::writeText(path, std::string(c.keep, 'k'));
    auto file = openAppendFile(dir.path(), path, c.keep, writer);
    ASSERT_TRUE(file);
    const std::string piece(kMiB, 'x');
    for (uint64_t n = 0; n < c.appended; n += kMiB) ASSERT_TRUE(file->write(piece));
    ASSERT_TRUE(writer->flush());
    {
      std::lock_guard<std::mutex> lock(state.mu);
      EXPECT_EQ(state.ranges, c.ranges);
      EXPECT_TRUE(state.dataSyncs.empty()) << "nothing is synced before the commit";
    }
    ASSERT_TRUE(file->commitAs(dir.path() + "big.bin"));
    ASSERT_TRUE(writer->flush());
    std::lock_guard<std::mutex> lock(state.mu);
    EXPECT_EQ(state.dataSyncs.size(), 1u);
  }
}

}  // namespace
}  // namespace launcher::platform
