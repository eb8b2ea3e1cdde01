// The signed envelope: one reading of its text, what it binds (bytes, name, version, locale,
// expiry), and the highest version accepted under a key, which a signed device never goes below.

#include "launcher/launch/trust/signed_documents.h"

#include <gtest/gtest.h>

#include "launcher/formats/signed_envelope.h"
#include "launcher/launch/run/manifest.h"
#include "launcher/launch/update_app.h"
#include "launcher/launch/version_gate.h"
#include "launcher/platform/digest.h"
#include "support/launch_harness.h"
#include "support/signed_list.h"
#include "support/temp_dir.h"
#include "support/test_signer.h"
#include "updater_harness.h"

namespace launcher::launch {
namespace {

using testing_support::readText;
using testing_support::shaListOf;
using testing_support::TestSigner;
using testing_support::writeText;

const std::string kDigest(64, 'a');

TEST(SignedEnvelopeTest, OnlyTheCanonicalFormReads) {
  const TestSigner signer;
  const std::string good = signer.envelope("md5zh_TW.zip", "1.0.0.2", "zh_TW", "bytes", 1800000000);
  ASSERT_TRUE(formats::parseEnvelope(good));
  EXPECT_EQ(formats::parseEnvelope(good)->fields.version, "1.0.0.2");
  // Replaces the first match only. If `from` does not occur, find() gives npos and replace()
  // throws, so a case whose pattern no longer fits the envelope text fails loudly instead of
  // testing an unchanged envelope.
  const auto replacedIn = [](std::string s, const std::string& from, const std::string& to) {
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  const auto replaced = [&](const std::string& from, const std::string& to) { return replacedIn(good, from, to); };
  // The form with a size line; the signature is not checked here, only the form.
  const std::string sized = signer.sizedEnvelope("md5zh_TW.zip", "1.0.0.2", "zh_TW", "bytes", 1800000000);
  // The signed size is the length of "bytes", 5, and the cases below rely on the line "size: 5".
  ASSERT_EQ(formats::parseEnvelope(sized)->fields.size, std::optional<int64_t>(5));
  const auto sizedReplaced = [&](const std::string& from, const std::string& to) {
    return replacedIn(sized, from, to);
  };
  struct Case {
    std::string name, text;
    bool reads;
  };
  // Most cases change one detail of an envelope that reads, so a wrong result points at that
  // detail. Version and locale go together: both absent is the configuration's form, one alone is
  // refused. A size may have 15 digits at most, so 999999999999999 reads and 1000000000000000 does
  // not. One carriage return is enough to refuse the text, as is a digest of the right length in
  // capitals.
  const Case cases[] = {
      {"as written", good, true},
      {"the configuration's form", signer.envelope("arealist_b_1.0.5.xml", "", "", "x"), true},
      {"another envelope version", replaced("launcher-signed-v1", "launcher-signed-v2"), false},
      {"fields out of order", replaced("version: 1.0.0.2\nlocale: zh_TW\n", "locale: zh_TW\nversion: 1.0.0.2\n"), false},
      {"a field twice", replaced("file: md5zh_TW.zip\n", "file: md5zh_TW.zip\nfile: md5zh_TW.zip\n"), false},
      {"an unknown field", replaced("sha256: ", "note: x\nsha256: "), false},
      {"carriage returns", replaced("\n", "\r\n"), false},
      {"a space in a value", replaced("zh_TW\n", "zh TW\n"), false},
      {"two spaces after the colon", replaced("file: ", "file:  "), false},
      {"an upper-case digest", replaced(formats::sha256Hex("bytes"), std::string(64, 'A')), false},
      {"a leading zero in the expiry", replaced("expires: 1", "expires: 01"), false},
      {"no final line feed", good.substr(0, good.size() - 1), false},
      {"something after the signature", good + "x\n", false},
      {"version without locale", replaced("locale: zh_TW\n", ""), false},
      {"nothing", "", false},
      {"too long", good + std::string(formats::kMaxEnvelopeBytes, '\n'), false},
      {"with a size", sized, true},
      {"with a size of 0", sizedReplaced("size: 5\n", "size: 0\n"), true},
      {"the size before the expiry", sizedReplaced("expires: 1800000000\nsize: 5\n", "size: 5\nexpires: 1800000000\n"), false},
      {"the size after the digest", sizedReplaced("size: 5\nsha256: " + formats::sha256Hex("bytes") + "\n",
                                                  "sha256: " + formats::sha256Hex("bytes") + "\nsize: 5\n"), false},
      {"the size twice", sizedReplaced("size: 5\n", "size: 5\nsize: 5\n"), false},
      {"a leading zero in the size", sizedReplaced("size: 5\n", "size: 05\n"), false},
      {"a signed size", sizedReplaced("size: 5\n", "size: +5\n"), false},
      {"a negative size", sizedReplaced("size: 5\n", "size: -5\n"), false},
      {"a size with a unit", sizedReplaced("size: 5\n", "size: 5B\n"), false},
      {"an empty size", sizedReplaced("size: 5\n", "size: \n"), false},
      {"a size of 16 digits", sizedReplaced("size: 5\n", "size: 1000000000000000\n"), false},
      {"a size of 15 digits", sizedReplaced("size: 5\n", "size: 999999999999999\n"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the form is asked about. The changed texts would not verify either, but parseEnvelope()
    // is given no key and its result cannot depend on that.
    EXPECT_EQ(formats::parseEnvelope(c.text).has_value(), c.reads);
  }
}

// The pair envelope the publisher writes before it replaces a document: it accepts either of the
// two documents it names and nothing else, reads only in its own form, and a reader of the plain
// envelope refuses it (so neither can stand for the other).
TEST(SignedEnvelopeTest, ThePairEnvelopeAcceptsEitherOfItsTwoDocumentsAndNothingElse) {
  const TestSigner signer, stranger(9);
  const std::string file = "arealist_b_1.0.5.xml";
  // Builds and signs a pair envelope over the digests of the two texts. pairEnvelopeMessage()
  // gives an empty message when it cannot name a pair, and that is passed on as an empty text so
  // that nothing is signed in that case.
  const auto pair = [&](const TestSigner& by, const std::string& name, std::optional<int64_t> expires,
                        const std::string& before, const std::string& after) {
    const std::string message =
        formats::pairEnvelopeMessage({name, expires, formats::sha256Hex(before), formats::sha256Hex(after)});
    return message.empty() ? std::string() : formats::envelopeText(message, by.sign(message));
  };
  const std::string good = pair(signer, file, 1800000000, "old", "new");
  ASSERT_TRUE(formats::parsePairEnvelope(good));
  EXPECT_FALSE(formats::parseEnvelope(good)) << "a reader of the plain envelope refuses it";
  EXPECT_FALSE(formats::parsePairEnvelope(signer.envelope(file, "", "", "new"))) << "and the other way round";
  EXPECT_EQ(pair(signer, file, std::nullopt, "same", "same"), "") << "two equal digests are no pair";
  const std::string oneDigest = [&] {
    std::string s = good;
    // Removes the first digest line whole: 8 characters of label, 64 of digest and the line feed.
    // What is left names a single document, and the pair form must not read with one.
    s.erase(s.find("sha256: "), 8 + 64 + 1);
    return s;
  }();
  EXPECT_FALSE(formats::parsePairEnvelope(oneDigest));
  EXPECT_FALSE(formats::parsePairEnvelope(good + "x\n"));
  struct Case {
    std::string name, document, pairText;
    ExpectedDocument expected;
    std::optional<std::string> refusal;
  };
  // A configuration is expected by file name alone; its version and locale are empty. The last
  // case expects a version and a locale instead, and there the pair form is refused as unreadable
  // even though it names the right file and digest.
  const ExpectedDocument configuration{file, "", ""};
  const Case cases[] = {
      {"the document before", "old", good, configuration, std::nullopt},
      {"the document after", "new", good, configuration, std::nullopt},
      {"a third document", "other", good, configuration, "digest"},
      {"a stranger's pair", "new", pair(stranger, file, std::nullopt, "old", "new"), configuration, "invalid"},
      {"another file's pair", "new", pair(signer, "arealist_b_1.0.6.xml", std::nullopt, "old", "new"), configuration,
       "file"},
      {"expired", "new", pair(signer, file, 1000, "old", "new"), configuration, "expired"},
      {"a plain envelope in its place", "new", signer.envelope(file, "", "", "new"), configuration, "unreadable"},
      {"for a manifest", "new", good, {file, "1.0.0.2", "zh_TW"}, "unreadable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The clock is given as 1500, so the pair that expires at 1000 is past its time while the one
    // expiring at 1800000000 is not. A pair without an expiry is not limited in time.
    EXPECT_EQ(pairEnvelopeRefusal(signer.publicKeyHex(), c.document, c.pairText, c.expected, 1500), c.refusal);
  }
}

TEST(SignedEnvelopeTest, VersionsCompareNumberByNumber) {
  struct Case {
    std::string a, b;
    std::optional<int> order;
  } cases[] = {
      {"1.0.0.10", "1.0.0.9", 1}, {"1.0.0.2", "1.0.0.2", 0}, {"1.0.0.1", "1.0.0.2", -1}, {"1.0", "1.0.0.0", 0},
      {"2", "1.9.9.9", 1},        {"1.0.0.x", "1.0.0.1", std::nullopt}, {"", "1", std::nullopt},
      {"1..2", "1.0.2", std::nullopt}, {"-1", "0", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " vs " + c.b);
    EXPECT_EQ(formats::compareVersions(c.a, c.b), c.order);
  }
}

TEST(SignedEnvelopeTest, EachBoundFieldIsChecked) {
  const TestSigner signer, stranger(9);
  const std::string doc = "manifest bytes";
  const ExpectedDocument expected{"md5zh_TW.zip", "1.0.0.2", "zh_TW"};
  struct Case {
    std::string name, envelope;
    std::optional<std::string> refusal;
  };
  // Each envelope differs from the expected document in one respect, so each reason can be traced
  // to one check. With the clock at 1000000, an expiry of 1000001 is still good and one of 1000000
  // is already over: the named second itself no longer counts. The last case signs a size of 15
  // for a document of 14 bytes.
  const Case cases[] = {
      {"genuine", signer.envelope("md5zh_TW.zip", "1.0.0.2", "zh_TW", doc), std::nullopt},
      {"expiring later", signer.envelope("md5zh_TW.zip", "1.0.0.2", "zh_TW", doc, 1000001), std::nullopt},
      {"expired", signer.envelope("md5zh_TW.zip", "1.0.0.2", "zh_TW", doc, 1000000), "expired"},
      {"another key", stranger.envelope("md5zh_TW.zip", "1.0.0.2", "zh_TW", doc), "invalid"},
      {"other bytes", signer.envelope("md5zh_TW.zip", "1.0.0.2", "zh_TW", "older bytes"), "digest"},
      {"the other pack", signer.envelope("md51.zip", "1.0.0.2", "zh_TW", doc), "file"},
      {"another version", signer.envelope("md5zh_TW.zip", "1.0.0.1", "zh_TW", doc), "version"},
      {"another locale", signer.envelope("md5zh_TW.zip", "1.0.0.2", "zh_CN", doc), "locale"},
      {"not an envelope", signer.sign(doc), "unreadable"},
      {"sized", signer.sizedEnvelope("md5zh_TW.zip", "1.0.0.2", "zh_TW", doc), std::nullopt},
      {"sized, another length",
       signer.sizedEnvelope("md5zh_TW.zip", "1.0.0.2", "zh_TW", doc, std::nullopt, doc.size() + 1), "size"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(signedDocumentRefusal(signer.publicKeyHex(), doc, c.envelope, expected, 1000000), c.refusal);
    // The envelope alone: everything but the document's bytes.
    const auto alone = envelopeRefusal(signer.publicKeyHex(), c.envelope, expected, 1000000, nullptr);
    // Digest and size can only be judged against the document's bytes, so those two cases pass
    // when the envelope is examined alone. The others must give the same reason both ways, which
    // lets a caller turn an envelope down before it fetches the document.
    EXPECT_EQ(alone, c.refusal == "digest" || c.refusal == "size" ? std::nullopt : c.refusal);
  }
}

TEST(SignedEnvelopeTest, TheHighestAcceptedVersionOnlyRisesAndIsKeptPerKey) {
  platform::MemoryPreferences prefs;
  const std::string key(64, 'A'), other(64, 'b');
  EXPECT_FALSE(isRollback(prefs, key, "0.0.0.1")) << "nothing accepted yet";
  recordAccepted(prefs, key, "1.0.0.9");
  recordAccepted(prefs, key, "1.0.0.10");
  recordAccepted(prefs, key, "1.0.0.2");
  EXPECT_EQ(highestAccepted(prefs, key), "1.0.0.10");
  // Read from the flushed values, so the record is known to be written out and not merely held in
  // memory.
  EXPECT_EQ(prefs.flushed().at(highestAcceptedKey(key)), "1.0.0.10") << "persisted";
  EXPECT_EQ(highestAcceptedKey(key), highestAcceptedKey(std::string(64, 'a'))) << "hex in either case";
  EXPECT_TRUE(isRollback(prefs, key, "1.0.0.9"));
  // Once a version is on record, one that cannot be ordered counts as a rollback: it cannot be
  // shown to be at least as high. The recorded version itself is allowed, so the same release can
  // be run again.
  EXPECT_TRUE(isRollback(prefs, key, "not.a.version"));
  EXPECT_FALSE(isRollback(prefs, key, "1.0.0.10"));
  EXPECT_FALSE(isRollback(prefs, key, "1.0.1"));
  EXPECT_FALSE(isRollback(prefs, other, "0.0.0.1")) << "another publisher's key starts afresh";
}

TEST(SignedEnvelopeTest, EachChannelHoldsItsOwnBarAndTheDefaultKeepsItsPreferenceName) {
  platform::MemoryPreferences prefs;
  const std::string key(64, 'd');
  recordAccepted(prefs, key, "1.0.0.3");          // production
  recordAccepted(prefs, key, "1.0.0.7", "beta");  // then the beta channel
  // The full name is spelled out because existing records are found by it. Under another name a
  // device would find no record and accept any older version as its first.
  EXPECT_EQ(highestAcceptedKey(key), "AcceptedResVersion." + key) << "the default channel's name is unchanged";
  // Both records belong to the same key and are kept apart by the channel alone.
  EXPECT_EQ(prefs.flushed().at(highestAcceptedKey(key, "beta")), "1.0.0.7");
  struct Case {
    std::string channel, version;
    bool rollback;
  };
  for (const Case& c : std::vector<Case>{{"", "1.0.0.3", false},      // back on production's live version
                                         {"", "1.0.0.2", true},       // a replayed older production document
                                         {"beta", "1.0.0.3", true},   // production's document served to a beta device
                                         {"beta", "1.0.0.7", false},
                                         {"beta", "1.0.0.6", true},
                                         {"rc", "0.0.0.1", false}}) {  // a channel never joined starts afresh
    EXPECT_EQ(isRollback(prefs, key, c.version, c.channel), c.rollback) << "'" << c.channel << "' " << c.version;
  }
}

TEST(SignedEnvelopeTest, AVersionThatCannotBeOrderedIsNeverTheHighestAccepted) {
  const std::string key(64, 'c');
  // Besides suffixes, prefixes and empty parts, the list has a last part of ten digits, which is
  // also treated as having no order.
  for (const std::string bad : {"1.0.0.2-hotfix", "1.0.0.1234567890", "", "1..2", "v1"}) {
    SCOPED_TRACE("'" + bad + "'");
    platform::MemoryPreferences prefs;
    recordAccepted(prefs, key, bad);
    EXPECT_EQ(highestAccepted(prefs, key), "") << "not recorded as the first";
    recordAccepted(prefs, key, "1.0.0.3");
    // Tried a second time on top of a good record, because replacing a record is a different path
    // from writing the first one.
    recordAccepted(prefs, key, bad);
    EXPECT_EQ(highestAccepted(prefs, key), "1.0.0.3") << "nor over an orderable one";
    EXPECT_FALSE(isRollback(prefs, key, "1.0.0.4"));

    // A device that recorded one before keeps updating, and the next orderable version replaces it.
    platform::MemoryPreferences stuck;
    // Written straight into the preferences, since recordAccepted() would refuse it. An
    // unorderable record does not hold updates back, whereas an unorderable candidate is refused
    // as soon as a good record exists.
    stuck.setString(highestAcceptedKey(key), bad);
    EXPECT_FALSE(isRollback(stuck, key, "1.0.0.4"));
    recordAccepted(stuck, key, "1.0.0.4");
    EXPECT_EQ(highestAccepted(stuck, key), "1.0.0.4");
  }
}

// A signed update run whose manifest versions can be chosen.
struct SignedVersionRun : testing::World {
  // One mirror and no scripted rules: the tests answer the requests by their index, which fixes
  // the order in which the updater asks. The key must be set before start() for the run to be a
  // signed one.
  explicit SignedVersionRun(const std::string& version) : hooks(services), up(services, store, hooks) {
    setResource(version, "http://m1");
    globals.set(Updater::kPublicKeySetting, signer.publicKeyHex());
  }
  void start() { up.update([this](const std::string& state, const platform::Value&) { states.push_back(state); }); }
  TestSigner signer;
  LoopUpdaterHooks hooks;
  Updater up;
  std::vector<std::string> states;
};

TEST(SignedEnvelopeTest, AGenuineOlderManifestIsRefusedOnceANewerOneWasAccepted) {
  SignedVersionRun run("1.0.0.1");
  // The md5 is a filler that belongs to no content used here. That does no harm, because the test
  // ends before the bytes of a.png would be needed.
  const std::string manifest = testing::deflated("a.png@" + std::string(32, 'a') + "_1");
  run.globals.set(Updater::kPublicKeySetting, run.signer.publicKeyHex());
  // The higher version has to be on record before the run starts, as it is the bar the envelope's
  // version is held against.
  run.prefs.setString(highestAcceptedKey(run.signer.publicKeyHex()), "1.0.0.2");
  run.start();
  // Request 0 is the sized envelope. It is genuine and names the version the server gave, so the
  // record is the only thing that can refuse it.
  ASSERT_TRUE(run.http.deliverCompleted(0, 200, run.signer.sizedEnvelope("md5zh_TW.zip", "1.0.0.1", "zh_TW", manifest)));
  EXPECT_EQ(run.http.count(), 1u) << "the manifest of a refused version is never fetched";
  EXPECT_EQ(run.up.progress().count, 0) << "not compared";
  ASSERT_FALSE(run.trace.records.empty());
  EXPECT_EQ(run.trace.records.back().first, "bad_signature");
  // Reads the last field of the last trace record, so the reason has to stay the final field of
  // bad_signature.
  EXPECT_EQ(run.trace.records.back().second.back().second, platform::Value("rollback"));

  SignedVersionRun newer("1.0.0.3");
  newer.prefs.setString(highestAcceptedKey(newer.signer.publicKeyHex()), "1.0.0.2");
  newer.start();
  // The same manifest bytes are used again, signed for 1.0.0.3. The version is thus the only
  // difference between the refused run and this one.
  ASSERT_TRUE(newer.http.deliverCompleted(0, 200, newer.signer.sizedEnvelope("md5zh_TW.zip", "1.0.0.3", "zh_TW", manifest)));
  ASSERT_TRUE(newer.http.deliverCompleted(1, 200, manifest));
  // The version is recorded as soon as the manifest passes, before the list is answered. An older
  // manifest is therefore refused from then on, even if this run goes no further.
  EXPECT_EQ(highestAccepted(newer.prefs, newer.signer.publicKeyHex()), "1.0.0.3");
  const std::string list = shaListOf({{"a.png", "a"}});
  // Requests 2 and 3 are the list's envelope and then the list. Only after both does the
  // comparison take place, which is why the count becomes 1 here and not after the manifest.
  ASSERT_TRUE(newer.http.deliverCompleted(2, 200, newer.signer.envelope("md5zh_TW.zip.sha256", "1.0.0.3", "zh_TW", list)));
  ASSERT_TRUE(newer.http.deliverCompleted(3, 200, list));
  EXPECT_EQ(newer.up.progress().count, 1);
  EXPECT_EQ(highestAccepted(newer.prefs, newer.signer.publicKeyHex()), "1.0.0.3");
}

TEST(SignedEnvelopeTest, TheGateKeepsWhatTheDeviceHoldsWhenTheServerNamesAnOlderVersion) {
  struct Case {
    std::string name;
    std::string serverVersion;
    // `key` tells whether the launch is a signed one and `update` whether a run is expected to
    // start; where it is false, the gate must hand over instead.
    bool key;
    bool update;
  } cases[] = {
      {"older, signed", "1.0.0.1", true, false},
      {"newer, signed", "1.0.0.3", true, true},
      {"older, unsigned launch: no record applies", "1.0.0.1", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::World w;
    const TestSigner signer;
    LoopUpdaterHooks hooks(w.services);
    Updater updater(w.services, w.store, hooks);
    int roots = 0;
    // The first hook is the hand-over and is counted. The gate is built before the settings are
    // made, so what it does must depend on their values at checkUpdate().
    VersionGate gate(w.services, updater, VersionGate::Hooks{[&] { ++roots; }, {}, [](auto&, auto&) {}, {}});
    w.globals.set("IS_DOWNLOAD_PACKAGE", true);
    if (c.key) w.globals.set(Updater::kPublicKeySetting, signer.publicKeyHex());
    // The record is written in the unsigned case as well. That case then shows that the record is
    // left unused without a key, not that it was missing.
    w.prefs.setString(highestAcceptedKey(signer.publicKeyHex()), "1.0.0.2");
    // The part after the underscore is the resource version. It equals the highest accepted one,
    // so the device holds a whole 1.0.0.2.
    w.prefs.setString("resversion", "1.0.5_1.0.0.2");
    w.setResource(c.serverVersion, "http://m1");
    gate.checkUpdate();
    // An expected run shows as one request, which is never answered. That is enough to tell a
    // started update from a hand-over.
    EXPECT_EQ(w.http.count(), c.update ? 1u : 0u);
    EXPECT_EQ(roots, c.update ? 0 : 1) << "the launch goes on with what the device holds";
    EXPECT_EQ(w.prefs.getString("resversion", ""), "1.0.5_1.0.0.2") << "the version on record stays";
    if (!c.update) {
      ASSERT_EQ(w.trace.records.size(), 1u);
      EXPECT_EQ(w.trace.records[0].first, "rollback");
      // The trace gives the server's version first and the version held against it second; the
      // comparison depends on that order.
      EXPECT_EQ(w.trace.records[0].second,
                (platform::Trace::Fields{{"version", platform::Value(c.serverVersion)},
                                         {"highest", platform::Value("1.0.0.2")}}));
    }
  }
}

TEST(SignedEnvelopeTest, AnUnfinishedRunIsNeverHandedOverOnWhateverVersionTheServerNamesNext) {
  // The device holds 1.0.0.1 on record; a run of 1.0.0.2 began replacing files and was killed.
  struct Case {
    std::string name;
    bool key;
    std::string unfinished;  // "" : the last run ended
    std::string serverVersion;
    std::string fetched;  // the version folder of the manifest asked for; "" : hand-over
    std::string traced;
  } cases[] = {
      {"signed, replayed older configuration: the highest is resumed", true, "1.0.0.2", "1.0.0.1", "1.0.0.2",
       "resume_unfinished"},
      {"signed, an even older one", true, "1.0.0.2", "1.0.0.0", "1.0.0.2", "resume_unfinished"},
      {"signed, the unfinished version itself", true, "1.0.0.2", "1.0.0.2", "1.0.0.2", ""},
      {"signed, a newer one replaces it", true, "1.0.0.2", "1.0.0.3", "1.0.0.3", ""},
      {"signed, ended run, older configuration: nothing runs", true, "", "1.0.0.1", "", ""},
      {"unsigned, the key on record: an update runs all the same", false, "1.0.0.2", "1.0.0.1", "1.0.0.1", ""},
      {"unsigned, ended run, equal keys: hand-over", false, "", "1.0.0.1", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::World w;
    const TestSigner signer;
    LoopUpdaterHooks hooks(w.services);
    Updater updater(w.services, w.store, hooks);
    int roots = 0;
    VersionGate gate(w.services, updater, VersionGate::Hooks{[&] { ++roots; }, {}, [](auto&, auto&) {}, {}});
    w.globals.set("IS_DOWNLOAD_PACKAGE", true);
    w.network.wifi = true;
    if (c.key) w.globals.set(Updater::kPublicKeySetting, signer.publicKeyHex());
    // Only signed cases have an accepted version on record; for the others it is left empty.
    w.prefs.setString(highestAcceptedKey(signer.publicKeyHex()), c.key ? "1.0.0.2" : "");
    w.prefs.setString("resversion", "1.0.5_1.0.0.1");
    // An empty value stands for no unfinished run. Any other value must keep the gate from handing
    // over, even when the server's version equals the one in "resversion", as in the unsigned case
    // that updates all the same.
    w.prefs.setString(Updater::kUnfinishedRunSetting, c.unfinished);
    w.setResource(c.serverVersion, "http://m1");
    gate.checkUpdate();
    if (c.fetched.empty()) {
      EXPECT_EQ(w.http.count(), 0u);
      EXPECT_EQ(roots, 1);
    } else {
      ASSERT_EQ(w.http.count(), 1u);
      // Signed, the manifest's sized envelope comes first.
      EXPECT_EQ(w.http.records()[0].url, "http://m1/" + c.fetched + "/md5zh_TW.zip" + (c.key ? ".sized.sig" : ""));
      EXPECT_EQ(roots, 0) << "no hand-over on a partial tree";
    }
    if (!c.traced.empty()) {
      ASSERT_EQ(w.trace.records.size(), 1u);
      EXPECT_EQ(w.trace.records[0].first, c.traced);
      // "version" is what the server named, not what is fetched; the version the run resumes is
      // the one under "highest".
      EXPECT_EQ(w.trace.records[0].second,
                (platform::Trace::Fields{{"version", platform::Value(c.serverVersion)},
                                         {"highest", platform::Value("1.0.0.2")}}));
    }
  }
}

TEST(SignedEnvelopeTest, AKilledSignedRunIsFinishedUnderAReplayedOlderConfigurationBeforeTheHandOver) {
  const TestSigner signer;
  testing::World w;
  w.globals.set("IS_DOWNLOAD_PACKAGE", true);
  w.network.wifi = true;
  w.globals.set(Updater::kPublicKeySetting, signer.publicKeyHex());
  // The size is that of the plain content, which is right here because none of the files is a
  // script.
  const auto entryOf = [](const std::string& path, const std::string& content) {
    return path + "@" + platform::md5Hex(content) + "_" + std::to_string(content.size());
  };
  // 1.0.0.1 is installed whole.
  writeText(w.dl.file("a.png"), "a1");
  writeText(w.dl.file("b.png"), "b1");
  writeText(w.dl.file("c.png"), "b1");
  // The index has to agree with the three files on disk, as the later check depends on which of
  // these entries the run removes.
  writeText(w.dl.file("md5.txt"), entryOf("a.png", "a1") + "\r" + entryOf("b.png", "b1") + "\r" + entryOf("c.png", "b1"));
  w.prefs.setString("resversion", "1.0.5_1.0.0.1");
  w.prefs.setString(highestAcceptedKey(signer.publicKeyHex()), "1.0.0.1");
  const std::string v2 = testing::deflated(entryOf("a.png", "a2") + "\r" + entryOf("b.png", "b2") + "\r" +
                                           entryOf("c.png", "c2"));
  // With cutAfterFirst set, b.png and c.png get no rule and so are never stored, which leaves the
  // run in the middle of its files. The lambda takes the world as a parameter but refers to the
  // signer and the manifest outside, so both launches are offered the same 1.0.0.2.
  const auto serveV2 = [&](testing::World& world, bool cutAfterFirst) {
    // A mirror without deltas: the index the run asks for first is not there.
    world.http.addRule({"1.0.0.2.deltas/md5zh_TW.zip.index", platform::FakeHttpReply::completed(404, ""), 0.05, -1});
    world.http.addRule({"1.0.0.2/md5zh_TW.zip.sized.sig",
                        platform::FakeHttpReply::completed(200, signer.sizedEnvelope("md5zh_TW.zip", "1.0.0.2", "zh_TW", v2)),
                        0.05, -1});
    const std::string list = shaListOf({{"a.png", "a2"}, {"b.png", "b2"}, {"c.png", "c2"}});
    world.http.addRule({"1.0.0.2/md5zh_TW.zip.sha256.sig",
                        platform::FakeHttpReply::completed(
                            200, signer.envelope("md5zh_TW.zip.sha256", "1.0.0.2", "zh_TW", list)),
                        0.05, -1});
    world.http.addRule({"1.0.0.2/md5zh_TW.zip.sha256", platform::FakeHttpReply::completed(200, list), 0.05, -1});
    world.http.addRule({"1.0.0.2/md5zh_TW.zip", platform::FakeHttpReply::completed(200, v2), 0.05, -1});
    world.http.addRule({"1.0.0.2/a.png", platform::FakeHttpReply::completed(200, "a2"), 0.05, -1});
    if (!cutAfterFirst) {
      world.http.addRule({"1.0.0.2/b.png", platform::FakeHttpReply::completed(200, "b2"), 0.05, -1});
      world.http.addRule({"1.0.0.2/c.png", platform::FakeHttpReply::completed(200, "c2"), 0.05, -1});
    }
  };
  {
    // 1.0.0.2 starts; a.png is stored, then the launcher is killed.
    serveV2(w, true);
    LoopUpdaterHooks hooks(w.services);
    Updater updater(w.services, w.store, hooks);
    // The hand-over hook fails the test if it is called, since the first launch must not get that
    // far.
    VersionGate gate(w.services, updater, VersionGate::Hooks{[] { FAIL(); }, {}, [](auto&, auto&) {}, {}});
    w.setResource("1.0.0.2", "http://m1");
    gate.checkUpdate();
    w.runUntil(10);
    // Waits for the state the test needs: one file replaced and two not. Leaving the block then
    // destroys the updater and the gate, which stands for the kill, while the files and
    // preferences live on in `w`.
    ASSERT_EQ(readText(w.dl.file("a.png")), "a2");
  }
  EXPECT_EQ(w.prefs.getString(highestAcceptedKey(signer.publicKeyHex()), ""), "1.0.0.2");
  EXPECT_EQ(w.prefs.getString("resversion", ""), "1.0.5_1.0.0.1");
  ASSERT_TRUE(Updater::unfinishedRun(w.prefs));
  EXPECT_EQ(Updater::unfinishedRun(w.prefs)->version, "1.0.0.2");
  EXPECT_EQ(Updater::unfinishedRun(w.prefs)->mirrors, "http://m1") << "and where it came from";
  // The map is empty although b.png and c.png are still the old files. Their entries are dropped
  // in advance, so that the index never vouches for a file that may have been half replaced when
  // the launcher stopped.
  EXPECT_EQ(parseManifest(readText(w.dl.file("md5.txt"))), (Md5Map{}))
      << "every entry the run replaces left the index before the first file was touched";

  // The next launch gets 1.0.0.1's genuine configuration again: the run of 1.0.0.2 is finished.
  w.http.clearRules();
  serveV2(w, false);
  LoopUpdaterHooks hooks(w.services);
  Updater updater(w.services, w.store, hooks);
  int roots = 0;
  // A finished run reports "success" to the third hook, and there the test does what the launch
  // would do: it has the updater write its final record and then counts a hand-over. An early
  // hand-over would come through the first hook and raise the same counter, so a total of 1 rules
  // out both together.
  VersionGate gate(w.services, updater,
                   VersionGate::Hooks{[&] { ++roots; }, {},
                                      [&](const std::string& state, const platform::Value&) {
                                        if (state == "success") {
                                          updater.updateFinalResInfo();
                                          ++roots;
                                        }
                                      },
                                      {}});
  w.setResource("1.0.0.1", "http://m1");
  gate.checkUpdate();
  w.runUntil(20);
  EXPECT_EQ(roots, 1);
  EXPECT_EQ(readText(w.dl.file("a.png")), "a2");
  EXPECT_EQ(readText(w.dl.file("b.png")), "b2");
  EXPECT_EQ(readText(w.dl.file("c.png")), "c2");
  EXPECT_EQ(w.prefs.getString("resversion", ""), "1.0.5_1.0.0.2");
  // The setting must be gone from the flushed preferences, not just emptied, or the next launch
  // could take the run up again.
  EXPECT_EQ(w.prefs.flushed().count(Updater::kUnfinishedRunSetting), 0u) << "forgotten once the run ended";
}

// The server configuration with the key set: its envelope is fetched beside it.
TEST(SignedEnvelopeTest, AServerConfigurationWithoutAGoodEnvelopeIsAFailedAttempt) {
  const TestSigner signer, stranger(9);
  const std::string doc = "<areas><area id=\"1\"/></areas>";
  const std::string file = "arealist_com.tz.brenq.larkmoornew3_1.0.5.xml";
  // The wall clock of the harness, seen below in the "_t" parameter of the URLs. An envelope that
  // expires at this very second is already over, and one that expires ten seconds later is good.
  constexpr int64_t kWall = 1766458800;
  struct Case {
    std::string name;
    std::optional<std::string> envelope;  // nullopt: answered 404
    bool applied;
  };
  // Apart from the missing one, the refused envelopes each break one binding: time, key, digest or
  // file name. The file name carries the app version, so a configuration signed for 1.0.4 cannot
  // be used under 1.0.5.
  const Case cases[] = {
      {"genuine", signer.envelope(file, "", "", doc), true},
      {"genuine, expiring later", signer.envelope(file, "", "", doc, kWall + 10), true},
      {"expired", signer.envelope(file, "", "", doc, kWall), false},
      {"another key", stranger.envelope(file, "", "", doc), false},
      {"another document's", signer.envelope(file, "", "", "<areas/>"), false},
      {"another app version's", signer.envelope("arealist_com.tz.brenq.larkmoornew3_1.0.4.xml", "", "", doc), false},
      {"missing", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::LaunchHarness h;
    h.addDemoArchives();
    // Two hosts are given so that a refusal has somewhere to go: the next host is asked only after
    // the first one's document has failed.
    h.start({{"HOSTS", "http://h1.example/serverlist,http://h2.example/serverlist"},
             {"SPLASHIMAGES", ""},
             {"IS_DOWNLOAD_PACKAGE", "false"},
             {Updater::kPublicKeySetting, signer.publicKeyHex()}});
    h.advance(1.0 / 30 + 0.2 + 1e-6);
    h.advance(1.0 / 30);
    ASSERT_EQ(h.http.count(), 1u);
    ASSERT_TRUE(h.http.deliverCompleted(0, 200, doc));
    // The envelope is asked for after the document has arrived, so at this point the launcher
    // holds a complete configuration that it must not use yet.
    ASSERT_EQ(h.http.count(), 2u);
    const std::string& sigUrl = h.http.records()[1].url;
    EXPECT_EQ(sigUrl, "http://h1.example/serverlist/" + file + ".sig?_t=" + std::to_string(kWall));
    EXPECT_FALSE(h.globals.has("AREA_LIST")) << "nothing applied before the envelope";
    ASSERT_TRUE(h.http.deliverCompleted(1, c.envelope ? 200 : 404, c.envelope.value_or("")));
    // The area list and the hand-over go together: a refused configuration leaves no trace in the
    // globals and does not let the launch go on.
    EXPECT_EQ(h.globals.has("AREA_LIST"), c.applied);
    EXPECT_EQ(h.trace.of("handover").size(), c.applied ? 1u : 0u);
    if (!c.applied) {
      // Signed by another key: the key chain beside the document is asked for first. Another
      // document's envelope: the pair envelope (here none).
      const size_t chain = h.http.count() == 3u && h.http.records()[2].url.find("/keychange.txt?") != std::string::npos;
      const size_t pair = h.http.count() == 3u &&
                          h.http.records()[2].url == "http://h1.example/serverlist/" + file + ".pair.sig?_t=" +
                                                         std::to_string(kWall);
      EXPECT_EQ(chain, c.name == "another key" ? 1u : 0u);
      EXPECT_EQ(pair, c.name == "another document's" ? 1u : 0u);
      if (chain || pair) {
        // Neither extra document exists on this host. Its 404 settles the attempt, and only then
        // is the refusal traced, once for the host and not once for each document.
        ASSERT_TRUE(h.http.deliverCompleted(2, 404, ""));
      }
      ASSERT_EQ(h.trace.of("bad_signature").size(), 1u);
      h.advance(1.0 / 30 + 1e-6);
      // Counts the document, its envelope, the extra request if there was one, and the first
      // request to the second host. For "expired" that is 3, with the new host at index 2; for
      // "another key" it is 4, with the new host at index 3.
      ASSERT_EQ(h.http.count(), 3u + chain + pair) << "the next host, one frame later";
      // rfind() with position 0 can match only at the start, so this checks that the URL begins
      // with the second host.
      EXPECT_EQ(h.http.records()[2 + chain + pair].url.rfind("http://h2.example/serverlist/", 0), 0u);
    }
  }
}

}  // namespace
}  // namespace launcher::launch
