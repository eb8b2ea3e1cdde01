// Signed runs and the SHA-256 list: the list is fetched once after the signed manifest and must be
// signed for it, or the attempt fails like a badly signed manifest; every stored file must have
// the size and SHA-256 the list names. Manual clock, scripted mirrors.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>

#include "launcher/formats/sha_list.h"
#include "launcher/formats/signed_envelope.h"
#include "launcher/launch/run/manifest.h"
#include "launcher/launch/run/updater.h"
#include "launcher/platform/digest.h"
#include "support/signed_list.h"
#include "support/test_signer.h"
#include "updater_harness.h"

namespace launcher::launch {
namespace {

using platform::FakeHttpReply;
using testing::deflated;
using testing_support::readText;
using testing_support::shaListOf;
using testing_support::TestSigner;
using testing_support::writeText;
namespace fs = std::filesystem;

constexpr double kEps = 1e-6;

// Builds one manifest line. The md5 is that of the plain content, while the size is that of the
// bytes as they travel, so the two differ in origin for a script, which travels deflated:
// entry("a.png", "A", 1) gives "a.png@", the 32 hex digits of the md5 of "A", then "_1".
std::string entry(const std::string& path, const std::string& content, size_t servedSize) {
  return path + "@" + platform::md5Hex(content) + "_" + std::to_string(servedSize);
}

// Two mirrors serving one signed version 1.0.0.1 whose manifest, envelope, list and list envelope
// a test chooses.
struct ListRun : testing::World {
  // The version set here must stay the one that serve() and listEnvelopeOf() sign for, or genuine
  // envelopes would be refused for their version. The public key setting is what makes the run a
  // signed one, so it has to be in the globals before start().
  ListRun() : hooks(services), up(services, store, hooks) {
    setResource("1.0.0.1", "http://m1,http://m2");
    globals.set(Updater::kPublicKeySetting, signer.publicKeyHex());
  }
  // Serves `manifest` and its genuine envelope, then the list documents as given (an empty one:
  // 404), on both mirrors.
  void serve(const std::string& manifest, const std::string& list, const std::string& listEnvelope) {
    // A rule names only a part of a URL, without the host, so it answers for both mirrors. The
    // longer names are added before the shorter ones they contain: "md5zh_TW.zip" is part of all
    // the others, and put first it would answer for the envelopes and the list too.
    http.addRule({"md5zh_TW.zip.sha256.sig",
                  listEnvelope.empty() ? FakeHttpReply::completed(404, "") : FakeHttpReply::completed(200, listEnvelope),
                  0.05, -1});
    http.addRule({"md5zh_TW.zip.sha256",
                  list.empty() ? FakeHttpReply::completed(404, "") : FakeHttpReply::completed(200, list), 0.05, -1});
    http.addRule({"md5zh_TW.zip.sized.sig",
                  FakeHttpReply::completed(200, signer.sizedEnvelope("md5zh_TW.zip", "1.0.0.1", "zh_TW", manifest)),
                  0.05, -1});
    http.addRule({"md5zh_TW.zip", FakeHttpReply::completed(200, manifest), 0.05, -1});
  }
  // The envelope binds the list's own file name, not the manifest's. An envelope made for
  // "md5zh_TW.zip" over the same bytes is refused with the reason "file".
  std::string listEnvelopeOf(const std::string& list) const {
    return signer.envelope("md5zh_TW.zip.sha256", "1.0.0.1", "zh_TW", list);
  }
  // The callback holds `this`, so the run object must outlive the update. States are appended as
  // they are reported, which makes states.back() the latest one.
  void start() {
    up.update([this](const std::string& state, const platform::Value&) { states.push_back(state); });
  }
  // Keeps the order of the requests and one entry for each record, so a position in this vector is
  // also the position of the same request in http.records(). The size-limit checks below depend on
  // that.
  std::vector<std::string> urls() const {
    std::vector<std::string> out;
    for (const auto& r : http.records()) out.push_back(r.url);
    return out;
  }
  // Each record of `event` as "field=value,field=value".
  std::vector<std::string> traced(const std::string& event) const {
    std::vector<std::string> out;
    for (const auto& [name, fields] : trace.records) {
      if (name != event) continue;
      std::string line;
      for (const auto& [k, v] : fields) line += (line.empty() ? "" : ",") + k + "=" + v.toText();
      out.push_back(line);
    }
    return out;
  }

