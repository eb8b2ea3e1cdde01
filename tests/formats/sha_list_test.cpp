/*
 * Checks the list of paths with their sizes and SHA-256 digests from both ends. Entries go through
 * shaListText and come back through parseShaList, whose result is searched by path. Reader and
 * writer keep the same rules on order, repeats, paths and sizes; the reader answers a breach with
 * nullopt and the writer with an empty string.
 */
#include <gtest/gtest.h>

#include "launcher/formats/sha_list.h"
#include "launcher/formats/signed_envelope.h"

namespace launcher::formats {
namespace {

const std::string kShaA = sha256Hex("a");
const std::string kShaB = sha256Hex("b");

// The digest is dereferenced unchecked, so hex must be 64 valid digits.
ShaListEntry entryOf(std::string path, uint64_t size, const std::string& hex) {
  return {std::move(path), size, *sha256FromHex(hex)};
}

TEST(ShaListTest, WrittenListReadsBackAndFindsEveryPath) {
  // The entries must already be in ascending path order, because the writer refuses an unsorted
  // list instead of sorting it. The last size is 2^53, the largest accepted.
  const std::vector<ShaListEntry> entries = {entryOf("script/a b.lua", 1, kShaA), entryOf("ui/b.png", 0, kShaB),
                                             entryOf("ui/c.png", 9007199254740992, kShaA)};
  const std::string text = shaListText(entries);
  EXPECT_EQ(text, "launcher-sha256-v1\n" + kShaA + " 1 script/a b.lua\n" + kShaB + " 0 ui/b.png\n" + kShaA +
                      " 9007199254740992 ui/c.png\n");
  const auto list = parseShaList(text);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->entries(), entries);
  for (const auto& e : entries) {
    SCOPED_TRACE(e.path);
    ASSERT_NE(list->find(e.path), nullptr);
    EXPECT_EQ(*list->find(e.path), e);
  }
  // Near misses for a search in sorted order: two prefixes of listed paths, one path past the last
  // entry, and one before the first.
  for (const char* absent : {"", "script/a", "ui/b.pn", "ui/d.png", "a"}) EXPECT_EQ(list->find(absent), nullptr) << absent;
  EXPECT_EQ(sha256HexOf(list->find("ui/b.png")->sha256), kShaB);
  ASSERT_TRUE(parseShaList("launcher-sha256-v1\n"));
  EXPECT_TRUE(parseShaList("launcher-sha256-v1\n")->entries().empty());
}

TEST(ShaListTest, AnythingButExactlyOneListIsRefused) {
  const std::string head = "launcher-sha256-v1\n";
  const std::string line = kShaA + " 12 a.png";
  // A path runs to the line feed and may hold spaces. A second space before the size is therefore
  // an error in its own right, and a carriage return at the end would count as part of the path.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"empty", ""},
      {"header without its line feed", "launcher-sha256-v1"},
      {"another version", "launcher-sha256-v2\n" + line + "\n"},
      {"header with a carriage return", "launcher-sha256-v1\r\n" + line + "\n"},
      {"cut last line", head + line},
      {"blank line", head + "\n"},
      {"no path", head + kShaA + " 12\n"},
      {"empty path", head + kShaA + " 12 \n"},
      {"no size", head + kShaA + "  a.png\n"},
      {"two spaces before the size", head + kShaA + "  12 a.png\n"},
      {"upper-case digest", head + std::string(64, 'A') + " 12 a.png\n"},
      {"short digest", head + kShaA.substr(1) + " 12 a.png\n"},
      {"long digest", head + kShaA + "0 12 a.png\n"},
      {"signed size", head + kShaA + " +12 a.png\n"},
      {"leading zero", head + kShaA + " 012 a.png\n"},
      {"size over 2^53", head + kShaA + " 9007199254740993 a.png\n"},
      {"size of 17 digits", head + kShaA + " 10000000000000000 a.png\n"},
      {"hex size", head + kShaA + " 0x1 a.png\n"},
      {"carriage return ending", head + line + "\r\n"},
      {"@ in path", head + kShaA + " 12 a@b.png\n"},
      {"backslash in path", head + kShaA + " 12 a\\b.png\n"},
      {"NUL in path", head + kShaA + " 12 a" + std::string(1, '\0') + "b\n"},
      {"path listed twice", head + line + "\n" + line + "\n"},
      {"paths out of order", head + kShaA + " 1 b.png\n" + kShaA + " 1 a.png\n"},
      {"path over the cap", head + kShaA + " 1 " + std::string(kMaxShaListPathBytes + 1, 'p') + "\n"},
      {"longer than the list cap", head + std::string(kMaxShaListBytes, 'x')},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(parseShaList(text), std::nullopt);
  }
  // Bytes above 0x7f sort after ASCII, as the publisher's byte order has them.
  EXPECT_TRUE(parseShaList(head + kShaA + " 1 z.png\n" + kShaA + " 1 \xe5\x9c\x96.png\n"));
  // The longest path a line may carry.
  EXPECT_TRUE(parseShaList(head + kShaA + " 1 " + std::string(kMaxShaListPathBytes, 'p') + "\n"));
}

TEST(ShaListTest, EntryCountIsCapped) {
  std::vector<ShaListEntry> entries;
  // Four-letter paths in ascending order: the shortest lines, so the count binds before the bytes.
  const std::string letters = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  const size_t n = letters.size();
  // Writes i in base 62 with the letters as digits, so 61 gives "000z" and 62 gives "0010". The
  // letters are in ASCII order, which keeps the paths ascending. The <= makes one entry more than
  // the cap.
  for (size_t i = 0; i <= kMaxShaListEntries; ++i)
    entries.push_back(entryOf({letters[i / (n * n * n) % n], letters[i / (n * n) % n], letters[i / n % n], letters[i % n]},
                              1, kShaA));
  EXPECT_EQ(shaListText(entries), "") << "one entry over the cap";
  entries.pop_back();
  const std::string text = shaListText(entries);
  ASSERT_FALSE(text.empty());
  ASSERT_TRUE(parseShaList(text));
  EXPECT_EQ(parseShaList(text)->entries().size(), kMaxShaListEntries);
  // The extra line is added to the text by hand, since the writer would refuse it. "zzzz" sorts
  // after the other paths, so order is not what gets it refused.
  EXPECT_EQ(parseShaList(text + kShaA + " 1 zzzz\n"), std::nullopt) << "one line over the cap";
}

TEST(ShaListTest, WriterRefusesWhatTheReaderWouldRefuse) {
  const std::vector<std::pair<const char*, std::vector<ShaListEntry>>> cases = {
      {"unsorted", {entryOf("b", 1, kShaA), entryOf("a", 1, kShaA)}},
      {"twice", {entryOf("a", 1, kShaA), entryOf("a", 1, kShaA)}},
      {"empty path", {entryOf("", 1, kShaA)}},
      {"line feed in path", {entryOf("a\nb", 1, kShaA)}},
      {"size over 2^53", {entryOf("a", kMaxShaListSize + 1, kShaA)}},
  };
  for (const auto& [name, entries] : cases) {
    SCOPED_TRACE(name);
    // An empty string cannot be mistaken for a list, because even a list of no entries has its
    // header line.
    EXPECT_EQ(shaListText(entries), "");
  }
  EXPECT_EQ(shaListName("md5zh_TW.zip"), "md5zh_TW.zip.sha256");
  // The length is right at 64, so only the last character, which is not a hex digit, can cause the
  // refusal.
  EXPECT_EQ(sha256FromHex(std::string(63, 'a') + "g"), std::nullopt);
}

}  // namespace
}  // namespace launcher::formats
