/*
 * Checks the text form of a delta index in both directions: deltaIndexText writes offers and
 * parseDeltaIndex reads them back. The writer refuses with an empty string, the reader with
 * nullopt. A table of near misses pins down how strict the reader is, and the last test fixes the
 * names under which deltas and their index are stored.
 */
#include <gtest/gtest.h>

#include "launcher/formats/delta_index.h"

namespace launcher::formats {
namespace {

// Fillers of the length the reader insists on, 32 digits for an MD5 and 64 for the SHA, from
// letters that are valid lower-case hex.
const std::string kMd5A(32, 'a');
const std::string kMd5B(32, 'b');
const std::string kSha(64, 'c');

TEST(DeltaIndexTest, WrittenIndexReadsBackAsItsOffers) {
  // The second offer has a space in its path and zero sizes, both of which are allowed.
  const std::vector<DeltaOffer> offers = {{"script/a.lua", kMd5A, kMd5B, 120, 4000, kSha},
                                          {"ui/b c.png", kMd5B, kMd5A, 0, 0, kSha}};
  const std::string text = deltaIndexText(offers);
  EXPECT_EQ(text, "launcher-deltas-v1\nscript/a.lua@" + kMd5A + "@" + kMd5B + "@120@4000@" + kSha + "\nui/b c.png@" +
                      kMd5B + "@" + kMd5A + "@0@0@" + kSha + "\n");
  EXPECT_EQ(parseDeltaIndex(text), offers);
  // An index with no offers is valid and gives an empty list, which callers must keep apart from
  // the nullopt of a refused text.
  EXPECT_EQ(parseDeltaIndex("launcher-deltas-v1\n"), std::vector<DeltaOffer>{});
}

TEST(DeltaIndexTest, APixelDeltaCarriesItsKindAndAByteDeltaNone) {
  // The same path may appear twice because the MD5 pairs differ. An offer made without a kind is a
  // byte delta and gets no seventh field.
  const std::vector<DeltaOffer> offers = {{"ui/a.png", kMd5A, kMd5B, 161, 7353, kSha, DeltaKind::Pixels},
                                          {"ui/a.png", kMd5B, kMd5A, 70, 7353, kSha}};
  const std::string text = deltaIndexText(offers);
  EXPECT_EQ(text, "launcher-deltas-v1\nui/a.png@" + kMd5A + "@" + kMd5B + "@161@7353@" + kSha + "@pixels\nui/a.png@" +
                      kMd5B + "@" + kMd5A + "@70@7353@" + kSha + "\n");
  EXPECT_EQ(parseDeltaIndex(text), offers);
}

TEST(DeltaIndexTest, AnythingButExactlyOneIndexIsRefused) {
  // Has no line feed of its own, so each case adds its ending; "cut last line" is this good line
  // left without one.
  const std::string line = "a.png@" + kMd5A + "@" + kMd5B + "@12@34@" + kSha;
  const std::string head = "launcher-deltas-v1\n";
  // Byte deltas have one spelling only, the line without a kind, so "@bytes" is refused. A kind
  // does not make a line distinct either: the same path and base as bytes and as pixels counts as
  // a duplicate.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"empty", ""},
      {"header only without its line feed", "launcher-deltas-v1"},
      {"another version", "launcher-deltas-v2\n" + line + "\n"},
      {"cut last line", head + line},
      {"field too few", head + "a.png@" + kMd5A + "@" + kMd5B + "@12@" + kSha + "\n"},
      {"field too many", head + line + "@x\n"},
      {"kind spelled otherwise", head + line + "@Pixels\n"},
      {"kind named for bytes", head + line + "@bytes\n"},
      {"empty kind", head + line + "@\n"},
      {"kind twice", head + line + "@pixels@pixels\n"},
      {"same path and base as bytes and as pixels", head + line + "\n" + line + "@pixels\n"},
      {"empty path", head + "@" + kMd5A + "@" + kMd5B + "@12@34@" + kSha + "\n"},
      {"upper-case md5", head + "a.png@" + std::string(32, 'A') + "@" + kMd5B + "@12@34@" + kSha + "\n"},
      {"short sha", head + "a.png@" + kMd5A + "@" + kMd5B + "@12@34@" + kSha.substr(1) + "\n"},
      {"signed size", head + "a.png@" + kMd5A + "@" + kMd5B + "@+12@34@" + kSha + "\n"},
      {"leading zero", head + "a.png@" + kMd5A + "@" + kMd5B + "@012@34@" + kSha + "\n"},
      {"huge size", head + "a.png@" + kMd5A + "@" + kMd5B + "@1234567890123456@34@" + kSha + "\n"},
      {"carriage return in path", head + "a\r.png@" + kMd5A + "@" + kMd5B + "@12@34@" + kSha + "\n"},
      {"same path and base twice", head + line + "\n" + line + "\n"},
      {"blank line", head + "\n"},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(parseDeltaIndex(text), std::nullopt);
  }
  // The @ separates fields, so this path could not be read back. The writer gives up the whole
  // text rather than produce one that the reader would misread.
  EXPECT_EQ(deltaIndexText({{"a@b", kMd5A, kMd5B, 1, 1, kSha}}), "");
  EXPECT_EQ(deltaIndexText({{"a", "x", kMd5B, 1, 1, kSha}}), "");
}

TEST(DeltaIndexTest, NamesBesideTheVersionFolder) {
  EXPECT_EQ(deltaFolderName("1.0.2"), "1.0.2.deltas");
  EXPECT_EQ(deltaIndexName("md5zh_TW.zip"), "md5zh_TW.zip.index");
  // The MD5 is the top folder, so deltas for one path under different MD5s do not overwrite each
  // other.
  EXPECT_EQ(deltaRelativePath("script/a.lua", kMd5A), kMd5A + "/script/a.lua");
}

}  // namespace
}  // namespace launcher::formats
