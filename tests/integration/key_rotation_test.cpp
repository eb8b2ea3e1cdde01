// `mirror keygen --rotate-from`: the new pair, then the key change signed by the old key appended
// to the chain; a chain it cannot extend is refused with nothing written.

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "launcher/formats/key_change.h"
#include "launcher/platform/signature.h"
#include "signing.h"
#include "support/temp_dir.h"

namespace platform = launcher::platform;
namespace formats = launcher::formats;
namespace mirror = launcher::mirror;
namespace testing_support = launcher::testing_support;

namespace {

namespace fs = std::filesystem;
using testing_support::readText;
using testing_support::TempDir;
using testing_support::writeText;

// What one keygen run gave back: its exit code and both output streams. On success `out` begins
// with the public key as 64 hex characters, which the tests cut off to compare with the chain.
struct Keygen {
  int code;
  std::string out, err;
};
// Writes name.key and name.pub into `dir`. With the default rotation it makes a plain pair and no
// chain is involved.
Keygen keygen(const TempDir& dir, const std::string& name, const mirror::RotationOptions& rotation = {}) {
  std::ostringstream out, err;
  const int code = mirror::runKeygen({dir.file(name + ".key"), dir.file(name + ".pub")}, rotation, out, err);
  return {code, out.str(), err.str()};
}

TEST(MirrorKeygenRotationTest, EachRotationAppendsAChangeSignedByTheKeyItReplaces) {
  TempDir dir;
  const Keygen k0 = keygen(dir, "k0");
  ASSERT_EQ(k0.code, 0) << k0.err;
  // keychange.txt does not exist yet, so the first rotation also has to start the chain.
  const Keygen k1 = keygen(dir, "k1", {dir.file("k0.key"), dir.file("keychange.txt")});
  ASSERT_EQ(k1.code, 0) << k1.err;
  // The private key passed is k1's, because the chain now ends there. The third value is the time
  // before which the change does not hold.
  const Keygen k2 = keygen(dir, "k2", {dir.file("k1.key"), dir.file("keychange.txt"), 1800000000});
  ASSERT_EQ(k2.code, 0) << k2.err;

  const auto chain = formats::parseKeyChain(readText(dir.file("keychange.txt")));
  ASSERT_TRUE(chain);
  ASSERT_EQ(chain->size(), 2u);
  // Three keys in order give two changes: change i leads from hex[i] to hex[i + 1].
  const std::string hex[] = {k0.out.substr(0, 64), k1.out.substr(0, 64), k2.out.substr(0, 64)};
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ((*chain)[i].fields.fromHex, hex[i]);
    EXPECT_EQ((*chain)[i].fields.toHex, hex[i + 1]);
    // Verified with the key being replaced, so a change signed by the new key would fail here.
    EXPECT_TRUE(platform::verifyEd25519(hex[i], (*chain)[i].message, (*chain)[i].signature));
  }
  // The first rotation gave no time, and the field is absent rather than zero.
  EXPECT_EQ((*chain)[0].fields.notBefore, std::nullopt);
  EXPECT_EQ((*chain)[1].fields.notBefore, 1800000000);
  EXPECT_EQ(readText(dir.file("k2.pub")), k2.out) << "the new public key as keygen always writes it";
}

TEST(MirrorKeygenRotationTest, AChainItCannotExtendIsRefusedAndNothingIsWritten) {
  TempDir dir;
  ASSERT_EQ(keygen(dir, "k0").code, 0);
  ASSERT_EQ(keygen(dir, "k1", {dir.file("k0.key"), dir.file("keychange.txt")}).code, 0);
  const std::string chain = readText(dir.file("keychange.txt"));
  // Dropping the last character is enough to make the text no valid chain.
  writeText(dir.file("broken.txt"), chain.substr(0, chain.size() - 1));
  struct Case {
    std::string name;
    mirror::RotationOptions rotation;
    std::string error;
  };
  // The chain ends at k1, so k0 can no longer extend it. The next three cases build on k1 and
  // spoil one thing each, so the error names that fault. The last gives a time with neither key
  // nor chain.
  const Case cases[] = {
      {"the chain ends at another key", {dir.file("k0.key"), dir.file("keychange.txt")}, "not at the --rotate-from key"},
      {"not a chain", {dir.file("k1.key"), dir.file("broken.txt")}, "is not a key chain"},
      {"no private key", {dir.file("k1.pub"), dir.file("keychange.txt")}, "no PEM Ed25519 private key"},
      {"no chain named", {dir.file("k1.key"), ""}, "go together"},
      {"not-before without a rotation", {"", "", 5}, "go together"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Keygen k = keygen(dir, "new", c.rotation);
    EXPECT_EQ(k.code, 2);
    EXPECT_NE(k.err.find(c.error), std::string::npos) << k.err;
    // Every case uses the name "new", so a file left behind by one would also fail those after it.
    EXPECT_FALSE(fs::exists(dir.file("new.key")));
    EXPECT_FALSE(fs::exists(dir.file("new.pub")));
    // Compared with the text saved before the loop, so a partly appended change would show.
    EXPECT_EQ(readText(dir.file("keychange.txt")), chain);
  }
}

}  // namespace
