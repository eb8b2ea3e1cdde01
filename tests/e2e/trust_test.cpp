// The real launcher against published mirrors, signed with a real key or not: what the network can
// and cannot make a device do. The server configuration cannot move the download folder, a link
// in it leads nowhere, a signed device installs only what the key vouches for and never goes back
// to an older signed release, and an unsigned or expired configuration is a failed attempt.

#include <unistd.h>

#include <ctime>
#include <functional>

#include "e2e/e2e_fixture.h"
#include "signing.h"

namespace mirror = launcher::mirror;

namespace e2e {
namespace {

class TrustTest : public E2eTest {
 protected:
  // Each test gets a fresh key pair: the private half goes to a file that signed releases name,
  // the public half is kept as hex for the launcher's setting. The wrapper around
  // serveWithMirror() matters because a fatal failure inside a helper returns only from that
  // helper.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(serveWithMirror());
    auto key = mirror::SigningKey::generate();
    ASSERT_TRUE(key);
    keyFile_ = work_.path() + "resource.key";
    writeWhole(keyFile_, key->privateKeyPem());
    publicHex_ = key->publicKeyHex();
  }

  // Only releases built here carry the key file; the tests that construct a Release directly
  // publish without one.
  Release signedRelease(const std::string& version, Tree tree) {
    Release r(version, std::move(tree));
    r.signKeyFile = keyFile_;
    return r;
  }
  // The key reaches the launcher only through this setting, so a plain launch() is a device
  // without a key.
  std::vector<std::string> withKey(std::vector<std::string> extra = {}) {
    extra.insert(extra.end(), {"--set", "ResourcePublicKey=" + publicHex_});
    return extra;
  }
  // Keeps trace order and one entry per event, with an event lacking a reason kept as "", so
  // comparing the whole vector checks the number of failures as well as their cause.
  std::vector<std::string> reasons(const Trace& trace) const {
    std::vector<std::string> out;
    for (const auto& l : trace.named("bad_signature")) out.push_back(l.value("reason", ""));
    return out;
  }

