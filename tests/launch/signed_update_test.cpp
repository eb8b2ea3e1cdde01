// Update runs with the publisher's key set: the manifest's sized envelope comes first, the
// manifest is read no further than the length it signs and counts only when it is the signed
// one, and a file is stored only when its content has the manifest's MD5. Without the key the run
// is what it always was.

#include <gtest/gtest.h>

#include <filesystem>

#include "launcher/formats/hex.h"
#include "launcher/formats/signed_envelope.h"
#include "launcher/launch/core/xml_util.h"
#include "launcher/launch/run/manifest.h"
#include "launcher/launch/run/updater.h"
#include "launcher/launch/trust/signed_documents.h"
#include "launcher/launch/update_app.h"
#include "launcher/platform/digest.h"
#include "support/signed_list.h"
#include "support/test_signer.h"
#include "updater_harness.h"

namespace launcher::launch {
namespace {

using testing::deflated;
using testing_support::readText;
using testing_support::shaListOf;
using testing_support::TestSigner;
using testing_support::writeText;
namespace fs = std::filesystem;

// Placed on both sides of a deadline, this shows that something has not happened just before it
// and has happened just after.
constexpr double kEps = 1e-6;
// The manual clock's wall time at the start of a run.
constexpr int64_t kWallStart = 1700000000;

// The publisher's sized envelope of the main manifest of 1.0.0.1 for zh_TW.
std::string envelopeOf(const TestSigner& signer, const std::string& manifest) {
  // Name, version and locale must agree with the resource that SignedRun sets up, since the
  // updater compares each of them with what it expects; the failure table below changes them one
  // by one.
  return signer.sizedEnvelope("md5zh_TW.zip", "1.0.0.1", "zh_TW", manifest);
}
const std::string kManifestUrl1 = "http://m1/1.0.0.1/md5zh_TW.zip";
const std::string kManifestUrl2 = "http://m2/1.0.0.1/md5zh_TW.zip";
// The sized envelope lies beside the manifest under its own suffix, apart from the ".sha256.sig"
// of the list.
const std::string kEnvelopeUrl1 = kManifestUrl1 + ".sized.sig";
const std::string kEnvelopeUrl2 = kManifestUrl2 + ".sized.sig";

// The entry of `content`; its size is the content's unless given (the bytes the mirror serves).
std::string entry(const std::string& path, const std::string& content, long size = -1) {
  // A size is passed when the served bytes differ in length from the content. For example,
  // entry("a.png", "content", 21) gives the MD5 of the 7 byte content followed by "_21", the
  // length of the body that test serves.
  if (size < 0) size = static_cast<long>(content.size());
  return path + "@" + platform::md5Hex(content) + "_" + std::to_string(size);
}

// An updater with hooks that run delays on the loop and send alerts to the fake native side.
struct SignedRun : testing::World {
  // The World base is built first, then hooks, then up, which takes the hooks; the declaration
  // order below must keep hooks ahead of up. The resource is set in the body, after the updater
  // exists but before start() is called. It lists m1 before m2, which is the order in which the
  // mirrors are tried.
  SignedRun() : hooks(services), up(services, store, hooks) { setResource("1.0.0.1", "http://m1,http://m2"); }

  // Takes a Value and not a string because one test sets a flag as the key. Call it before
  // start(), as the runs here do.
  void setKey(platform::Value key) { globals.set(Updater::kPublicKeySetting, std::move(key)); }

  void start() {
    up.update([this](const std::string& state, const platform::Value&) { states.push_back(state); });
  }

