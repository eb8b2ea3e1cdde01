// Key rotation end to end: `mirror keygen --rotate-from` moves the publisher three keys on, the
// chain goes beside the server configuration, and the real launcher, which ships the first key,
// follows it in one launch, keeps its never-back bar, and installs what the newest key signed.

#include <sstream>

#include "e2e/e2e_fixture.h"
#include "signing.h"

namespace mirror = launcher::mirror;

namespace e2e {
namespace {

class KeyRotationTest : public E2eTest {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(serveWithMirror()); }

  // A new key pair named `name`, rotated from the key file `from` ("" for the first): its public hex.
  std::string keygen(const std::string& name, const std::string& from = "") {
    mirror::RotationOptions rotation;
    if (!from.empty()) {
      rotation.rotateFrom = keyFile(from);
      rotation.chainFile = chainFile();
    }
    std::ostringstream out, err;
    EXPECT_EQ(mirror::runKeygen({keyFile(name), work_.path() + name + ".pub"}, rotation, out, err), 0) << err.str();
    return out.str().substr(0, 64);
  }
  std::string keyFile(const std::string& name) const { return work_.path() + name + ".key"; }
  std::string chainFile() const { return siteRoot() + "serverlist/keychange.txt"; }

  Release signedBy(const std::string& name, const std::string& version, Tree tree) {
    Release r(version, std::move(tree));
    r.signKeyFile = keyFile(name);
    return r;
  }
};

TEST_F(KeyRotationTest, ADeviceThreeKeysBehindFollowsTheChainKeepsItsBarAndInstallsTheNewestRelease) {
  const std::string k0 = keygen("k0");
  const Tree first = {{"script/main.lua", "return 'first'"}, {"image/a.png", randomBytes(2000, 1)}};
  publish(signedBy("k0", "1.0.0.5", first));
  const std::vector<std::string> shipped = {"--set", "ResourcePublicKey=" + k0};
  LaunchResult installed = launch(shipped);
  ASSERT_TRUE(installed.handedOver()) << installed.describe();
  expectInstalled(first);
  EXPECT_TRUE(installed.trace.gets("keychange").empty()) << "a device up to date never asks for the chain";

  // Three rotations; the studio publishes under the newest key only. A genuine release below
  // the device's bar comes first.
  fs::create_directories(siteRoot() + "serverlist");
  keygen("k1", "k0");
  keygen("k2", "k1");
  const std::string k3 = keygen("k3", "k2");
  publish(signedBy("k3", "1.0.0.4", {{"script/main.lua", "return 'older'"}}));
  LaunchResult rotated = launch(shipped);
  ASSERT_EQ(rotated.exitCode, 0) << rotated.describe();
  ASSERT_TRUE(rotated.handedOver()) << rotated.describe();
  const auto moves = rotated.trace.named("key_rotated");
  ASSERT_EQ(moves.size(), 3u) << rotated.describe();
  EXPECT_EQ(moves[0].value("from", ""), k0);
  EXPECT_EQ(moves[2].value("to", ""), k3);
  EXPECT_EQ(rotated.trace.gets("keychange.txt").size(), 1u);
  EXPECT_TRUE(rotated.trace.named("bad_signature").empty()) << rotated.describe();
  ASSERT_EQ(rotated.trace.named("rollback").size(), 1u) << "the rotation did not reopen the older release";
  EXPECT_EQ(rotated.trace.named("rollback")[0].value("highest", ""), "1.0.0.5");
  EXPECT_TRUE(rotated.trace.gets("md5").empty());
  expectInstalled(first);
  auto prefs = preferences();
  EXPECT_EQ(prefs["RotatedResourceKey." + k0], k3);
  EXPECT_EQ(prefs["AcceptedResVersion." + k3], "1.0.0.5");

  // From now on the device trusts the newest key without asking for the chain again.
  const Tree newest = {{"script/main.lua", "return 'newest'"}, {"image/a.png", randomBytes(2000, 2)}};
  publish(signedBy("k3", "1.0.0.6", newest));
  LaunchResult updated = launch(shipped);
  ASSERT_TRUE(updated.handedOver()) << updated.describe();
  expectInstalled(newest);
  EXPECT_TRUE(updated.trace.gets("keychange").empty()) << updated.describe();
  EXPECT_EQ(preferences()["AcceptedResVersion." + k3], "1.0.0.6");

  // A release signed by the key rotated away from is refused: k0 is trusted no more.
  publish(signedBy("k0", "1.0.0.7", first));
  LaunchResult stale = launch({"--set", "ResourcePublicKey=" + k0, "--answer", "2"});
  EXPECT_FALSE(stale.handedOver());
  EXPECT_FALSE(stale.trace.named("bad_signature").empty());
  ASSERT_FALSE(stale.trace.named("key_change_refused").empty()) << stale.describe();
  EXPECT_EQ(stale.trace.named("key_change_refused")[0].value("reason", ""), "unknown_key");
}

}  // namespace
}  // namespace e2e
