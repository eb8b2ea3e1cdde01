// The checks that stand between a download and its use: Ed25519 signatures over manifests, MD5
// digests of stored content, and the names of the temp files atomic writes leave behind.

#include <gtest/gtest.h>

#include <string>

#include "launcher/platform/digest.h"
#include "launcher/platform/signature.h"
#include "launcher/platform/temp_name.h"
#include "support/test_signer.h"

namespace launcher::platform {
namespace {

using testing_support::TestSigner;

// The cast to unsigned char matters because toupper is undefined for negative values, which a
// plain char above 0x7f can be.
std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Signs one message and verifies variations of it. Each row expected to fail changes just one of
// key, message and signature from the good row, so a wrong acceptance points at the check that let
// it through.
TEST(SignatureTest, OnlyTheSignatureOfTheExactMessageUnderTheRightKeyVerifies) {
  const TestSigner signer(7), other(8);
  using namespace std::string_literals;
  // The s suffix keeps the zero byte: 2 bytes, the zero and 14 characters of text make 17. Taken
  // as a C string, the message would stop after 2.
  const std::string message = "x\x9c\0manifest bytes"s;
  ASSERT_EQ(message.size(), 17u);
  const std::string signature = signer.sign(message);
  ASSERT_EQ(signature.size(), kEd25519SignatureBytes);
  std::string flipped = signature;
  // Flipping one bit leaves the length at 64, so a length check cannot be what rejects this
  // signature.
  flipped[10] ^= 1;
  std::string tampered = message;
  tampered.back() ^= 1;
  std::string badHex = signer.publicKeyHex();
  // The key stays 64 characters long; 'g' is the first letter past the hex digits.
  badHex[5] = 'g';
  struct Case {
    std::string name, key, message, signature;
    bool valid;
  };
  const Case cases[] = {
      {"good", signer.publicKeyHex(), message, signature, true},
      {"upper-case key", upper(signer.publicKeyHex()), message, signature, true},
      {"empty message signed", signer.publicKeyHex(), "", signer.sign(""), true},
      {"wrong key", other.publicKeyHex(), message, signature, false},
      {"tampered message", signer.publicKeyHex(), tampered, signature, false},
      {"message with a byte more", signer.publicKeyHex(), message + "x", signature, false},
      {"flipped signature bit", signer.publicKeyHex(), message, flipped, false},
      {"signature one byte short", signer.publicKeyHex(), message, signature.substr(0, 63), false},
      {"signature one byte long", signer.publicKeyHex(), message, signature + "x", false},
      {"signature as hex text", signer.publicKeyHex(), message, std::string(128, 'a'), false},
      {"empty signature", signer.publicKeyHex(), message, "", false},
      {"key one character short", signer.publicKeyHex().substr(1), message, signature, false},
      {"key one character long", signer.publicKeyHex() + "0", message, signature, false},
      {"key with a non-hex character", badHex, message, signature, false},
      {"empty key", "", message, signature, false},
      {"all-zero key", std::string(64, '0'), message, signature, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(verifyEd25519(c.key, c.message, c.signature), c.valid);
  }
}

TEST(SignatureTest, PublicKeyTextForm) {
  EXPECT_TRUE(isEd25519PublicKeyHex(TestSigner().publicKeyHex()));
  // Either letter case is accepted, even mixed within one key: 32 upper-case and 32 lower-case
  // digits.
  EXPECT_TRUE(isEd25519PublicKeyHex(std::string(32, 'A') + std::string(32, 'f')));
  // Some of these are exactly 64 characters long, such as 63 digits and a space or 62 digits and a
  // line end, so counting characters is not enough and each one has to be a hex digit.
  for (const std::string& bad : {std::string(), std::string(63, 'a'), std::string(65, 'a'), std::string(63, 'a') + " ",
                                " " + std::string(63, 'a'), std::string(62, 'a') + "\r\n", std::string("true")}) {
    SCOPED_TRACE("'" + bad + "'");
    EXPECT_FALSE(isEd25519PublicKeyHex(bad));
  }
}

// Equal text is not sufficient: two empty strings, or two runs of 32 'g's, match each other and
// still give false, because neither is a digest of 32 hex digits. An absent digest thus cannot
// pass as a match.
TEST(DigestTest, SameMd5HexIgnoresLetterCaseAndRejectsWhatIsNoDigest) {
  const std::string digest = "186bdbe41e79ea696410ba0a9e8d2762";
  struct Case {
    std::string actual, expected;
    bool same;
  };
  const Case cases[] = {
      {digest, digest, true},
      {digest, upper(digest), true},
      {upper(digest), digest, true},
      {digest, "186bdbe41e79ea696410ba0a9e8d2763", false},
      {digest, digest.substr(1), false},
      {digest, digest + "0", false},
      {digest, "", false},
      {"", "", false},
      {std::string(32, 'g'), std::string(32, 'g'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.actual + " vs " + c.expected);
    EXPECT_EQ(sameMd5Hex(c.actual, c.expected), c.same);
  }
  EXPECT_TRUE(isMd5Hex(upper(digest)));
  // A digest with a suffix is refused as a whole, although its first 32 characters are valid.
  EXPECT_FALSE(isMd5Hex(digest + "_5"));
}

TEST(TempNameTest, ATempPathLiesBesideItsDestinationAndIsRecognised) {
  struct Case {
    std::string path, folder, name;
  };
  const Case cases[] = {{"/dl/res/a.png", "/dl/res/", "a.png"}, {"md5.txt", "", "md5.txt"}, {"/x", "/", "x"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // For "/dl/res/a.png" this gives "/dl/res/.a.png.part" followed by a number. Sharing the
    // folder matters because a rename cannot cross file systems.
    const std::string temp = tempPathBeside(c.path);
    ASSERT_TRUE(temp.starts_with(c.folder + "." + c.name + ".part")) << temp;
    // The search starts after the folder, so a slash found here would mean the temp file lies
    // deeper than its destination.
    EXPECT_EQ(temp.find('/', c.folder.size()), std::string::npos) << temp;
    EXPECT_TRUE(isTempFileName(temp.substr(c.folder.size()))) << temp;
  }
  // Two calls for one destination give different names, so two writes to it do not share a temp
  // file.
  EXPECT_NE(tempPathBeside("/dl/a"), tempPathBeside("/dl/a"));
}

// Recognition needs a leading dot, a non-empty destination name, ".part" and then digits up to the
// end. The largest accepted number here has 20 digits; the one refused for its length has 21.
TEST(TempNameTest, OnlyTheExactTempFormIsRecognised) {
  struct Case {
    std::string name;
    bool temp;
  };
  const Case cases[] = {
      {".a.png.part123", true},
      {".md5.txt.part18446744073709551615", true},  // the largest 64-bit number
      {".md5.txt.tmp42", false},                     // not a name this launcher makes
      {".a.part0", true},
      {"a.png.part123", false},                      // no leading dot
      {".a.png.part", false},                        // no number
      {".a.png.part12a", false},
      {".a.png.part-12", false},
      {".a.png.part123456789012345678901", false},   // more digits than a 64-bit number has
      {".part123", false},                           // no destination name
      {"..part1", false},
      {".a.png.tmp", false},
      {".a.png.fake-part", false},
      {"http-a1B2c3", false},                        // spill files are the HTTP client's own
      {"a.png", false},
      {".hidden", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("'" + c.name + "'");
    EXPECT_EQ(isTempFileName(c.name), c.temp);
  }
}

}  // namespace
}  // namespace launcher::platform