  std::vector<std::string> urls() const {
    std::vector<std::string> out;
    for (const auto& r : http.records()) out.push_back(r.url);
    return out;
  }
  // Gives one "name=value" text per matching event, made from the event's first field, and checks
  // on the way that this field has the expected name. An empty field argument instead demands that
  // the event has no fields; the texts are then empty and only their number is of use.
  std::vector<std::string> traced(const std::string& event, const std::string& field) const {
    std::vector<std::string> out;
    for (const auto& [name, fields] : trace.records) {
      if (name != event) continue;
      out.push_back(fields.empty() ? "" : fields.at(0).first + "=" + fields.at(0).second.toText());
      EXPECT_TRUE(field.empty() ? fields.empty() : !fields.empty() && fields[0].first == field);
    }
    return out;
  }
  // Answers the first mirror's envelope and then its manifest with the signed `manifest`.
  void answerSigned(const TestSigner& signer, const std::string& manifest) {
    // The order is fixed: the manifest is requested only after its envelope has been accepted, and
    // answer() insists that the URL it is given is the newest request.
    answer(kEnvelopeUrl1, 200, envelopeOf(signer, manifest));
    answer(kManifestUrl1, 200, manifest);
  }
  // Answers the newest request for `url` (it must be the newest of all).
  void answer(const std::string& url, int status, const std::string& body) {
    // A fatal assertion leaves only this helper, not the test that called it, so after a failure
    // here the later checks of that test still run and may fail as well.
    ASSERT_FALSE(http.records().empty());
    ASSERT_EQ(http.records().back().url, url);
    ASSERT_TRUE(http.deliverCompleted(http.count() - 1, status, body));
  }
  // Answers the SHA-256 list's envelope and then the list of the manifest at `manifestUrl`.
  void answerList(const TestSigner& signer, const std::string& list, const std::string& manifestUrl = kManifestUrl1) {
    // The list has a plain envelope, not a sized one, and it is signed under the list's own file
    // name. A list for another mirror needs that mirror's manifest URL.
    answer(manifestUrl + ".sha256.sig", 200, signer.envelope("md5zh_TW.zip.sha256", "1.0.0.1", "zh_TW", list));
    answer(manifestUrl + ".sha256", 200, list);
  }