  std::string keyFile_, publicHex_;
};

TEST_F(TrustTest, ASignedDeviceInstallsTheSignedReleaseAndNeverGoesBackToAnOlderOne) {
  const Tree newer = {{"script/main.lua", "return 'new'"}, {"image/a.png", randomBytes(3000, 1)}};
  const Tree older = {{"script/main.lua", "return 'old'"}, {"image/a.png", randomBytes(3000, 2)}};
  publish(signedRelease("1.0.0.10", newer));
  LaunchResult first = launch(withKey());
  ASSERT_EQ(first.exitCode, 0) << first.describe();
  ASSERT_TRUE(first.handedOver()) << first.describe();
  expectInstalled(newer);
  EXPECT_EQ(preferences()["AcceptedResVersion." + publicHex_], "1.0.0.10");
  EXPECT_TRUE(first.trace.named("bad_signature").empty()) << first.describe();

  // A genuine, signed older release (1.0.0.9 is below 1.0.0.10 number by number) is named again.
  publish(signedRelease("1.0.0.9", older));
  LaunchResult second = launch(withKey());
  ASSERT_EQ(second.exitCode, 0) << second.describe();
  ASSERT_TRUE(second.handedOver()) << second.describe();
  // Here the event reports a refused older release, with the version offered and the highest one
  // accepted, and the launch still hands over to the game with what is installed.
  ASSERT_EQ(second.trace.named("rollback").size(), 1u) << second.describe();
  EXPECT_EQ(second.trace.named("rollback")[0].value("version", ""), "1.0.0.9");
  EXPECT_EQ(second.trace.named("rollback")[0].value("highest", ""), "1.0.0.10");
  EXPECT_TRUE(second.trace.gets("md5").empty()) << "no manifest is even asked for";
  expectInstalled(newer);
  EXPECT_EQ(preferences()["resversion"], "1.0.5_1.0.0.10");
}

TEST_F(TrustTest, ASignedMirrorInstallsOnlyWithItsGenuineSha256List) {
  // The publisher writes the list plain and compressed and its document announces the compressed
  // one, which is the one this launcher reads (envelope with its size first); the plain list is
  // for launchers that predate the announcement.
  const Tree tree = {{"script/main.lua", "return 'listed'"}, {"image/a.png", randomBytes(3000, 4)}};
  const std::string version = siteRoot() + "res/1.0.0.1/";
  const std::string list = version + "md5zh_TW.zip.sha256.zip";
  struct Case {
    std::string name;
    std::function<void()> tamper;
    std::string reason;  // of bad_signature on every attempt; "" for a genuine mirror
  };
  // The lambdas hold references to the paths above and run later, inside the loop. An empty reason
  // marks a case that must install; the others must fail with exactly that reason.
  const Case cases[] = {
      {"genuine", [] {}, ""},
      {"list removed", [&] { fs::remove(list); }, "missing"},
      {"list envelope removed", [&] { fs::remove(list + ".sized.sig"); }, "missing"},
      {"list changed under its envelope",
       [&] {
         // Flipping one bit in the middle keeps the length, so the size still matches and only the
         // digest can give the change away. The next case appends four bytes instead and is caught
         // by size.
         std::string bytes = readWhole(list);
         bytes[bytes.size() / 2] ^= 1;
         writeWhole(list, bytes);
       },
       "digest"},
      {"list longer than its signed size", [&] { writeWhole(list, readWhole(list) + "more"); }, "size"},
      {"the plain list removed, which only older launchers read",
       [&] {
         fs::remove(version + "md5zh_TW.zip.sha256");
         fs::remove(version + "md5zh_TW.zip.sha256.sig");
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The order matters. Without wiping the device, the last case could pass on files the first
    // one installed. Clearing the published folder and publishing again undoes the previous case's
    // damage, and tampering must follow because it edits the files just published.
    fs::remove_all(writable());  // a new device each time
    fs::remove_all(siteRoot() + "res");
    publish(signedRelease("1.0.0.1", tree));
    c.tamper();
    // The answer is for the alert the tampered cases end at. The exit code is 0 either way, so it
    // is handedOver() that tells an install from a refusal.
    LaunchResult result = launch(withKey({"--answer", "2"}));
    EXPECT_EQ(result.exitCode, 0) << result.describe();
    EXPECT_EQ(result.trace.gets("md5zh_TW.zip.sha256.zip.sized.sig").size(), 1u) << "once per attempt" << result.describe();
    EXPECT_TRUE(result.trace.gets("md5zh_TW.zip.sha256.sig").empty()) << "not the plain list" << result.describe();
    if (c.reason.empty()) {
      ASSERT_TRUE(result.handedOver()) << result.describe();
      expectInstalled(tree);
      EXPECT_TRUE(result.trace.named("bad_signature").empty()) << result.describe();
      EXPECT_TRUE(result.trace.named("bad_sha256").empty()) << result.describe();
      continue;
    }
    EXPECT_FALSE(result.handedOver());
    EXPECT_EQ(reasons(result.trace), std::vector<std::string>{c.reason}) << result.describe();
    EXPECT_TRUE(result.trace.gets("image/a.png").empty()) << "no file of an unvouched mirror";
    ASSERT_EQ(result.trace.named("alert").size(), 1u);
    EXPECT_EQ(result.trace.named("alert")[0].value("message", ""), "連接資原始伺服器失敗,請檢查您的網路。");
  }
}

TEST_F(TrustTest, WithAKeyAnUnsignedOrExpiredConfigurationIsAFailedAttemptOnEveryHost) {
  struct Case {
    std::string name;
    bool removeSignature;
    int64_t expires;
    std::string reason;
  };
  // Expiry is in seconds since the epoch, so the second case is signed but ran out a minute before
  // the test began.
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  const Case cases[] = {
      {"unsigned", true, 0, "missing"},
      {"expired", false, now - 60, "expired"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Release r = signedRelease("1.0.0.1", {{"a.png", "a"}});
    r.expires = c.expires;
    publish(r);
    const std::string document = siteRoot() + "serverlist/arealist_" + kBundle + "_" + kAppVersion + ".xml";
    // Removed only after publishing, which leaves a document that is served normally but has no
    // envelope beside it.
    if (c.removeSignature) fs::remove(document + ".sig");
    LaunchResult result = launch(withKey({"--answer", "2"}));
    EXPECT_EQ(result.exitCode, 0) << result.describe();
    EXPECT_FALSE(result.handedOver());
    // The filter matches a document and its ".sig" alike, so 11 attempts make 22 requests. The 11
    // equal reasons below show that no attempt was accepted or failed for another cause.
    EXPECT_EQ(result.trace.gets("arealist_").size(), 22u) << "eleven documents and their envelopes";
    EXPECT_TRUE(result.trace.gets("md5").empty()) << "nothing of the document was trusted";
    EXPECT_EQ(reasons(result.trace), std::vector<std::string>(11, c.reason));
    ASSERT_EQ(result.trace.named("alert").size(), 1u);
    EXPECT_EQ(result.trace.named("alert")[0].value("title", ""), "網路錯誤");
  }
}

TEST_F(TrustTest, TheServerConfigurationCannotMoveTheDownloadFolder) {
  const std::string elsewhere = work_.path() + "elsewhere/";
  Release r("1.0.0.1", {{"script/main.lua", "return 1"}, {"a.png", "a"}});
  // The release is unsigned and the launch has no key, so the refusal does not depend on signing.
  // Exactly one refused setting is expected, reported in upper case, which means "forceupgrade"
  // beside it is not refused.
  r.config = {{"download_path", elsewhere}, {"forceupgrade", "0"}};
  publish(r);
  LaunchResult result = launch();
  ASSERT_EQ(result.exitCode, 0) << result.describe();
  ASSERT_TRUE(result.handedOver()) << result.describe();
  expectInstalled(r.main);
  EXPECT_FALSE(fs::exists(elsewhere));
  ASSERT_EQ(result.trace.named("refused_setting").size(), 1u);
  EXPECT_EQ(result.trace.named("refused_setting")[0].value("name", ""), "DOWNLOAD_PATH");
}

TEST_F(TrustTest, ALinkInsideTheDownloadFolderLeadsNowhere) {
  const std::string outside = work_.path() + "outside/";
  // The link's target must exist: a write that followed the link would then succeed and show up in
  // the folder, whereas a dangling link could fail by itself and prove nothing. The download
  // folder is made by hand because no launch has run yet.
  fs::create_directories(outside);
  fs::create_directories(downloadFolder());
  ASSERT_EQ(::symlink(outside.c_str(), (downloadFolder() + "image").c_str()), 0);
  publish(Release("1.0.0.1", {{"image/a.png", randomBytes(500, 3)}, {"b.png", "b"}}));
  // One file lies behind the link and one beside it, so the launch has to store "b.png" and still
  // end at the alert because "image/a.png" could not be stored.
  LaunchResult result = launch({"--answer", "2"});
  EXPECT_EQ(result.exitCode, 0) << result.describe();
  EXPECT_FALSE(result.handedOver());
  EXPECT_TRUE(readTree(outside).empty()) << "nothing was written through the link";
  EXPECT_EQ(readWhole(downloadFolder() + "b.png"), "b") << "the rest of the tree still arrives";
  ASSERT_EQ(result.trace.named("alert").size(), 1u);
  EXPECT_EQ(result.trace.named("alert")[0].value("message", ""), "資源下載錯誤,請檢查您的網路。");
}

}  // namespace
}  // namespace e2e
