/*
 * Checks three sets of text helpers: hex coding, MD5 digests and manifest entries of the form
 * path@md5_size. Literal input is compared with exact output, and refusals show up as nullopt,
 * false or an empty string, depending on the function. For entries, entryText writes the whole,
 * cutEntry splits it and entryValue builds the part after the @.
 */
#include <gtest/gtest.h>

#include "launcher/formats/hex.h"
#include "launcher/formats/manifest_format.h"
#include "launcher/formats/md5.h"

namespace launcher::formats {
namespace {

TEST(HexTest, EncodesEveryByteAndReadsBothCases) {
  // The length is needed because the first byte is zero and a plain C string would end there. 7f
  // and 80 sit on either side of the sign bit, where a signed char would go wrong.
  const std::string bytes("\x00\x01\x7f\x80\xfe\xff", 6);
  EXPECT_EQ(toHex(bytes), "00017f80feff");
  EXPECT_EQ(toHex(bytes, HexCase::Upper), "00017F80FEFF");
  EXPECT_EQ(fromHex("00017F80feFF"), bytes);
  // Empty text is valid hex for no bytes, unlike the nullopt for the texts below.
  EXPECT_EQ(fromHex(""), "");
  for (const char* bad : {"0", "0g", "zz", " 00", "0x00"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(fromHex(bad), std::nullopt);
  }
  EXPECT_TRUE(isHexText("aB09", 4));
  // The second argument counts characters, not decoded bytes.
  EXPECT_FALSE(isHexText("aB09", 3));
  EXPECT_FALSE(isHexText("aB0-", 4));
}

TEST(Md5Test, KnownDigestsWholeAndInPieces) {
  EXPECT_EQ(md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(md5Hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
  Md5 pieces;
  pieces.update("a");
  pieces.update("");
  pieces.update("bc");
  EXPECT_EQ(pieces.hexDigest(), md5Hex("abc"));
  EXPECT_EQ(pieces.hexDigest(), "") << "a finished digest gives nothing more";
  EXPECT_EQ(md5Hex("print(1)"), "186bdbe41e79ea696410ba0a9e8d2762");
  EXPECT_TRUE(sameMd5Hex("900150983CD24FB0D6963F7D28E17F72", md5Hex("abc")));
  // Equal strings are not enough: both must be digests, so two absent ones do not match.
  EXPECT_FALSE(sameMd5Hex("", ""));
}

TEST(ManifestFormatTest, AnEntryWrittenIsTheEntryRead) {
  const std::string entry = entryText("res/ui/a.png", "0123456789abcdef0123456789abcdef", 1234);
  EXPECT_EQ(entry, "res/ui/a.png@0123456789abcdef0123456789abcdef_1234");
  const EntryParts parts = cutEntry(entry);
  EXPECT_EQ(parts.path, "res/ui/a.png");
  EXPECT_EQ(parts.value, entryValue("0123456789abcdef0123456789abcdef", 1234));
  EXPECT_EQ(cutEntry("a@b@c").value, "b") << "the value ends at the next @";
  EXPECT_EQ(cutEntry("no-at").path, "no-at");
  // Without an @ the whole text is the path and the value is empty; cutEntry reports no error.
  EXPECT_EQ(cutEntry("no-at").value, "");
}

TEST(ManifestFormatTest, PathsAnEntryCanCarry) {
  struct Case {
    std::string path;
    bool carried;
  };
  // An @ would end the path early and a carriage return separates entries. The case with a zero
  // byte needs its explicit length, or it would shrink to "a", which can be carried.
  const Case cases[] = {
      {"res/ui/a b.png", true},  {"a%20b", true},   {"a@b", false},
      {"a\rb", false},           {"a\nb", false},   {"a\\b", false},
      {std::string("a\0b", 3), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("path: " + c.path);
    EXPECT_EQ(canCarryPath(c.path), c.carried);
  }
}

TEST(ManifestFormatTest, CompressedKindsByExtension) {
  struct Case {
    const char* path;
    bool compressed;
  };
  // What counts is the text after the last dot, in exact case. A name without a dot is compared
  // whole, so "lua" matches and "plist/readme" does not.
  const Case cases[] = {
      {"script/main.lua", true}, {"conf/a.txt", true},  {"ui/36.plist", true}, {"lua", true},
      {"a.lua.png", false},      {"a.LUA", false},      {"a.luac", false},     {"ui/36.pvr.ccz", false},
      {"plist/readme", false},   {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(isCompressedKind(c.path), c.compressed);
  }
}

}  // namespace
}  // namespace launcher::formats
