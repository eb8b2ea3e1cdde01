// Key rotation: the keys a device trusts, and a launch that finds the server configuration signed
// by a key it does not trust following the publisher's key chain beside it, on the manual clock.

#include "launcher/launch/trust/key_rotation.h"

#include <gtest/gtest.h>

#include "launcher/launch/run/updater.h"
#include "launcher/launch/trust/signed_documents.h"
#include "launcher/launch/update_app.h"
#include "support/launch_harness.h"
#include "support/test_signer.h"

namespace launcher::launch {
namespace {

using platform::FakeHttpReply;
using platform::FakeHttpRule;
using testing_support::LaunchHarness;
using testing_support::TestSigner;

constexpr int64_t kWallStart = 1766458800;  // the harness's wall clock at the start
const std::string kDocumentName = "arealist_com.tz.brenq.larkmoornew3_1.0.5.xml";  // the harness's bundle and app
// The number after _t is the wall clock's starting second, so these addresses have to change
// together with kWallStart.
const std::string kChainUrl1 = "http://h1.example/serverlist/keychange.txt?_t=1766458800";
const std::string kChainUrl2 = "http://h2.example/serverlist/keychange.txt?_t=1766458800";
const std::string kDocument =
    "<?xml version=\"1.0\"?>\n<areas><area id=\"1\" name=\"one\"/></areas>\n"
    "<config><forceupgrade>0</forceupgrade></config>\n";

// Converts through unsigned char because toupper is undefined for a negative char.
std::string upper(std::string hex) {
  for (char& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return hex;
}

TEST(KeyRotationTest, TrustedKeysAreTheShippedOnesWithTheirRotationsApplied) {
  const TestSigner a(1), b(2), c(3);
  const std::string A = a.publicKeyHex(), B = b.publicKeyHex(), C = c.publicKeyHex();
  struct Case {
    std::string name, key, keys;
    std::vector<std::pair<std::string, std::string>> prefs;
    std::string trusted;
  };
  // The expected text is lower case, with the single key first, then the list, and without
  // duplicates: key A beside the list " B ,A," gives "A,B". A stored rotation replaces its key in
  // place, and two keys that lead to the same successor become one entry. Malformed entries are
  // passed through unchanged.
  const Case cases[] = {
      {"none", "", "", {}, ""},
      {"one key, either case", upper(A), "", {}, A},
      {"a list beside it", A, " " + B + " ," + upper(A) + ",", {}, A + "," + B},
      {"the list alone", "", B, {}, B},
      {"the shipped key rotated away from", A, B, {{"RotatedResourceKey." + A, C}}, C + "," + B},
      {"two keys rotated to the same one", A, B,
       {{"RotatedResourceKey." + A, C}, {"RotatedResourceKey." + B, upper(C)}}, C},
      {"a rotation of a key the app no longer ships", B, "", {{"RotatedResourceKey." + A, C}}, B},
      {"an unusable record", A, "", {{"RotatedResourceKey." + A, "zz"}}, A},
      {"a malformed key", A.substr(1), "", {}, A.substr(1)},
      {"a malformed list entry", A, B + ",xyz", {}, A + "," + B + ",xyz"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    platform::Globals globals;
    platform::MemoryPreferences prefs;
    // An empty column leaves the setting absent instead of setting it to an empty text.
    if (!k.key.empty()) globals.set(Updater::kPublicKeySetting, k.key);
    if (!k.keys.empty()) globals.set(kPublicKeysSetting, k.keys);
    for (const auto& [name, value] : k.prefs) prefs.setString(name, value);
    const std::string trusted = trustedKeys(globals, prefs);
    EXPECT_EQ(trusted, k.trusted);
    // rfind with position 0 tests whether the row's name starts with "a malformed", so renaming
    // such a row changes what is expected of it. Those rows yield text that isKeyList must reject.
    EXPECT_EQ(isKeyList(trusted), !k.trusted.empty() && k.name.rfind("a malformed", 0) != 0);
  }
}

TEST(KeyRotationTest, OnlyAKeyListAtTheConfigurationsFolderIsTheChain) {
  // What follows the last slash of the path is replaced and the query is kept, so an address
  // without a query gets none.
  EXPECT_EQ(keyChainUrlOf("http://h/serverlist/arealist_b_1.xml?_t=5"), "http://h/serverlist/keychange.txt?_t=5");
  EXPECT_EQ(keyChainUrlOf("http://h/arealist_b_1.xml"), "http://h/keychange.txt");
}

// A launch whose app ships key 0, against configuration hosts that serve `document` signed by
// `signer` and `chain` as the key chain (empty: 404).
struct RotationLaunch {
  RotationLaunch(const TestSigner& shipped, const TestSigner& signer, const std::string& chain,
                 const std::string& document = kDocument) {
    h.addDemoArchives();
    // The patterns do not overlap: an envelope's address contains ".xml.sig?" and therefore not
    // ".xml?".
    h.http.addRule(FakeHttpRule{".xml?", FakeHttpReply::completed(200, document), 0.05, -1});
    h.http.addRule(FakeHttpRule{".xml.sig?", FakeHttpReply::completed(200, signer.envelope(kDocumentName, "", "", document)), 0.05, -1});
    h.http.addRule(FakeHttpRule{"keychange.txt", chain.empty() ? FakeHttpReply::completed(404, "")
                                                               : FakeHttpReply::completed(200, chain), 0.05, -1});
    supplied = {{"HOSTS", "http://h1.example/serverlist,http://h2.example/serverlist"},
                {"SPLASHIMAGES", ""},
                {"IS_DOWNLOAD_PACKAGE", "false"},
                {"ResourcePublicKey", shipped.publicKeyHex()}};
  }
  // Starts with whatever supplied and h hold by now, so a test makes its changes to settings and
  // preferences between construction and this call.
  void run(double seconds) {
    h.start(supplied);
    h.advance(seconds);
  }
  // Keeps GET requests alone, so that a request by another method cannot shift the positions the
  // tests index.
  std::vector<std::string> getUrls() const {
    std::vector<std::string> urls;
    for (const auto& r : h.http.records())
      if (r.method == platform::HttpMethod::Get) urls.push_back(r.url);
    return urls;
  }
  // Joins two fields of each event with this name as "a b", in the order traced, so one comparison
  // checks both values and sequence.
  std::vector<std::string> traced(const std::string& event, const std::string& a, const std::string& b) const {
    std::vector<std::string> out;
    for (const auto* r : h.trace.of(event)) out.push_back(r->field(a).toText() + " " + r->field(b).toText());
    return out;
  }
  // Works the keys out afresh from the settings and preferences as the launch left them, so it
  // shows what a next launch would trust.
  std::string trusted() { return trustedKeys(h.globals, h.prefs); }

  LaunchHarness h;
  LaunchHarness::Supplied supplied;
};

TEST(KeyRotationTest, ADeviceThreeRotationsBehindFollowsTheChainInOneLaunch) {
  const TestSigner k0(10), k1(11), k2(12), k3(13);
  // An older, unrelated rotation first: a chain lists every one the publisher made.
  const TestSigner old(9);
  // The links are joined in order: old to k0, k0 to k1, k1 to k2, k2 to k3. The first starts from
  // a key this device does not trust, and has to be passed over without counting as a refusal. The
  // third has a not-before 100 seconds in the past, so it applies.
  const std::string chain = old.keyChange(k0.publicKeyHex()) + k0.keyChange(k1.publicKeyHex()) +
                            k1.keyChange(k2.publicKeyHex(), kWallStart - 100) + k2.keyChange(k3.publicKeyHex());
  RotationLaunch launch(k0, k3, chain);
  // The highest accepted version is stored per key, so it has to be carried over when the key
  // changes.
  launch.h.prefs.setString(highestAcceptedKey(k0.publicKeyHex()), "1.0.0.7");
  launch.run(1);

  ASSERT_EQ(launch.h.trace.count("handover"), 1u) << "the document was applied in this launch";
  EXPECT_EQ(launch.h.trace.count("bad_signature"), 0u);
  EXPECT_EQ(launch.h.trace.count("key_change_refused"), 0u);
  EXPECT_EQ(launch.traced("key_rotated", "from", "to"),
            (std::vector<std::string>{k0.publicKeyHex() + " " + k1.publicKeyHex(),
                                      k1.publicKeyHex() + " " + k2.publicKeyHex(),
                                      k2.publicKeyHex() + " " + k3.publicKeyHex()}));
  const std::vector<std::string> urls = launch.getUrls();
  ASSERT_EQ(urls.size(), 3u) << "document, envelope, chain: one request more than a device up to date";
  EXPECT_EQ(urls[2], kChainUrl1);
  // The chain is the last request, and it carries its own bounds on body size and waiting time.
  EXPECT_EQ(launch.h.http.records().back().maxBodyBytes, 32768);
  EXPECT_EQ(launch.h.http.records().back().timeout, 30);
  const auto& flushed = launch.h.prefs.flushed();
  ASSERT_TRUE(flushed.count("RotatedResourceKey." + k0.publicKeyHex()));
  // The record leads from the shipped key straight to the last one; k1 and k2 do not appear in it.
  EXPECT_EQ(flushed.at("RotatedResourceKey." + k0.publicKeyHex()), k3.publicKeyHex());
  ASSERT_TRUE(flushed.count(highestAcceptedKey(k3.publicKeyHex())));
  EXPECT_EQ(flushed.at(highestAcceptedKey(k3.publicKeyHex())), "1.0.0.7") << "the bar moved with the key";
  EXPECT_EQ(launch.trusted(), k3.publicKeyHex()) << "the shipped key is no longer trusted";
}

TEST(KeyRotationTest, AChainThatDoesNotLeadFromATrustedKeyIsRefusedAndTheLaunchGoesOnAsAFailedSignature) {
  const TestSigner k0(10), k1(11), k3(13), stranger(20);
  std::string forged = stranger.keyChange(k3.publicKeyHex());  // "from: stranger"; rewritten to claim k0
  // Swaps the first key in the text, the 64 hex digits of the sender, for k0. The signature is
  // still the stranger's, so the link names a trusted key that did not sign it.
  forged.replace(forged.find(stranger.publicKeyHex()), 64, k0.publicKeyHex());
  struct Case {
    // The reason is the one expected in key_change_refused for host 1's chain. It is empty where
    // that chain is valid and followed but ends too early.
    std::string name, chain, reason;
    int64_t wallAdvance;  // seconds on the clock before the launch
  };
  const Case cases[] = {
      {"signed by an unknown key", stranger.keyChange(k3.publicKeyHex()), "unknown_key", 0},
      {"from the trusted key but not signed by it", forged, "invalid", 0},
      {"not-before still ahead", k0.keyChange(k3.publicKeyHex(), kWallStart + 3600), "not_yet", 0},
      {"a chain that stops short of the signing key", k0.keyChange(k1.publicKeyHex()), "", 0},
      {"not a chain", "launcher-keychange-v1\nfrom: x\n", "unreadable", 0},
      {"no chain (404)", "", "missing", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // In every row the document is signed by k3, and no row's chain brings the device to trust k3,
    // so the document must be refused throughout.
    RotationLaunch launch(k0, k3, c.chain);
    launch.h.prefs.setString(highestAcceptedKey(k0.publicKeyHex()), "1.0.0.7");
    launch.run(1);

    EXPECT_EQ(launch.h.trace.count("handover"), 0u);
    const std::vector<std::string> urls = launch.getUrls();
    // Three requests for each of the two hosts make six; the rest belong to the later attempts,
    // which ask for documents again.
    ASSERT_GE(urls.size(), 9u);
    // Host 1: document, envelope, chain; host 2 the same; after that no chain is asked for again.
    EXPECT_EQ(urls[2], kChainUrl1);
    EXPECT_EQ(urls[5], kChainUrl2);
    size_t chains = 0;
    // The comparison adds 1 for each address that contains the chain's name.
    for (const auto& url : urls) chains += url.find("keychange.txt") != std::string::npos;
    EXPECT_EQ(chains, 2u);
    EXPECT_EQ(launch.traced("bad_signature", "reason", "url").front(),
              "invalid http://h1.example/serverlist/" + kDocumentName + ".sig?_t=1766458800");
    // Here host 1's chain moves the trust from k0 to k1, which still does not verify a document
    // signed by k3. Host 2 then offers the same single link, which starts at k0.
    if (c.reason.empty()) {
      // Host 2's chain has no link from where host 1's led.
      EXPECT_EQ(launch.traced("key_change_refused", "reason", "url"),
                std::vector<std::string>{"unknown_key " + kChainUrl2});
      EXPECT_EQ(launch.trusted(), k1.publicKeyHex()) << "the link it holds is followed all the same";
    } else {
      // One refusal for each host, with the trusted key and the stored preferences left as they
      // were.
      ASSERT_EQ(launch.h.trace.count("key_change_refused"), 2u);
      EXPECT_EQ(launch.traced("key_change_refused", "reason", "url").front(), c.reason + " " + kChainUrl1);
      EXPECT_EQ(launch.trusted(), k0.publicKeyHex());
      EXPECT_EQ(launch.h.trace.count("key_rotated"), 0u);
      EXPECT_EQ(launch.h.prefs.getString("RotatedResourceKey." + k0.publicKeyHex(), ""), "");
    }
    EXPECT_FALSE(launch.h.globals.has("AREA_LIST")) << "nothing of the document was applied";
    // The usual failed attempts to the retry alert.
    launch.h.advance(3);
    ASSERT_EQ(launch.h.native.alerts.size(), 1u);
    // The title says "network error": the player sees a failed signature as an ordinary connection
    // problem.
    EXPECT_EQ(launch.h.native.alerts[0].title, "網路錯誤");
  }
}

TEST(KeyRotationTest, ANotBeforeThatHasPassedIsTrusted) {
  const TestSigner k0(10), k1(11);
  // The bound is inclusive: a link applies from the very second it names, so a not-before equal to
  // the clock's start is already valid.
  for (const int64_t notBefore : {kWallStart, kWallStart - 1}) {
    SCOPED_TRACE(notBefore);
    RotationLaunch launch(k0, k1, k0.keyChange(k1.publicKeyHex(), notBefore));
    launch.run(1);
    EXPECT_EQ(launch.h.trace.count("handover"), 1u);
    EXPECT_EQ(launch.trusted(), k1.publicKeyHex());
  }
}

TEST(KeyRotationTest, ARotationDoesNotReopenARollback) {
  const TestSigner k0(10), k1(11), k2(12);
  const std::string older = "<?xml version=\"1.0\"?>\n<areas><area id=\"1\" name=\"one\"/></areas>\n"
                            "<resources resversion=\"1.0.0.5\" appversion=\"1.0.5\">http://m1</resources>\n";
  RotationLaunch launch(k0, k2, k0.keyChange(k1.publicKeyHex()) + k1.keyChange(k2.publicKeyHex()), older);
  launch.supplied["IS_DOWNLOAD_PACKAGE"] = "true";
  launch.h.prefs.setString("resversion", "1.0.5_1.0.0.7");
  launch.h.prefs.setString(highestAcceptedKey(k0.publicKeyHex()), "1.0.0.7");
  launch.run(2);

  EXPECT_EQ(launch.h.trace.count("key_rotated"), 2u);
  EXPECT_EQ(launch.traced("rollback", "version", "highest"), std::vector<std::string>{"1.0.0.5 1.0.0.7"});
  // The refused document names this mirror, so a request to it would mean its resources were used.
  for (const auto& url : launch.getUrls()) EXPECT_EQ(url.find("http://m1"), std::string::npos) << url;
  EXPECT_EQ(launch.h.trace.count("handover"), 1u) << "the device keeps what it holds";
  EXPECT_EQ(launch.h.prefs.getString(highestAcceptedKey(k2.publicKeyHex()), ""), "1.0.0.7");
}

TEST(KeyRotationTest, ADocumentSignedByAnyShippedKeyIsAcceptedWithoutAChain) {
  const TestSigner k0(10), k1(11);
  RotationLaunch launch(k0, k1, "");
  // The signer stands in the shipped list beside k0, so the signature verifies directly and the
  // missing chain does not matter.
  launch.supplied["ResourcePublicKeys"] = k1.publicKeyHex();
  launch.run(1);
  EXPECT_EQ(launch.h.trace.count("handover"), 1u);
  EXPECT_EQ(launch.getUrls().size(), 2u) << "no chain is asked for";
  EXPECT_EQ(launch.trusted(), k0.publicKeyHex() + "," + k1.publicKeyHex());
}

}  // namespace
}  // namespace launcher::launch