  TestSigner signer;
  // Must stay declared before `up`: members are built in the order of declaration, and the updater
  // is constructed with these hooks.
  LoopUpdaterHooks hooks;
  Updater up;
  std::vector<std::string> states;
};

TEST(ShaListUpdateTest, AListThatIsMissingOrNotSignedForTheManifestIsAFailedAttemptOnEveryMirror) {
  // A signer with another seed, whose envelopes are well formed but do not verify under the key
  // the run was given.
  const TestSigner stranger(9);
  const std::string manifest = deflated(entry("a.png", "A", 1));
  const std::string list = shaListOf({{"a.png", "A"}});
  const std::string listUrl = "1.0.0.1/md5zh_TW.zip.sha256";
  struct Case {
    std::string name, list, envelope;
    std::string url, reason;  // of the bad_signature trace on each mirror: url ends with `url`
  };
  // Only the signer of this object is used, and it is never started. A default TestSigner has the
  // same key each time, so envelopes made here verify in the separate run that each case creates.
  ListRun signerRun;
  const TestSigner& signer = signerRun.signer;
  std::string tampered = list;
  // Flipping the low bit may leave something that is no hex digit at all ('f' becomes 'g'). The
  // expected reason is still "digest" and not "unreadable", so the bytes must be held against the
  // envelope before anything tries to read them as a list.
  tampered[tampered.find(' ') - 1] ^= 1;  // one digit of the digest
  // The URL in the trace tells which of the two documents is at fault. A list that is absent, or
  // that is properly signed but does not parse, is reported under the list's own URL; whatever the
  // envelope fails to vouch for, tampered list bytes included, is reported under the ".sig" URL.
  // The expiry of 1 is a moment long past.
  const Case cases[] = {
      {"no list envelope", list, "", listUrl + ".sig", "missing"},
      {"no list", "", signer.envelope("md5zh_TW.zip.sha256", "1.0.0.1", "zh_TW", list), listUrl, "missing"},
      {"list tampered after signing", tampered, signer.envelope("md5zh_TW.zip.sha256", "1.0.0.1", "zh_TW", list),
       listUrl + ".sig", "digest"},
      {"signed by another key", list, stranger.envelope("md5zh_TW.zip.sha256", "1.0.0.1", "zh_TW", list),
       listUrl + ".sig", "invalid"},
      {"the list of an older version", list, signer.envelope("md5zh_TW.zip.sha256", "1.0.0.0", "zh_TW", list),
       listUrl + ".sig", "version"},
      {"the list of another locale", list, signer.envelope("md5zh_TW.zip.sha256", "1.0.0.1", "zh_CN", list),
       listUrl + ".sig", "locale"},
      {"the second pack's list", list, signer.envelope("md51.zip.sha256", "1.0.0.1", "zh_TW", list), listUrl + ".sig",
       "file"},
      {"the manifest's envelope in its place", list, signer.envelope("md5zh_TW.zip", "1.0.0.1", "zh_TW", list),
       listUrl + ".sig", "file"},
      {"expired", list, signer.envelope("md5zh_TW.zip.sha256", "1.0.0.1", "zh_TW", list, 1), listUrl + ".sig",
       "expired"},
      {"no envelope at all", list, "not an envelope\n", listUrl + ".sig", "unreadable"},
      {"a signed text that is no list", "launcher-sha256-v1\nnot a line\n",
       signer.envelope("md5zh_TW.zip.sha256", "1.0.0.1", "zh_TW", "launcher-sha256-v1\nnot a line\n"), listUrl,
       "unreadable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new run, because traces, alerts and requests pile up in the run and are
    // counted from zero below.
    ListRun run;
    run.serve(manifest, c.list, c.envelope);
    run.start();
    // Stops the clock while only the first mirror has been refused, so that its trace can be seen
    // alone. The second call, to 5, leaves time for the other mirror and for the alert.
    run.runUntil(1);
    const auto refused = run.traced("bad_signature");
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0], "url=http://m1/" + c.url + ",reason=" + c.reason);
    EXPECT_EQ(run.up.progress().count, 0) << "nothing compared";
    run.runUntil(5);
    // One alert for the whole run, not one for each mirror: the first refusal moves on silently.
    ASSERT_EQ(run.native.alerts.size(), 1u) << "the next mirror, then mirrors exhausted";
    EXPECT_EQ(run.native.alerts[0].message, "連接資原始伺服器失敗,請檢查您的網路。");
    ASSERT_EQ(run.traced("bad_signature").size(), 2u);
    EXPECT_EQ(run.traced("bad_signature")[1], "url=http://m2/" + c.url + ",reason=" + c.reason);
    // Neither mirror may be asked for a game file, since a manifest without a good list is not
    // acted on.
    for (const auto& url : run.urls()) EXPECT_EQ(url.find("a.png"), std::string::npos) << url;
    // A list envelope that is not one costs no list transfer.
    if (c.reason == "unreadable" && c.url != listUrl) {
      // Looks at the last six characters, so the envelope, which ends in ".sig", does not count as
      // a transfer of the list. The length test comes first because size() - 6 would wrap around
      // on a shorter string and make compare() throw.
      for (const auto& url : run.urls()) EXPECT_FALSE(url.size() >= 6 && url.compare(url.size() - 6, 6, "sha256") == 0);
    }
  }
}

TEST(ShaListUpdateTest, AGoodListIsFetchedOnceAndEveryFileIsCheckedAgainstIt) {
  ListRun run;
  // Manifest entries are separated by a carriage return. The script's entry carries the size of
  // its deflated bytes, while the list below describes its text "return 3", 8 bytes, which is also
  // what ends up on disk.
  const std::string manifest = deflated(entry("a.png", "A", 1) + "\r" + entry("b.png", "BB", 2) + "\r" +
                                        entry("script/c.lua", "return 3", deflated("return 3").size()));
  const std::string list = shaListOf({{"a.png", "A"}, {"b.png", "BB"}, {"script/c.lua", "return 3"}});
  run.serve(manifest, list, run.listEnvelopeOf(list));
  run.http.addRule({"a.png", FakeHttpReply::completed(200, "A"), 0.05, -1});
  run.http.addRule({"b.png", FakeHttpReply::completed(200, "BB"), 0.05, -1});
  run.http.addRule({"c.lua", FakeHttpReply::completed(200, deflated("return 3")), 0.05, -1});
  run.start();
  run.runUntil(10);
  ASSERT_EQ(run.states.back(), "success");
  EXPECT_EQ(readText(run.dl.file("a.png")), "A");
  EXPECT_EQ(readText(run.dl.file("script/c.lua")), "return 3");
  const auto urls = run.urls();
  // Three files are checked in this run, yet the list is counted once: the checks share one
  // fetched copy.
  EXPECT_EQ(std::count(urls.begin(), urls.end(), "http://m1/1.0.0.1/md5zh_TW.zip.sha256"), 1) << "once per run";
  EXPECT_EQ(std::count(urls.begin(), urls.end(), "http://m1/1.0.0.1/md5zh_TW.zip.sha256.sig"), 1);
  // Success alone could hide a refusal followed by a retry, so the three refusal events must be
  // absent as well.
  for (const char* refusal : {"bad_signature", "bad_sha256", "bad_checksum"}) EXPECT_TRUE(run.traced(refusal).empty()) << refusal;
}

TEST(ShaListUpdateTest, AFileThatIsNotTheListedContentIsNotStoredAndTheOldOneStays) {
  // The served file always has its manifest's md5, which a forger could match; the list's
  // SHA-256 and size are what it cannot.
  struct Case {
    // `content` is what the manifest's md5 stands for and `served` is what the mirror sends; they
    // differ only for scripts, which travel deflated.
    std::string name, path, content, served;
    std::map<std::string, std::string> listed;  // path -> content the list names
    std::string reason;
  };
  // Size is judged before the digest: "pict" (4 bytes) and "picture!" (8) differ from "picture"
  // (7) in both, and the reason is "size". "pictury" also has 7 bytes, so only the digest can tell
  // it apart. For a script both are taken from the inflated text: "return 2" and "return 3" have 8
  // bytes each and so fail on the digest.
  const Case cases[] = {
      {"another SHA-256, same size", "ui/a.png", "picture", "picture", {{"ui/a.png", "pictury"}}, "digest"},
      {"listed shorter", "ui/a.png", "picture", "picture", {{"ui/a.png", "pict"}}, "size"},
      {"listed longer", "ui/a.png", "picture", "picture", {{"ui/a.png", "picture!"}}, "size"},
      {"not listed", "ui/a.png", "picture", "picture", {{"ui/b.png", "picture"}}, "unlisted"},
      {"script listed by its served bytes", "script/a.lua", "return 2", deflated("return 2"),
       {{"script/a.lua", deflated("return 2")}}, "size"},
      {"script with another SHA-256", "script/a.lua", "return 2", deflated("return 2"),
       {{"script/a.lua", "return 3"}}, "digest"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ListRun run;
    // The device starts with an old file and an index entry that matches it. The manifest's md5
    // differs from that entry, which makes the updater download the file, and the old text shows
    // later whether it was overwritten.
    writeText(run.dl.file(c.path), "old");
    writeText(run.dl.file("md5.txt"), entry(c.path, "old", 3));
    const std::string manifest = deflated(entry(c.path, c.content, c.served.size()) + "\r" + entry("ok.png", "fine", 4));
    auto listed = c.listed;
    // A second, good file goes along with the bad one to show that a refusal stops only the file
    // it concerns. The map is copied first because the cases are const.
    listed["ok.png"] = "fine";
    const std::string list = shaListOf(listed);
    run.serve(manifest, list, run.listEnvelopeOf(list));
    run.http.addRule({c.path, FakeHttpReply::completed(200, c.served), 0.05, -1});
    run.http.addRule({"ok.png", FakeHttpReply::completed(200, "fine"), 0.05, -1});
    run.start();
    // Leaves time for the refused file to use up its attempts; the rule above serves the same
    // bytes to each of them.
    run.runUntil(60);

    EXPECT_EQ(readText(run.dl.file("ok.png")), "fine");
    EXPECT_EQ(readText(run.dl.file(c.path)), "old");
    const auto refused = run.traced("bad_sha256");
    ASSERT_FALSE(refused.empty());
    // The refusal is traced again when the file is retried, so only the first record is compared
    // and the number is left open.
    EXPECT_EQ(refused.front(), "path=" + c.path + ",reason=" + c.reason);
    EXPECT_TRUE(run.traced("bad_checksum").empty()) << "the md5 was right";
    // Back to the queue like an MD5 mismatch: bounded, then the download-error alert.
    ASSERT_EQ(run.native.alerts.size(), 1u);
    EXPECT_EQ(run.native.alerts[0].message, "資源下載錯誤,請檢查您的網路。");
    // The three expected files are the old file, md5.txt and ok.png. A download left beside its
    // target would make four.
    size_t files = 0;
    for (auto& e : fs::recursive_directory_iterator(run.dl.path())) files += e.is_regular_file();
    EXPECT_EQ(files, 3u) << "no temp file left behind";
  }
}

// The mirror announces the list compressed: the resources element's attribute names the version.
struct CompressedListRun : ListRun {
  // Runs after the base constructor, which has called setResource(); announce() edits the RESOURCE
  // table in place and needs it to exist.
  CompressedListRun() { announce("1.0.0.1"); }
  // Replaces the whole attribute instead of adding to it. The value may name several versions
  // separated by commas.
  void announce(const std::string& versions) {
    globals.get("RESOURCE").asTable()->field("xarg").asTable()->fields[formats::kCompressedShaListAttribute] = versions;
  }
  // Serves the manifest and the plain list as genuine, and the compressed list documents as given
  // (an empty one: 404), on both mirrors: a mirror as the publisher writes it, but for the
  // compressed pair.
  void serveCompressed(const std::string& manifest, const std::string& plain, const std::string& body,
                       const std::string& envelope) {
    // These rules have to be added before serve() adds its own: "md5zh_TW.zip.sha256" and
    // "md5zh_TW.zip" are both contained in the compressed names and would otherwise answer for
    // them.
    http.addRule({"md5zh_TW.zip.sha256.zip.sized.sig",
                  envelope.empty() ? FakeHttpReply::completed(404, "") : FakeHttpReply::completed(200, envelope), 0.05,
                  -1});
    http.addRule({"md5zh_TW.zip.sha256.zip",
                  body.empty() ? FakeHttpReply::completed(404, "") : FakeHttpReply::completed(200, body), 0.05, -1});
    serve(manifest, plain, listEnvelopeOf(plain));
  }
  std::string sizedEnvelopeOf(const std::string& body) const {
    return signer.sizedEnvelope("md5zh_TW.zip.sha256.zip", "1.0.0.1", "zh_TW", body);
  }
};

TEST(ShaListUpdateTest, AnAnnouncedCompressedListIsReadEnvelopeFirstAndNoFurtherThanItsSignedSize) {
  const TestSigner stranger(9);
  const std::string manifest = deflated(entry("a.png", "A", 1));
  const std::string plain = shaListOf({{"a.png", "A"}});
  const std::string body = deflated(plain);
  const std::string name = "md5zh_TW.zip.sha256.zip";
  const std::string listUrl = "1.0.0.1/" + name, envelopeUrl = listUrl + ".sized.sig";
  CompressedListRun signerRun;
  const TestSigner& signer = signerRun.signer;
  // The length is kept, so the size check passes and the digest has to catch the change. The
  // expected reason also shows that the bytes are compared before they are inflated.
  std::string tampered = body;
  tampered[tampered.size() - 5] ^= 1;  // inside the stream's checksum: same length, other bytes
  const std::string notAList = deflated("launcher-sha256-v1\nnot a line\n");
  struct Case {
    std::string name, body, envelope;
    std::string url, reason;  // of the bad_signature trace on each mirror; "" for a good list
    bool bodyAsked = true;    // an envelope that does not vouch for a body costs no body transfer
  };
  // Refusals that the envelope alone can settle have bodyAsked false. The size over the cap is 33
  // << 20, or 34603008 bytes, and is turned down before any transfer. With "tail" added, the first
  // body.size() bytes are still the genuine list, yet the body is refused for its size: a cut
  // transfer does not pass for a whole one.
  const Case cases[] = {
      {"genuine", body, signer.sizedEnvelope(name, "1.0.0.1", "zh_TW", body), "", ""},
      {"a body longer than its signed size", body + "tail", signer.sizedEnvelope(name, "1.0.0.1", "zh_TW", body),
       envelopeUrl, "size"},
      {"a size signed over the cap", body, signer.sizedEnvelope(name, "1.0.0.1", "zh_TW", body, std::nullopt,
                                                                 int64_t{33} << 20),
       envelopeUrl, "size", false},
      {"tampered after signing", tampered, signer.sizedEnvelope(name, "1.0.0.1", "zh_TW", body), envelopeUrl,
       "digest"},
      {"signed by another key", body, stranger.sizedEnvelope(name, "1.0.0.1", "zh_TW", body), envelopeUrl, "invalid",
       false},
      {"an envelope without its size", body, signer.envelope(name, "1.0.0.1", "zh_TW", body), envelopeUrl, "unsized",
       false},
      {"the plain list's envelope in its place", body,
       signer.sizedEnvelope("md5zh_TW.zip.sha256", "1.0.0.1", "zh_TW", body), envelopeUrl, "file", false},
      {"the list of an older version", body, signer.sizedEnvelope(name, "1.0.0.0", "zh_TW", body), envelopeUrl,
       "version", false},
      {"no envelope", body, "", envelopeUrl, "missing", false},
      {"no list", "", signer.sizedEnvelope(name, "1.0.0.1", "zh_TW", body), listUrl, "missing"},
      {"the plain list signed in its place", plain, signer.sizedEnvelope(name, "1.0.0.1", "zh_TW", plain), listUrl,
       "unreadable"},
      {"a signed stream of no list", notAList, signer.sizedEnvelope(name, "1.0.0.1", "zh_TW", notAList), listUrl,
       "unreadable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CompressedListRun run;
    run.serveCompressed(manifest, plain, c.body, c.envelope);
    run.http.addRule({"a.png", FakeHttpReply::completed(200, "A"), 0.05, -1});
    run.start();
    run.runUntil(10);
    const auto urls = run.urls();
    for (const auto& url : urls) {
      // The plain list is not what an announced mirror's device reads, genuine or not.
      EXPECT_NE(url, "http://m1/1.0.0.1/md5zh_TW.zip.sha256");
      EXPECT_NE(url, "http://m1/1.0.0.1/md5zh_TW.zip.sha256.sig");
    }
    const auto envelopeAt = std::find(urls.begin(), urls.end(), "http://m1/" + envelopeUrl);
    ASSERT_NE(envelopeAt, urls.end());
    const auto bodyAt = std::find(urls.begin(), urls.end(), "http://m1/" + listUrl);
    if (c.reason.empty()) {
      ASSERT_EQ(run.states.back(), "success");
      EXPECT_EQ(readText(run.dl.file("a.png")), "A");
      EXPECT_TRUE(run.traced("bad_signature").empty());
      ASSERT_NE(bodyAt, urls.end());
      EXPECT_LT(envelopeAt, bodyAt) << "the envelope first";
      // The position of the URL is used as an index into the records, which urls() keeps in step.
      // The limit must equal the signed size exactly, not merely the general cap.
      EXPECT_EQ(run.http.records()[static_cast<size_t>(bodyAt - urls.begin())].maxBodyBytes,
                static_cast<int64_t>(body.size()))
          << "read no further than the signed size";
      continue;
    }
    ASSERT_EQ(run.native.alerts.size(), 1u) << "each mirror refused, then mirrors exhausted";
    EXPECT_EQ(run.native.alerts[0].message, "連接資原始伺服器失敗,請檢查您的網路。");
    // Comparing the whole vector also fixes the order and the number: one refusal on each mirror,
    // the first mirror first, and no second round.
    EXPECT_EQ(run.traced("bad_signature"),
              (std::vector<std::string>{"url=http://m1/" + c.url + ",reason=" + c.reason,
                                        "url=http://m2/" + c.url + ",reason=" + c.reason}));
    for (const auto& url : urls) EXPECT_EQ(url.find("a.png"), std::string::npos) << url;
    EXPECT_EQ(bodyAt != urls.end(), c.bodyAsked);
    // The envelope can be dereferenced here because a body is asked for only after its envelope
    // was read. The limit holds for a request answered with 404 too, as it is set before the
    // answer is known.
    if (bodyAt != urls.end())
      EXPECT_EQ(run.http.records()[static_cast<size_t>(bodyAt - urls.begin())].maxBodyBytes,
                formats::parseEnvelope(c.envelope)->fields.size)
          << "a longer body is cut at the signed size";
  }
}

TEST(ShaListUpdateTest, TheCompressedListIsAskedForOnlyForAVersionTheServerAnnounces) {
  // A mirror that holds both lists (as the publisher writes them): without the announcement for
  // the run's version the device reads the plain list as a launcher that predates it does.
  struct Case {
    std::string name;
    std::optional<std::string> announced;  // the attribute; nullopt: absent
    bool compressed;
  };
  const Case cases[] = {
      {"not announced", std::nullopt, false},
      {"announced for other versions", "1.0.0.0,1.0.0.10", false},
      {"announced empty", "", false},
      {"announced among others", "1.0.0.0, 1.0.0.1", true},
  };
  const std::string manifest = deflated(entry("a.png", "A", 1));
  const std::string plain = shaListOf({{"a.png", "A"}});
  const std::string body = deflated(plain);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CompressedListRun run;
    auto& xarg = run.globals.get("RESOURCE").asTable()->field("xarg").asTable()->fields;
    if (c.announced) {
      run.announce(*c.announced);
    } else {
      xarg.erase(formats::kCompressedShaListAttribute);
    }
    // Both forms are served and genuine in each case, so the choice seen below comes from the
    // announcement and not from a 404.
    run.serveCompressed(manifest, plain, body, run.sizedEnvelopeOf(body));
    run.http.addRule({"a.png", FakeHttpReply::completed(200, "A"), 0.05, -1});
    run.start();
    run.runUntil(10);
    ASSERT_EQ(run.states.back(), "success");
    std::vector<std::string> lists;
    for (const auto& url : run.urls())
      if (url.find(".sha256") != std::string::npos) lists.push_back(url);
    // The exact list shows that one form is read and the other left alone, and that in both forms
    // the envelope is asked for before the list.
    const std::vector<std::string> expected =
        c.compressed ? std::vector<std::string>{"http://m1/1.0.0.1/md5zh_TW.zip.sha256.zip.sized.sig",
                                                "http://m1/1.0.0.1/md5zh_TW.zip.sha256.zip"}
                     : std::vector<std::string>{"http://m1/1.0.0.1/md5zh_TW.zip.sha256.sig",
                                                "http://m1/1.0.0.1/md5zh_TW.zip.sha256"};
    EXPECT_EQ(lists, expected);
  }
}

TEST(ShaListUpdateTest, AResumedFileIsCheckedWholeKeptBytesIncluded) {
  // A file large enough to be kept as it arrives is cut, then resumed: the SHA-256 of the stored
  // file covers the kept bytes as well as the rest, so the genuine file passes.
  const std::string content = std::string(1 << 20, 'x') + std::string(1 << 20, 'y');
  ListRun run;
  const std::string manifest = deflated(entry("big.bin", content, content.size()));
  const std::string list = shaListOf({{"big.bin", content}});
  run.serve(manifest, list, run.listEnvelopeOf(list));
  // Serves the first 1 << 20 bytes, once, and then breaks off. The next rule takes over with the
  // whole file under the same "v1" tag, so the kept half still belongs to what is served.
  run.http.addRule({"big.bin", FakeHttpReply::resource(content, "\"v1\"", 1 << 20), 0.05, 1});
  run.http.addRule({"big.bin", FakeHttpReply::resource(content, "\"v1\""), 0.05, -1});
  run.start();
  run.runUntil(60);
  // 1048576 is 1 << 20, the length of the kept half. A single record means that the file was
  // neither started over nor cut a second time.
  ASSERT_EQ(run.traced("resume"), std::vector<std::string>{"path=big.bin,from=1048576"});
  ASSERT_EQ(run.states.back(), "success");
  // Compared inside EXPECT_TRUE so that a failure does not print two strings of 2 MiB.
  EXPECT_TRUE(readText(run.dl.file("big.bin")) == content);
  EXPECT_TRUE(run.traced("bad_sha256").empty());
}

}  // namespace
}  // namespace launcher::launch
