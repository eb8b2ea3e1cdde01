// The key-change document and the key chain: one reading of the text, nothing else read.

#include "launcher/formats/key_change.h"

#include <gtest/gtest.h>

#include "support/test_signer.h"

namespace launcher::formats {
namespace {

using testing_support::TestSigner;

TEST(KeyChangeTest, OnlyTheCanonicalFormReads) {
  const TestSigner a(1), b(2);
  // The refused cases are mostly this text with a single edit, so each shows that one deviation is
  // enough.
  const std::string good = a.keyChange(b.publicKeyHex(), 1800000000);
  const std::string plain = a.keyChange(b.publicKeyHex());
  const auto replaced = [&](const std::string& from, const std::string& to) {
    std::string s = good;
    // Changes the first match only, so "carriage returns" alters just the first line's ending. The
    // searched text must be present: find would otherwise give npos and replace would throw.
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  std::string upperKey = b.publicKeyHex();
  // toupper is undefined for negative values, hence the step through unsigned char.
  for (char& c : upperKey) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string name, text;
    bool reads;
  };
  // "A short signature" drops the last two digits and the line feed, then puts the line feed back,
  // so only the length is wrong. "Too long" adds as many bytes as the limit allows in total, which
  // exceeds it whatever the length of the document itself.
  const Case cases[] = {
      {"with not-before", good, true},
      {"without not-before", plain, true},
      {"another version", replaced("launcher-keychange-v1", "launcher-keychange-v2"), false},
      {"an envelope's magic", replaced("launcher-keychange-v1", "launcher-signed-v1"), false},
      {"from and to swapped in order",
       replaced("from: " + a.publicKeyHex() + "\nto: " + b.publicKeyHex(),
                "to: " + b.publicKeyHex() + "\nfrom: " + a.publicKeyHex()),
       false},
      {"not-before before the keys", replaced("from: ", "not-before: 1800000000\nfrom: "), false},
      {"a field twice", replaced("to: ", "to: " + b.publicKeyHex() + "\nto: "), false},
      {"an unknown field", replaced("signature: ", "note: x\nsignature: "), false},
      {"an upper-case key", replaced(b.publicKeyHex(), upperKey), false},
      {"a short key", replaced(b.publicKeyHex(), b.publicKeyHex().substr(2)), false},
      {"to the same key", replaced(b.publicKeyHex(), a.publicKeyHex()), false},
      {"a leading zero in not-before", replaced("not-before: 1", "not-before: 01"), false},
      {"a negative not-before", replaced("not-before: 1", "not-before: -1"), false},
      {"an empty not-before", replaced("not-before: 1800000000", "not-before: "), false},
      {"carriage returns", replaced("\n", "\r\n"), false},
      {"two spaces after the colon", replaced("from: ", "from:  "), false},
      {"a short signature", good.substr(0, good.size() - 3) + "\n", false},
      {"no final line feed", good.substr(0, good.size() - 1), false},
      {"something after the signature", good + "x\n", false},
      {"two documents", good + plain, false},
      {"nothing", "", false},
      {"too long", good + std::string(kMaxKeyChangeBytes, '\n'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = parseKeyChange(c.text);
    // A mismatch leaves the whole test, so later rows are not tried; the trace names the row that
    // failed.
    ASSERT_EQ(parsed.has_value(), c.reads);
    if (!parsed) continue;
    EXPECT_EQ(parsed->fields.fromHex, a.publicKeyHex());
    EXPECT_EQ(parsed->fields.toHex, b.publicKeyHex());
    // Comparing signatures byte for byte relies on the test signer giving the same signature each
    // time for the same message.
    EXPECT_EQ(parsed->signature, a.sign(parsed->message)) << "the signature covers every line before it";
    // Putting the two parts together again gives the exact input, so parsing neither drops nor
    // normalises anything in an accepted document.
    EXPECT_EQ(keyChangeText(parsed->message, parsed->signature), c.text);
  }
  EXPECT_EQ(parseKeyChange(good)->fields.notBefore, 1800000000);
  // A missing not-before is nullopt and not 0, because 0 is a time that can be written, as the
  // message test below shows.
  EXPECT_EQ(parseKeyChange(plain)->fields.notBefore, std::nullopt);
}

TEST(KeyChangeTest, AChainIsOneToSixtyFourDocumentsBackToBack) {
  const TestSigner a(1), b(2), c(3);
  const std::string ab = a.keyChange(b.publicKeyHex()), bc = b.keyChange(c.publicKeyHex(), 5);
  std::string longest;
  // Alternates ab, bc, ab and so on, so the third document starts from a again although the second
  // led to c. parseKeyChain still accepts it: it checks the form and the number of links, not that
  // each key follows from the one before. Whoever uses a chain has to check that separately.
  for (size_t i = 0; i < kMaxKeyChainLinks; ++i) longest += i % 2 ? bc : ab;
  struct Case {
    std::string name, text;
    size_t links;  // 0: refused
  };
  // One bad piece refuses the whole chain; the good documents before it are not returned. An empty
  // text is refused as well and does not count as a chain of no links.
  const Case cases[] = {
      {"one", ab, 1},
      {"two", ab + bc, 2},
      {"the most a device reads", longest, kMaxKeyChainLinks},
      {"one more than that", longest + ab, 0},
      {"nothing", "", 0},
      {"a blank line between", ab + "\n" + bc, 0},
      {"the second cut short", ab + bc.substr(0, bc.size() - 1), 0},
      {"an envelope in between", ab + "launcher-signed-v1\n" + bc, 0},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const auto chain = parseKeyChain(k.text);
    ASSERT_EQ(chain.has_value(), k.links > 0);
    if (!chain) continue;
    ASSERT_EQ(chain->size(), k.links);
    EXPECT_EQ(chain->front().fields.toHex, b.publicKeyHex());
    // In both longer chains the second link is bc, the one written with a not-before of 5, so this
    // also shows that the order is kept.
    if (k.links > 1) {
      EXPECT_EQ((*chain)[1].fields.notBefore, 5);
    }
  }
}

TEST(KeyChangeTest, TheMessageIsWrittenOnlyForFieldsThatHaveOneReading) {
  const std::string k1(64, '1'), k2(64, '2');
  // The message stops before the signature line, which keyChangeText adds once the message has
  // been signed.
  EXPECT_EQ(keyChangeMessage({k1, k2, std::nullopt}),
            "launcher-keychange-v1\nfrom: " + k1 + "\nto: " + k2 + "\n");
  EXPECT_EQ(keyChangeMessage({k1, k2, 0}), "launcher-keychange-v1\nfrom: " + k1 + "\nto: " + k2 + "\nnot-before: 0\n");
  // The fields are from, to and not-before, in that order. The writer refuses the same things as
  // the reader, so a text that parseKeyChange would turn down is never offered for signing.
  for (const auto& [name, fields] : std::vector<std::pair<std::string, KeyChangeFields>>{
           {"same key", {k1, k1, std::nullopt}},
           {"upper case", {std::string(64, 'A'), k2, std::nullopt}},
           {"short", {k1, k2.substr(1), std::nullopt}},
           {"negative time", {k1, k2, -5}}}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(keyChangeMessage(fields), "");
  }
}

}  // namespace
}  // namespace launcher::formats