  LoopUpdaterHooks hooks;
  Updater up;
  std::vector<std::string> states;
};

// An unset key and an empty one must behave alike: one request for the manifest, one for the file,
// and no comparison of the content with its MD5.
TEST(SignedUpdateTest, WithoutAKeyNoSignatureIsAskedForAndContentIsNotChecked) {
  for (const bool emptyKey : {false, true}) {
    SCOPED_TRACE(emptyKey ? "empty key" : "no key");
    SignedRun run;
    if (emptyKey) run.setKey("");
    run.http.addRule({"a.png", platform::FakeHttpReply::completed(200, "not what the md5 says"), 0.05, -1});
    run.start();
    // The manifest promises the MD5 of "content" but the 21 bytes that are really served, so the
    // length fits and only the hash is wrong. The file is stored all the same.
    run.answer(kManifestUrl1, 200, deflated(entry("a.png", "content", 21)));
    run.runUntil(5);
    EXPECT_EQ(run.urls(), (std::vector<std::string>{kManifestUrl1, "http://m1/1.0.0.1/a.png"}));
    EXPECT_EQ(readText(run.dl.file("a.png")), "not what the md5 says");
    EXPECT_EQ(run.states.back(), "success");
    // Only what the run will fetch: nothing about signatures.
    EXPECT_EQ(run.trace.records,
              (std::vector<std::pair<std::string, platform::Trace::Fields>>{
                  {"downloadStart", {{"files", 1.0}, {"bytes", 21.0}, {"deltas", 0.0}}}}));
  }
}

// Walks one good run from end to end: envelope, manifest, the list's envelope, the list, then the
// files in manifest order. The states are checked between the steps to show that nothing is
// compared or downloaded before the list has been accepted.
TEST(SignedUpdateTest, TheSizedEnvelopeComesFirstAndTheManifestIsReadNoFurtherThanItsSignedSize) {
  const TestSigner signer;
  SignedRun run;
  run.setKey(signer.publicKeyHex());
  // Entries are separated by a carriage return, and the whole text is deflated. The signed size is
  // that of the deflated bytes, since those are what travels.
  const std::string manifest = deflated(entry("a.png", "A") + "\r" + entry("script/b.lua", "B"));
  run.start();
  ASSERT_EQ(run.http.count(), 1u);
  const auto& envelope = run.http.records()[0];
  EXPECT_EQ(envelope.url, kEnvelopeUrl1);
  EXPECT_EQ(envelope.timeout, 30);
  EXPECT_EQ(envelope.maxBodyBytes, static_cast<int64_t>(formats::kMaxEnvelopeBytes));
  EXPECT_TRUE(envelope.started);
  run.runUntil(2);  // the envelope's fetch time is not the manifest's
  run.answer(kEnvelopeUrl1, 200, envelopeOf(signer, manifest));
  ASSERT_EQ(run.http.count(), 2u);
  const auto& request = run.http.records()[1];
  EXPECT_EQ(request.url, kManifestUrl1);
  EXPECT_EQ(request.timeout, 30);
  EXPECT_EQ(request.maxBodyBytes, static_cast<int64_t>(manifest.size())) << "no byte past the signed size";
  EXPECT_EQ(run.states, std::vector<std::string>{"state"}) << "no comparison before the manifest";
  EXPECT_EQ(run.up.progress().count, 0);

  // The manifest was asked for at 2 and is answered at 2.5. The speed expected below is its plain
  // byte count, neither doubled for the half second nor divided by the 2.5 seconds since the
  // start.
  run.runUntil(2.5);
  run.answer(kManifestUrl1, 200, manifest);
  ASSERT_EQ(run.urls().back(), kManifestUrl1 + ".sha256.sig") << "the list's envelope next";
  EXPECT_EQ(run.http.records().back().timeout, 30);
  EXPECT_EQ(run.states, std::vector<std::string>{"state"}) << "no comparison before the list";
  run.answerList(signer, shaListOf({{"a.png", "A"}, {"script/b.lua", "B"}}));
  EXPECT_EQ(run.states, (std::vector<std::string>{"state", "downloadStart"}));
  EXPECT_EQ(run.up.progress().count, 2);
  EXPECT_EQ(run.up.downloadSpeed(), static_cast<double>(manifest.size()));
  run.http.addRule({"a.png", platform::FakeHttpReply::completed(200, "A"), 0.05, -1});
  // Scripts travel deflated and are stored inflated, so the file read back below holds "B" and not
  // the served bytes.
  run.http.addRule({"b.lua", platform::FakeHttpReply::completed(200, deflated("B")), 0.05, -1});
  run.runUntil(5);
  EXPECT_EQ(run.states.back(), "success");
  EXPECT_EQ(readText(run.dl.file("a.png")), "A");
  EXPECT_EQ(readText(run.dl.file("script/b.lua")), "B");
  EXPECT_EQ(run.urls(), (std::vector<std::string>{kEnvelopeUrl1, kManifestUrl1, kManifestUrl1 + ".sha256.sig",
                                                  kManifestUrl1 + ".sha256", "http://m1/1.0.0.1/a.png",
                                                  "http://m1/1.0.0.1/script/b.lua"}));
  // The 2 bytes are the sum of the manifest's sizes, 1 and 1, although the deflated script that is
  // served has another length. A clean signed run leaves no signature event in the trace.
  EXPECT_EQ(run.trace.records, (std::vector<std::pair<std::string, platform::Trace::Fields>>{
                                   {"downloadStart", {{"files", 2.0}, {"bytes", 2.0}, {"deltas", 0.0}}}}));
}

// Each case is played on both mirrors and must fail in the same way on each, raise the alert once,
// and leave the run able to recover when the user retries with good answers.
TEST(SignedUpdateTest, ABadOrMissingEnvelopeOrAManifestThatIsNotTheSignedOneIsAFailedAttemptOnEveryMirror) {
  const TestSigner signer, stranger(9);
  const std::string manifest = deflated(entry("a.png", "A"));
  // The same length as the manifest, other bytes.
  std::string forged = manifest;
  // Flipping the lowest bit of the last byte keeps the length, so the body gets past the size cap
  // and the size check and is left to the digest.
  forged.back() = static_cast<char>(forged.back() ^ 1);
  struct Case {
    std::string name;
    std::function<void(platform::FakeHttpClient&, size_t)> envelope;
    // The manifest body the mirror serves; "" when the manifest must never be asked for.
    std::string served;
    std::string reason;
  };
  const auto completed = [](int status, std::string body) {
    return [status, body](platform::FakeHttpClient& h, size_t i) { h.deliverCompleted(i, status, body); };
  };
  const std::string good = envelopeOf(signer, manifest);
  std::string tampered = good;
  tampered[tampered.find("1.0.0.1")] = '9';  // version 9.0.0.1 under the old signature
  // Signs the true manifest with a real key but with chosen fields, so that a refusal can come
  // only from the field that was changed.
  const auto sized = [&](const std::string& file, const std::string& version, const std::string& locale,
                         std::optional<int64_t> expires = std::nullopt) {
    return completed(200, signer.sizedEnvelope(file, version, locale, manifest, expires));
  };
  // 16 shifted left by 20 is 16777216, and one more makes 16777217. The signed size alone is too
  // big; the manifest behind it is the usual small one, and it is not requested.
  const int64_t tooBig = (int64_t{16} << 20) + 1;
  // The reasons also fix the order of the checks. The zh_CN envelope is wrong in file and in
  // locale and is reported as "file". The tampered one has a wrong version but is reported as
  // "invalid", so the signature is judged before the fields are. The expired one ends at the run's
  // starting time and is first answered a quarter of a second later. A 304 counts as "missing"
  // even though it carries a good envelope.
  const Case cases[] = {
      {"signed by another key", completed(200, envelopeOf(stranger, manifest)), "", "invalid"},
      {"a genuine envelope of an older version", sized("md5zh_TW.zip", "1.0.0.0", "zh_TW"), "", "version"},
      {"a genuine envelope of another locale", sized("md5zh_CN.zip", "1.0.0.1", "zh_CN"), "", "file"},
      {"the locale field alone differs", sized("md5zh_TW.zip", "1.0.0.1", "zh_CN"), "", "locale"},
      {"the second pack's envelope", sized("md51.zip", "1.0.0.1", "zh_TW"), "", "file"},
      {"expired", sized("md5zh_TW.zip", "1.0.0.1", "zh_TW", kWallStart), "", "expired"},
      {"a field changed after signing", completed(200, tampered), "", "invalid"},
      {"the envelope without a size line (the older form)",
       completed(200, signer.envelope("md5zh_TW.zip", "1.0.0.1", "zh_TW", manifest)), "", "unsized"},
      {"a signed size over the manifest cap",
       completed(200, signer.sizedEnvelope("md5zh_TW.zip", "1.0.0.1", "zh_TW", manifest, std::nullopt, tooBig)), "",
       "size"},
      {"a bare signature of the bytes", completed(200, signer.sign(manifest)), "", "unreadable"},
      {"envelope cut short", completed(200, good.substr(0, good.size() - 2)), "", "unreadable"},
      {"empty envelope", completed(200, ""), "", "unreadable"},
      {"envelope missing (404)", completed(404, ""), "", "missing"},
      {"envelope not modified (304)", completed(304, good), "", "missing"},
      {"envelope request failed", [](auto& h, size_t i) { h.deliverFailed(i, 7); }, "", "missing"},
      {"envelope request ended with an error", [](auto& h, size_t i) { h.deliverOther(i, "state", 28); }, "",
       "missing"},
      {"a manifest longer than signed", completed(200, good), manifest + std::string(1 << 20, 'x'), "size"},
      {"a manifest one byte longer than signed", completed(200, good), manifest + "x", "size"},
      {"a manifest shorter than signed", completed(200, good), manifest.substr(1), "size"},
      {"another manifest of the signed length", completed(200, good), forged, "digest"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SignedRun run;
    run.setKey(signer.publicKeyHex());
    run.start();
    // Moves the first failure to 0.25, so that the retry times below are seen to count from the
    // failure and not from the start of the run.
    run.runUntil(0.25);
    // One attempt at mirror `m`: its envelope is request `first`.
    const auto attempt = [&](size_t first, const std::string& envelopeUrl, const std::string& manifestUrl) {
      ASSERT_EQ(run.http.count(), first + 1);
      ASSERT_EQ(run.urls().back(), envelopeUrl);
      c.envelope(run.http, first);
      if (c.served.empty()) {
        // The attempt drops its request once the envelope is refused, even though that request has
        // been answered.
        EXPECT_TRUE(run.http.records()[first].cancelled);
        EXPECT_EQ(run.http.count(), first + 1) << "the manifest is never asked for";
        return;
      }
      ASSERT_EQ(run.http.count(), first + 2);
      const auto& request = run.http.records()[first + 1];
      EXPECT_EQ(request.url, manifestUrl);
      // The cap is the signed length, whatever the mirror then serves. With a longer body the fake
      // client reports "failed" in place of the body, and the run must still name the reason
      // "size".
      EXPECT_EQ(request.maxBodyBytes, static_cast<int64_t>(manifest.size()));
      run.http.deliverCompleted(first + 1, 200, c.served);
      EXPECT_TRUE(run.http.records()[first + 1].cancelled);
      if (c.served.size() > manifest.size()) {
        EXPECT_EQ(run.http.records()[first + 1].delivered, std::vector<std::string>{"failed"}) << "cut at the size";
      }
    };
    // Also the index of the second mirror's envelope: 1 when the manifest is not reached, 2 when
    // it is. Two attempts then make 2 or 4 requests in all.
    const size_t perAttempt = c.served.empty() ? 1 : 2;
    attempt(0, kEnvelopeUrl1, kManifestUrl1);
    // The event names the envelope's URL even when it was the manifest that did not fit.
    EXPECT_EQ(run.traced("bad_signature", "url"), std::vector<std::string>{"url=" + kEnvelopeUrl1});
    std::vector<std::string> reasons;
    for (const auto& [name, fields] : run.trace.records)
      if (name == "bad_signature") reasons.push_back(fields.at(1).first + "=" + fields.at(1).second.toText());
    EXPECT_EQ(reasons, std::vector<std::string>{"reason=" + c.reason});
    // The attempt failed at 0.25 and the next mirror follows one second later, so nothing may be
    // sent just before 1.25. The second failure, at 1.25, leads to the alert at 2.25 in the same
    // way.
    run.runUntil(1.25 - kEps);
    EXPECT_EQ(run.http.count(), perAttempt);
    run.runUntil(1.25 + kEps);
    attempt(perAttempt, kEnvelopeUrl2, kManifestUrl2);
    EXPECT_TRUE(run.native.alerts.empty());
    run.runUntil(2.25 + kEps);
    ASSERT_EQ(run.native.alerts.size(), 1u) << "mirrors exhausted";
    EXPECT_EQ(run.native.alerts[0].message, "連接資原始伺服器失敗,請檢查您的網路。");
    EXPECT_EQ(run.http.count(), 2 * perAttempt);
    EXPECT_EQ(run.up.progress().count, 0);
    // The stored mark of what was accepted must stay unset after refusals. Were it written here, a
    // refused manifest would leave its trace on later runs.
    EXPECT_EQ(run.prefs.getString(highestAcceptedKey(signer.publicKeyHex()), ""), "") << "nothing accepted";

    // "重試" starts a new pass; a good envelope and manifest there let the run go on.
    run.native.press(1);
    // The new pass begins within a thirtieth of a second of the button press and starts at the
    // first mirror again, which is why answerSigned with its m1 URLs fits.
    run.runUntil(2.25 + 1.0 / 30 + kEps);
    run.answerSigned(signer, manifest);
    run.answerList(signer, shaListOf({{"a.png", "A"}}));
    EXPECT_EQ(run.up.progress().count, 1);
    EXPECT_EQ(run.states.back(), "downloadStart");
  }
}

// A key that is set but unusable must not be treated like no key. The manifest is still requested,
// without an envelope, and then refused on each mirror until the alert.
TEST(SignedUpdateTest, AMalformedKeyNeverAcceptsAManifest) {
  const TestSigner signer;
  const std::string manifest = deflated(entry("a.png", "A"));
  // The first key lacks two characters, the second has 64 characters that are not hex digits, and
  // the third shows that trailing white space is not trimmed away. The flag is a value that is not
  // text at all.
  const std::vector<std::pair<std::string, platform::Value>> keys = {
      {"too short", signer.publicKeyHex().substr(2)},
      {"not hex", std::string(64, 'x')},
      {"trailing carriage return", signer.publicKeyHex() + "\r"},
      {"a flag", true},
  };
  for (const auto& [name, key] : keys) {
    SCOPED_TRACE(name);
    SignedRun run;
    run.setKey(key);
    run.start();
    run.answer(kManifestUrl1, 200, manifest);
    EXPECT_EQ(run.http.count(), 1u) << "no signature is fetched for a key that cannot check it";
    run.runUntil(1 + kEps);
    run.answer(kManifestUrl2, 200, manifest);
    run.runUntil(2 + kEps);
    ASSERT_EQ(run.native.alerts.size(), 1u);
    EXPECT_EQ(run.urls(), (std::vector<std::string>{kManifestUrl1, kManifestUrl2}));
    EXPECT_EQ(run.traced("bad_public_key", "").size(), 2u);
    EXPECT_EQ(run.up.progress().count, 0);
    // One "state" per attempt and no "downloadStart": the manifest's entries were not put to use.
    EXPECT_EQ(run.states, (std::vector<std::string>{"state", "state"}));
  }
}

// A bad body must cost neither the good file beside it nor the old copy on disk. The script case
// shows that the inflated content is what is checked, not the bytes as served.
TEST(SignedUpdateTest, AFileWhoseContentDoesNotMatchStaysOutAndTheOldFileIsKept) {
  const TestSigner signer;
  struct Case {
    std::string name, path, content, served;
  };
  const Case cases[] = {
      {"binary", "ui/a.png", "new picture", "tampered picture"},
      {"script, inflated", "script/a.lua", "return 2", deflated("os.exit()")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SignedRun run;
    run.setKey(signer.publicKeyHex());
    writeText(run.dl.file(c.path), "old");
    // Records the old content as installed, so that the new manifest differs from it and the file
    // is due for download.
    writeText(run.dl.file("md5.txt"), entry(c.path, "old"));
    // The good file's md5 in upper case: hex compares without regard to case.
    std::string good = entry("ok.png", "fine");
    // The loop changes only the hash, between '@' and '_', and leaves the path and the size alone.
    for (size_t i = good.find('@') + 1; i < good.find('_'); ++i) good[i] = static_cast<char>(std::toupper(good[i]));
    // The size given is that of the served body, so it does not contradict the download; the hash
    // is what does not match.
    const std::string manifest = deflated(entry(c.path, c.content, static_cast<long>(c.served.size())) + "\r" + good);
    run.http.addRule({c.path, platform::FakeHttpReply::completed(200, c.served), 0.05, -1});
    run.http.addRule({"ok.png", platform::FakeHttpReply::completed(200, "fine"), 0.05, -1});
    run.start();
    run.answerSigned(signer, manifest);
    run.answerList(signer, shaListOf({{c.path, c.content}, {"ok.png", "fine"}}));
    // A minute on the manual clock leaves room for the repeated tries to run out, so that the
    // alert is there to be checked.
    run.runUntil(60);
    // The device holds an old content, but the configuration announces no deltas: no index asked.
    for (const auto& url : run.urls()) EXPECT_EQ(url.find(".deltas/"), std::string::npos) << url;

    EXPECT_EQ(readText(run.dl.file("ok.png")), "fine");
    EXPECT_EQ(readText(run.dl.file(c.path)), "old");
    run.up.updateFinalResInfo();
    // The run forgot the entry before replacing anything; the file is fetched again next run.
    EXPECT_EQ(parseManifest(readText(run.dl.file("md5.txt"))).count(c.path), 0u);
    // The signed list stops a longer body before its MD5 is known.
    auto refused = run.traced("bad_checksum", "path");
    // A refusal may be recorded under either event, depending on which check stops the body first,
    // so both are gathered before the path is compared.
    for (const auto& r : run.traced("bad_sha256", "path")) refused.push_back(r);
    ASSERT_FALSE(refused.empty());
    EXPECT_EQ(refused.front(), "path=" + c.path);
    // Refused like any file that cannot be stored: bounded, then the download-error alert.
    ASSERT_EQ(run.native.alerts.size(), 1u);
    EXPECT_EQ(run.native.alerts[0].message, "資源下載錯誤,請檢查您的網路。");
    size_t files = 0;
    for (auto& e : fs::recursive_directory_iterator(run.dl.path())) files += e.is_regular_file();
    // The three are the old file, ok.png and md5.txt; a leftover partial download would make a
    // fourth.
    EXPECT_EQ(files, 3u) << "no temp file left behind";
  }
}

// An empty hash and one that is not hex both count as a mismatch when a key is set, not as leave
// to skip the check.
TEST(SignedUpdateTest, WithAKeyAnEntryWithoutAnMd5IsNeverStored) {
  const TestSigner signer;
  SignedRun run;
  run.setKey(signer.publicKeyHex());
  const std::string manifest = deflated("a.png@_5\rb.png@nothex_5");
  run.http.addRule({"", platform::FakeHttpReply::completed(200, "x"), 0.05, -1});
  run.start();
  run.answerSigned(signer, manifest);
  // The list carries the right SHA-256 for the served "x", so it is the manifest's MD5 that keeps
  // the files out.
  run.answerList(signer, shaListOf({{"a.png", "x"}, {"b.png", "x"}}));
  run.runUntil(3);
  EXPECT_FALSE(fs::exists(run.dl.file("a.png")));
  EXPECT_FALSE(fs::exists(run.dl.file("b.png")));
  // A lower bound, because a refused file may be tried again within the three seconds and add
  // further events.
  EXPECT_GE(run.traced("bad_checksum", "path").size(), 2u);
}

// The configurations cover an attempt to replace the key and two to empty it, with the element
// name in mixed, lower and upper case. The globals are shared by all three, so the key has to
// survive them one after another.
TEST(SignedUpdateTest, TheServerConfigurationCanNeitherReplaceNorRemoveTheKey) {
  const TestSigner signer;
  platform::Globals globals;
  globals.set(Updater::kPublicKeySetting, signer.publicKeyHex());
  for (const char* config : {"<config><ResourcePublicKey>00</ResourcePublicKey></config>",
                             "<config><resourcepublickey/></config>", "<config><RESOURCEPUBLICKEY/></config>"}) {
    SCOPED_TRACE(config);
    auto doc = collect(config);
    // Without this check, a configuration that failed to parse would leave the key alone and let
    // the test pass for the wrong reason.
    ASSERT_TRUE(doc.ok());
    applyServerConfiguration(globals, doc.items);
    EXPECT_EQ(globals.text(Updater::kPublicKeySetting), signer.publicKeyHex());
  }
}

}  // namespace
}  // namespace launcher::launch
