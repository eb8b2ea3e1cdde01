// Deltas in an update run: when the run fetches a delta instead of a file, how it rebuilds the
// file, and how every failure of a delta ends in the whole file in the same run, on the manual
// clock with a scripted mirror and the fake patcher's own delta format.
#include <gtest/gtest.h>

#include <filesystem>

#include "launcher/formats/delta_index.h"
#include "launcher/formats/signed_envelope.h"
#include "launcher/launch/run/manifest.h"
#include "launcher/launch/run/updater.h"
#include "launcher/platform/digest.h"
#include "launcher/platform/fake/fake_patcher.h"
#include "launcher/platform/pixel_patcher.h"
#include "support/png_maker.h"
#include "support/signed_list.h"
#include "support/test_signer.h"
#include "updater_harness.h"

namespace launcher::launch {
namespace {

using platform::FakeHttpReply;
using platform::FakeHttpRule;
using platform::FakePatcher;
using testing::deflated;
using testing_support::readText;
using testing_support::writeText;

// The two contents share their first 3000 bytes and differ in the tail, 3011 bytes against 3012.
// The lengths differ too, so a size taken from the wrong one shows in the byte counts.
const std::string kOld = std::string(3000, 'o') + "old picture";
const std::string kNew = std::string(3000, 'o') + "new picture!";
const std::string kIndexUrl = "http://m1/1.0.0.2.deltas/md5zh_TW.zip.index";

// The value part of a manifest entry, MD5 and size joined by an underscore. For kNew it ends in
// "_3012".
std::string valueOf(const std::string& content) {
  return platform::md5Hex(content) + "_" + std::to_string(content.size());
}

// The delta's size and SHA-256 are those of the `delta` passed in. A test that serves other bytes
// than it offers breaks the digest, and one that offers a bad delta under its own digest gets past
// that check to the patcher. `base` and `result` only supply the MD5s and the result size, so they
// can disagree with what the delta really does.
formats::DeltaOffer offerFor(const std::string& delta, const std::string& base = kOld,
                             const std::string& result = kNew) {
  return {"ui/a.png", platform::md5Hex(base), platform::md5Hex(result), delta.size(), result.size(),
          formats::sha256Hex(delta)};
}

// The folder is named by the MD5 of the content the device holds, so one new file can have a delta
// for each old one. This URL is right only for a device that starts from kOld.
std::string deltaUrl() { return "http://m1/1.0.0.2.deltas/" + platform::md5Hex(kOld) + "/ui/a.png"; }

// One device and one mirror for a single run. The constructor sets up the old file, its md5.txt,
// the new manifest and the whole new file; a test then adds the index and delta answers, calls
// run() and reads the requests, the trace and the disk. Without an index rule the mirror has no
// deltas to give.
struct DeltaRun {
  // The device holds `before` as ui/a.png; the mirror's new version has `after`.
  explicit DeltaRun(const std::string& before = kOld, const std::string& after = kNew) : hooks(w.loop, w.native) {
    w.globals.set(Updater::kDeltasSetting, "1");
    w.setResource("1.0.0.2", "http://m1");
    // The announcement must name the same version as the resource set above it. The setting alone
    // does not turn deltas on.
    w.announceDeltas("1.0.0.2");
    writeText(w.dl.file("ui/a.png"), before);
    // md5.txt has to agree with the file just written, or the updater would not take the file as
    // the base of a delta. The tests for a changed base overwrite ui/a.png after this point and
    // leave the record as it is.
    writeText(w.dl.file("md5.txt"), "ui/a.png@" + valueOf(before));
    w.http.addRule(FakeHttpRule{"1.0.0.2/md5zh_TW.zip", FakeHttpReply::completed(200, deflated("ui/a.png@" + valueOf(after))), 0.05, -1});
    w.http.addRule(FakeHttpRule{"1.0.0.2/ui/a.png", FakeHttpReply::completed(200, after), 0.05, -1});
  }
  // Call this before adding a ".deltas/" rule. The index URL contains that text too, and the tests
  // rely on the earlier rule answering.
  void serveIndex(const std::vector<formats::DeltaOffer>& offers, int times = -1) {
    w.http.addRule(FakeHttpRule{".index", FakeHttpReply::completed(200, formats::deltaIndexText(offers)), 0.05, times});
  }
  void run() {
    // The updater is made here and not in the constructor, so it starts from the globals and files
    // as the test left them. `up` must be set before update() is called, because the callback goes
    // through it to recordState.
    up = std::make_unique<Updater>(w.services, w.store, hooks);
    up->update([this](const std::string& state, const platform::Value& value) {
      states.push_back(state);
      up->recordState(state, value);
    });
    // Twenty seconds on the manual clock leave room for the retries and fallbacks, as the answers
    // here mostly take 0.05 s. Nothing waits in real time.
    w.runUntil(w.loop.now() + 20);
  }
  std::vector<std::string> urls() const {
    std::vector<std::string> out;
    for (const auto& r : w.http.records()) out.push_back(r.url);
    return out;
  }
  // The fields of the trace events named `event`, as text, in order.
  std::vector<std::string> traced(const std::string& event) const {
    std::vector<std::string> out;
    for (const auto& [name, fields] : w.trace.records) {
      if (name != event) continue;
      // Fields are joined in the order they were recorded, as in "path=ui/a.png reason=status", so
      // the expected texts depend on that order. Numbers go through toText, and expectations built
      // from a double do the same to match.
      std::string line;
      for (const auto& [k, v] : fields) line += (line.empty() ? "" : " ") + k + "=" + v.toText();
      out.push_back(line);
    }
    return out;
  }
  // The last state counts. A run that is still going when the clock stops, or that ended in
  // another state, has not succeeded.
  bool succeeded() const { return !states.empty() && states.back() == "success"; }

  // `hooks` is built from the loop and native side of `w`, so `w` must be declared first. `up`
  // comes after both and is destroyed before them, while what it was given still exists.
  testing::World w;
  testing::RecordingHooks hooks;
  std::unique_ptr<Updater> up;
  std::vector<std::string> states;
};

TEST(DeltaUpdateTest, EachWayADeltaCanFailEndsInTheWholeFileInTheSameRun) {
  const std::string delta = FakePatcher::fakeDelta(kOld, kNew);
  // A well-formed delta with the wrong outcome: it rebuilds 3013 bytes, kNew and a question mark.
  // The patcher has no reason to refuse it, which leaves the comparison with the manifest to do
  // so.
  const std::string wrongResult = FakePatcher::fakeDelta(kOld, kNew + "?");
  std::string flipped = delta;
  // One changed bit keeps the length, so the size in the index still fits and the SHA-256 has to
  // catch it.
  flipped.back() ^= 1;
  const std::string notADelta(delta.size(), 'x');
  struct Case {
    std::string name;
    std::function<void(DeltaRun&)> arrange;
    bool deltaAsked;
    std::string fallback;  // the delta_fallback reason; "" when the delta was stored
  };
  const std::vector<Case> cases = {
      {"base present and right",
       [&](DeltaRun& r) {
         r.serveIndex({offerFor(delta)});
         r.w.http.addRule(FakeHttpRule{".deltas/", FakeHttpReply::completed(200, delta), 0.05, -1});
       },
       true, ""},
      {"base changed on the device: the file is not what md5.txt says",
       [&](DeltaRun& r) {
         // The file grows to 3017 bytes while md5.txt still records kOld. The updater must notice
         // before asking, so no delta is requested, no fallback is traced and the plan counts the
         // whole file from the start.
         r.serveIndex({offerFor(delta)});
         writeText(r.w.dl.file("ui/a.png"), kOld + "edited");
       },
       false, ""},
      {"delta 404",
       [&](DeltaRun& r) {
         r.serveIndex({offerFor(delta)});
         r.w.http.addRule(FakeHttpRule{".deltas/", FakeHttpReply::completed(404, ""), 0.05, -1});
       },
       true, "status"},
      {"delta bytes other than the index names",
       [&](DeltaRun& r) {
         r.serveIndex({offerFor(delta)});
         r.w.http.addRule(FakeHttpRule{".deltas/", FakeHttpReply::completed(200, flipped), 0.05, -1});
       },
       true, "bad_delta"},
      {"a delta longer than the index names: the client stops at the limit",
       [&](DeltaRun& r) {
         r.serveIndex({offerFor(delta)});
         r.w.http.addRule(FakeHttpRule{
             ".deltas/", FakeHttpReply::failed(static_cast<int>(platform::HttpError::TooLarge)), 0.05, -1});
       },
       true, "bad_delta"},
      {"a delta the index names that does not decode",
       [&](DeltaRun& r) {
         // The offer is made from the junk itself, so size and SHA-256 both match and the failure
         // comes from applying the delta.
         r.serveIndex({offerFor(notADelta)});
         r.w.http.addRule(FakeHttpRule{".deltas/", FakeHttpReply::completed(200, notADelta), 0.05, -1});
       },
       true, "bad_delta"},
      {"result md5 wrong",
       [&](DeltaRun& r) {
         formats::DeltaOffer offer = offerFor(wrongResult);
         // Raised to 3013, the size this delta really rebuilds. The size check then passes and the
         // MD5, still that of kNew in the offer, gives "mismatch"; left at 3012 the case would end
         // as "bad_delta", like the next one.
         offer.resultSize = kNew.size() + 1;
         r.serveIndex({offer});
         r.w.http.addRule(FakeHttpRule{".deltas/", FakeHttpReply::completed(200, wrongResult), 0.05, -1});
       },
       true, "mismatch"},
      {"result size wrong",
       [&](DeltaRun& r) {
         formats::DeltaOffer offer = offerFor(delta);
         // The delta is right and rebuilds 3012 bytes, but the index promises 3011. A result of
         // another size than promised counts as a bad delta, not as a mismatch.
         offer.resultSize = kNew.size() - 1;
         r.serveIndex({offer});
         r.w.http.addRule(FakeHttpRule{".deltas/", FakeHttpReply::completed(200, delta), 0.05, -1});
       },
       true, "bad_delta"},
      {"index missing",
       [&](DeltaRun& r) { r.w.http.addRule(FakeHttpRule{".index", FakeHttpReply::completed(404, ""), 0.05, -1}); },
       false, ""},
      {"index unreadable",
       [&](DeltaRun& r) { r.w.http.addRule(FakeHttpRule{".index", FakeHttpReply::completed(200, "junk"), 0.05, -1}); },
       false, ""},
      {"the index offers another base only",
       [&](DeltaRun& r) { r.serveIndex({offerFor(delta, kOld + "x")}); },
       false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DeltaRun r;
    c.arrange(r);
    r.run();
    ASSERT_TRUE(r.succeeded());
    EXPECT_EQ(readText(r.w.dl.file("ui/a.png")), kNew) << "the device ends with the new file";
    const auto urls = r.urls();
    ASSERT_GE(urls.size(), 2u);
    EXPECT_EQ(urls[1], kIndexUrl) << "the index right after the manifest";
    // An exact count of one, so a delta requested twice would read as not asked and fail the case.
    const bool deltaAsked = std::count(urls.begin(), urls.end(), deltaUrl()) == 1;
    EXPECT_EQ(deltaAsked, c.deltaAsked);
    const bool wholeAsked = std::count(urls.begin(), urls.end(), "http://m1/1.0.0.2/ui/a.png") == 1;
    EXPECT_EQ(wholeAsked, !c.deltaAsked || !c.fallback.empty());
    // Manifest and index make two requests, and the delta and the whole file add one each. A delta
    // answered with 404 gives four; a missing index gives three.
    EXPECT_EQ(urls.size(), 2u + deltaAsked + wholeAsked) << "nothing fetched twice";
    EXPECT_EQ(r.traced("delta_fallback"),
              c.fallback.empty() ? std::vector<std::string>{}
                                 : std::vector<std::string>{"path=ui/a.png reason=" + c.fallback});
    // Progress adds 3012 bytes for this entry whether a delta or the whole file was transferred.
    // The planned download below counts the transfer instead, so the two numbers differ when a
    // delta is used.
    EXPECT_EQ(r.up->progress().storedBytes, kNew.size()) << "an entry counts its manifest size";
    const double planned = c.deltaAsked ? delta.size() : kNew.size();
    // The planned bytes come from the offer, and the two cases named here offer a delta other than
    // `delta`. For the rest the plan is fixed before the transfer, so a later fallback does not
    // change it.
    if (c.name != "a delta the index names that does not decode" && c.name != "result md5 wrong") {
      EXPECT_EQ(r.traced("downloadStart"),
                std::vector<std::string>{"files=1 bytes=" + platform::Value(planned).toText() + " deltas=" +
                                         (c.deltaAsked ? "1" : "0")});
    }
    EXPECT_TRUE(r.w.native.alerts.empty());
  }
}

// A pixel delta as the publisher writes one, its byte patch in the fake patcher's format.
std::string pixelDelta(const std::string& before, const std::string& after, const formats::ZlibParams& zlib) {
  // The patch is made between the two image views, not between the PNG files. Both arguments must
  // be pictures that pngImageView can read within kMaxView, as the results are used unchecked.
  const auto from = platform::pngImageView(before, platform::PixelPatcher::kMaxView);
  const auto to = platform::pngImageView(after, platform::PixelPatcher::kMaxView);
  // The header describes the new picture: the sizes of its parts, how its image data is cut into
  // chunks and the zlib parameters. The device needs these to turn the patched view back into the
  // same file, byte for byte. The new picture's chunks must be evenly sized, or there is no chunk
  // size to record.
  const formats::PixelDeltaHeader header{to->headSize, to->imageSize, to->tailSize,
                                         *formats::evenIdatChunkSize(to->layout), to->layout.idatSize(), zlib};
  return formats::pixelDeltaHeaderText(header) + FakePatcher::fakeDelta(from->view, to->view);
}

TEST(DeltaUpdateTest, APixelDeltaIsStoredOnlyWhenItRebuildsThePictureExactly) {
  const auto picture = testing_support::texturePicture(64, 48, 1);
  const std::string before = testing_support::pngOf(picture);
  const std::string after = testing_support::pngOf(testing_support::editedPicture(picture, 2, 2));
  const formats::ZlibParams zlibDefault;
  const std::string good = pixelDelta(before, after, zlibDefault);
  // The same patch under other zlib parameters. The pixels come out right but compress to other
  // bytes, so the file's MD5 differs and the result is a mismatch, although the picture would look
  // the same.
  const std::string otherZlib = pixelDelta(before, after, {1, 15, 8, 0});
  std::string corrupt = good;
  // The header text ends at the first newline and the byte patch follows it. Counting from that
  // newline keeps the damage inside the patch whatever the length of the header.
  corrupt[good.find('\n') + 3] ^= 1;  // inside the byte patch's own header
  const std::string noPicture = "no picture at all";
  struct Case {
    std::string name;
    std::string local;  // what the device holds, and md5.txt records
    std::string delta;  // served and named by the index; "" for none
    std::string fallback;  // the delta_fallback reason; "" when stored from the delta
  };
  // In the last case the offer names the MD5 of the text the device holds, so the base check
  // passes and the delta is fetched. It fails only when that base is to be turned into an image
  // view.
  const std::vector<Case> cases = {
      {"base present and right", before, good, ""},
      {"zlib parameters that do not reproduce the picture", before, otherZlib, "mismatch"},
      {"a corrupt patch", before, corrupt, "bad_delta"},
      {"a base that is no picture", noPicture, pixelDelta(before, after, zlibDefault), "bad_delta"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DeltaRun r(c.local, after);
    formats::DeltaOffer offer = offerFor(c.delta, c.local, after);
    // offerFor leaves the kind at its default, so it is set here. The kind in the index tells the
    // updater that this delta works on pixels.
    offer.kind = formats::DeltaKind::Pixels;
    r.serveIndex({offer});
    r.w.http.addRule(FakeHttpRule{".deltas/", FakeHttpReply::completed(200, c.delta), 0.05, -1});
    r.run();
    ASSERT_TRUE(r.succeeded());
    // Compared inside EXPECT_TRUE so that a failure does not print two PNG files.
    EXPECT_TRUE(readText(r.w.dl.file("ui/a.png")) == after) << "the device ends with the new picture";
    const auto urls = r.urls();
    EXPECT_EQ(std::count(urls.begin(), urls.end(), "http://m1/1.0.0.2.deltas/" + platform::md5Hex(c.local) + "/ui/a.png"), 1);
    EXPECT_EQ(std::count(urls.begin(), urls.end(), "http://m1/1.0.0.2/ui/a.png"), c.fallback.empty() ? 0 : 1);
    EXPECT_EQ(r.traced("delta_fallback"), c.fallback.empty() ? std::vector<std::string>{}
                                                             : std::vector<std::string>{"path=ui/a.png reason=" + c.fallback});
    EXPECT_EQ(r.traced("delta_stored").size(), c.fallback.empty() ? 1u : 0u);
    EXPECT_TRUE(r.w.native.alerts.empty());
  }
  // The device's picture changed after md5.txt recorded it: no delta is asked for.
  DeltaRun r(before, after);
  // The file is now the first 100 bytes of the new picture, while md5.txt still records the old
  // one. No rule serves the delta here, and the count of three requests at the end shows that none
  // was asked for.
  writeText(r.w.dl.file("ui/a.png"), after.substr(0, 100));
  formats::DeltaOffer offer = offerFor(good, before, after);
  offer.kind = formats::DeltaKind::Pixels;
  r.serveIndex({offer});
  r.run();
  ASSERT_TRUE(r.succeeded());
  EXPECT_TRUE(readText(r.w.dl.file("ui/a.png")) == after);
  const auto urls = r.urls();
  EXPECT_EQ(std::count(urls.begin(), urls.end(), "http://m1/1.0.0.2/ui/a.png"), 1);
  EXPECT_EQ(urls.size(), 3u) << "manifest, index, whole file";
}

TEST(DeltaUpdateTest, FailingDeltasDoNotCountTowardTheDownloadErrorAlert) {
  DeltaRun r;
  std::string manifest, local;
  std::vector<formats::DeltaOffer> offers;
  // Fifteen files, each with its own old and new content, so their MD5s and delta folders differ
  // and each needs its own offer.
  for (int i = 0; i < 15; ++i) {
    const std::string path = "f" + std::to_string(i) + ".png";
    const std::string old = kOld + std::to_string(i), now = kNew + std::to_string(i);
    writeText(r.w.dl.file(path), old);
    manifest += (manifest.empty() ? "" : "\r") + path + "@" + valueOf(now);
    local += (local.empty() ? "" : "\r") + path + "@" + valueOf(old);
    const std::string delta = FakePatcher::fakeDelta(old, now);
    offers.push_back({path, platform::md5Hex(old), platform::md5Hex(now), delta.size(), now.size(),
                      formats::sha256Hex(delta)});
    r.w.http.addRule(FakeHttpRule{"1.0.0.2/" + path, FakeHttpReply::completed(200, now), 0.05, -1});
  }
  writeText(r.w.dl.file("md5.txt"), local);
  // Drops all rules so far, among them the constructor's manifest, which names ui/a.png alone. The
  // mirror below serves the version with fifteen files.
  r.w.http.clearRules();
  r.w.http.addRule(FakeHttpRule{"1.0.0.2/md5zh_TW.zip", FakeHttpReply::completed(200, deflated(manifest)), 0.05, -1});
  r.serveIndex(offers);
  // One rule refuses the fifteen deltas. It also matches the index URL, so it has to stand after
  // the index rule; the other way round no delta would be offered and nothing would fall back.
  r.w.http.addRule(FakeHttpRule{".deltas/", FakeHttpReply::completed(404, ""), 0.05, -1});
  for (int i = 0; i < 15; ++i) {
    r.w.http.addRule(FakeHttpRule{"1.0.0.2/f" + std::to_string(i) + ".png",
                                  FakeHttpReply::completed(200, kNew + std::to_string(i)), 0.05, -1});
  }
  r.run();
  ASSERT_TRUE(r.succeeded());
  // With one delta file after another failing, a counter shared with whole files would climb
  // through all fifteen. The whole file that follows each failure succeeds, so the player has
  // nothing to be told.
  EXPECT_TRUE(r.w.native.alerts.empty()) << "fifteen failed deltas in a row are no download error";
  EXPECT_EQ(r.traced("delta_fallback").size(), 15u);
  for (int i = 0; i < 15; ++i) EXPECT_EQ(readText(r.w.dl.file("f" + std::to_string(i) + ".png")), kNew + std::to_string(i));
}

// After a failed transfer the index is written under one rule, whether the transfer was a whole
// file's or a delta's (a 42-entry index once showed 1 rewrite for the file, 2 for the delta).
TEST(DeltaUpdateTest, AfterAFailedTransferTheIndexIsWrittenAlikeForAFileAndADelta) {
  const std::string delta = FakePatcher::fakeDelta(kOld, kNew);
  struct Writes {
    int replaced = 0;
    int appended = 0;
    std::string storedBeforeRetry;  // md5.txt's entry for the file stored before the failure, at the retry
  };
  const auto runWith = [&](bool asDelta) {
    DeltaRun r;
    std::string local = "ui/a.png@" + valueOf(kOld);
    // With ui/a.png this makes an index of 42 entries. The 41 old ones appear unchanged in the new
    // manifest, so nothing is fetched for them; they give the index a size at which rewriting and
    // appending are different costs.
    for (int i = 0; i < 41; ++i) local += "\rold/" + std::to_string(i) + ".png@o_1";
    writeText(r.w.dl.file("md5.txt"), local);
    // The substring starts at the first carriage return, which drops the old ui/a.png entry and
    // keeps the 41 others with their separator. Against the local index, first.png is new and
    // ui/a.png changed, so two files are left to fetch.
    const std::string manifest = "first.png@m_1\rui/a.png@" + valueOf(kNew) + local.substr(local.find('\r'));
    const std::string cut = asDelta ? deltaUrl() : "http://m1/1.0.0.2/ui/a.png";
    r.w.http.clearRules();
    r.w.http.addRule(FakeHttpRule{"1.0.0.2/md5zh_TW.zip", FakeHttpReply::completed(200, deflated(manifest)), 0.05, -1});
    // The file run gets an empty index rather than none. Both runs then make the same requests up
    // to the transfer that is cut.
    r.serveIndex(asDelta ? std::vector<formats::DeltaOffer>{offerFor(delta)} : std::vector<formats::DeltaOffer>{});
    r.w.http.addRule(FakeHttpRule{"first.png", FakeHttpReply::completed(200, "k"), 0.05, -1});
    // Fails once, after 0.5 s, and the rules below answer the retry. first.png needs 0.05 s, so it
    // is stored well before the failure, and the write that follows the failure has something to
    // record.
    r.w.http.addRule(FakeHttpRule{cut, FakeHttpReply::failed(7), 0.5, 1});
    r.w.http.addRule(FakeHttpRule{".deltas/", FakeHttpReply::completed(200, delta), 0.05, -1});
    r.w.http.addRule(FakeHttpRule{"1.0.0.2/ui/a.png", FakeHttpReply::completed(200, kNew), 0.05, -1});
    // Started by hand instead of through run(), because the index must be read between the failure
    // and the end of the retry.
    r.up = std::make_unique<Updater>(r.w.services, r.w.store, r.hooks);
    r.up->update([&r](const std::string& state, const platform::Value& value) {
      r.states.push_back(state);
      r.up->recordState(state, value);
    });
    const auto cutRequests = [&] {
      int n = 0;
      for (const auto& record : r.w.http.records()) n += record.url == cut;
      return n;
    };
    Writes writes;
    const std::string index = r.w.dl.file("md5.txt");
    // Steps of 0.005 s, at most 4000, cover the same 20 s as run(). An answer takes 0.05 s, ten
    // steps, so the retry is seen while it is still open and md5.txt does not yet hold its result.
    for (int i = 0; i < 4000 && !r.succeeded(); ++i) {
      r.w.runUntil(r.w.loop.now() + 0.005);
      // The failure's step writes the index before the entry is taken again.
      if (writes.storedBeforeRetry.empty() && cutRequests() == 2) {
        const Md5Map held = parseManifest(readText(index));
        const auto first = held.find("first.png");
        // "none" is stored when the entry is absent, so the value is no longer empty and the index
        // is read at the first sight of the retry only. A write that came later cannot hide a
        // missing one.
        writes.storedBeforeRetry = first == held.end() ? "none" : first->second;
      }
    }
    EXPECT_TRUE(r.succeeded());
    // In the delta run the retry must use the delta again. A fallback to the whole file would make
    // both runs measure the same thing.
    EXPECT_EQ(r.traced("delta_stored").size(), asDelta ? 1u : 0u);
    EXPECT_EQ(readText(r.w.dl.file("ui/a.png")), kNew);
    // Counts the changes to md5.txt alone, by the full text of the record. A comparison gives 0 or
    // 1, so it can be added directly.
    for (const auto& change : r.w.files.changes()) {
      writes.replaced += change == "replace " + index;
      writes.appended += change == "append " + index;
    }
    return writes;
  };
  const Writes file = runWith(false);
  const Writes delta_ = runWith(true);
  // The two runs are compared with each other and not with fixed numbers. The writing rule may
  // change as long as it stays the same for both kinds of transfer.
  EXPECT_EQ(file.replaced, delta_.replaced) << "whole rewrites: file " << file.replaced << ", delta " << delta_.replaced;
  EXPECT_EQ(file.appended, delta_.appended) << "appends: file " << file.appended << ", delta " << delta_.appended;
  EXPECT_EQ(file.storedBeforeRetry, "m_1") << "the file's failure wrote what was stored before it";
  EXPECT_EQ(delta_.storedBeforeRetry, "m_1") << "and so did the delta's";
}

TEST(DeltaUpdateTest, ACutDeltaIsFetchedAgainAndStoredFromTheDelta) {
  DeltaRun r;
  const std::string delta = FakePatcher::fakeDelta(kOld, kNew);
  r.serveIndex({offerFor(delta)});
  // The first request breaks off and the second is answered in full. A broken line says nothing
  // against the delta, so unlike a 404 or wrong bytes it leads to a second request for the delta,
  // with no request for the whole file.
  r.w.http.addRule(FakeHttpRule{".deltas/", FakeHttpReply::failed(platform::kFakeCutTransfer), 0.05, 1});
  r.w.http.addRule(FakeHttpRule{".deltas/", FakeHttpReply::completed(200, delta), 0.05, -1});
  r.run();
  ASSERT_TRUE(r.succeeded());
  EXPECT_EQ(readText(r.w.dl.file("ui/a.png")), kNew);
  const auto urls = r.urls();
  EXPECT_EQ(std::count(urls.begin(), urls.end(), deltaUrl()), 2);
  EXPECT_EQ(std::count(urls.begin(), urls.end(), "http://m1/1.0.0.2/ui/a.png"), 0);
  EXPECT_EQ(r.traced("delta_stored").size(), 1u);
}

TEST(DeltaUpdateTest, ACutDeltaResumesWithRangeAndARestThatIsNotItFetchesTheWholeFile) {
  const std::string delta = FakePatcher::fakeDelta(kOld, kNew);
  const size_t half = delta.size() / 2;
  std::string flipped = delta;
  flipped.back() ^= 1;
  // A hand-made 206 answer whose bytes or ETag may differ from those of the first half. For a
  // delta of 100 bytes `half` is 50 and the header reads "bytes 50-99/100", the last position
  // being one less than the size.
  const auto restOf = [&](const std::string& bytes, const std::string& etag) {
    FakeHttpReply r = FakeHttpReply::completed(206, bytes.substr(half));
    r.headers = {"Content-Range: bytes " + std::to_string(half) + "-" + std::to_string(delta.size() - 1) + "/" +
                     std::to_string(delta.size()),
                 "ETag: " + etag};
    return r;
  };
  // Answers with the whole delta although a range was asked for. The updater must then drop the
  // half it has; appending would give one and a half deltas.
  FakeHttpReply ignoresRanges = FakeHttpReply::resource(delta, "\"d1\"");
  ignoresRanges.ignoreRanges = true;
  struct Case {
    std::string name;
    FakeHttpReply rest;  // the answer to the second request of the delta
    std::string fallback;  // the delta_fallback reason; "" when the delta was stored
  };
  // The third case joins to the right length but ends in a changed byte, so the SHA-256 from the
  // index refuses it. In the fourth the bytes would fit, but the other ETag means the two halves
  // need not belong to the same resource, and the updater gives up the delta without relying on
  // the digest.
  const std::vector<Case> cases = {
      {"the rest under the same ETag", FakeHttpReply::resource(delta, "\"d1\""), ""},
      {"a server that ignores the range sends it whole", ignoresRanges, ""},
      {"the rest of other bytes: the delta is not the index's", restOf(flipped, "\"d1\""), "bad_delta"},
      {"the rest under another ETag", restOf(delta, "\"d2\""), "bad_validator"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DeltaRun r;
    r.serveIndex({offerFor(delta)});
    // Sends `half` bytes with the ETag and then breaks off, once. The rule after it also answers
    // once, so a third request for the delta would find no reply.
    r.w.http.addRule(FakeHttpRule{".deltas/", FakeHttpReply::resource(delta, "\"d1\"", static_cast<int64_t>(half)), 0.05, 1});
    r.w.http.addRule(FakeHttpRule{".deltas/", c.rest, 0.05, 1});
    r.run();
    ASSERT_TRUE(r.succeeded());
    EXPECT_EQ(platform::md5Hex(readText(r.w.dl.file("ui/a.png"))), platform::md5Hex(kNew));
    std::vector<std::string> expected = {"http://m1/1.0.0.2/md5zh_TW.zip", kIndexUrl, deltaUrl(), deltaUrl()};
    if (!c.fallback.empty()) expected.push_back("http://m1/1.0.0.2/ui/a.png");
    // Stops the case on a difference, since the checks below pick requests by position: 2 is the
    // first try of the delta, 3 its continuation.
    ASSERT_EQ(r.urls(), expected);
    const auto& records = r.w.http.records();
    EXPECT_TRUE(records[2].headers.empty()) << "the first request asks for the whole delta";
    // The range starts at the first byte not yet received. If-Range carries the ETag of the first
    // half, so that a server whose delta has changed sends it whole instead of a rest that does
    // not fit.
    EXPECT_EQ(records[3].headers,
              (std::vector<std::string>{"Range: bytes=" + std::to_string(half) + "-", "If-Range: \"d1\""}));
    EXPECT_EQ(r.traced("resume"), std::vector<std::string>{"path=ui/a.png from=" + std::to_string(half) + " delta=true"});
    EXPECT_EQ(r.traced("delta_fallback"),
              c.fallback.empty() ? std::vector<std::string>{}
                                 : std::vector<std::string>{"path=ui/a.png reason=" + c.fallback});
    EXPECT_EQ(r.traced("delta_stored").size(), c.fallback.empty() ? 1u : 0u);
    if (!c.fallback.empty()) {
      EXPECT_TRUE(records.back().headers.empty()) << "the whole file never resumes from delta bytes";
    }
    EXPECT_TRUE(r.w.native.alerts.empty());
    EXPECT_EQ(r.up->progress().storedBytes, kNew.size());
    // Covers the cases that stored the delta and those that gave it up: in both, the half body and
    // its saved ETag must be gone from beside the file.
    for (const auto& e : std::filesystem::directory_iterator(r.w.dl.file("ui")))
      EXPECT_EQ(e.path().filename().string(), "a.png") << "no partial, tag or delta body is left";
  }
}

TEST(DeltaUpdateTest, SignedRunsTakeOnlyAnIndexWhoseEnvelopeBindsIt) {
  const testing_support::TestSigner signer;
  const std::string delta = FakePatcher::fakeDelta(kOld, kNew);
  const std::string index = formats::deltaIndexText({offerFor(delta)});
  const std::string manifest = deflated("ui/a.png@" + valueOf(kNew));
  struct Case {
    std::string name;
    std::string served;    // the index as served
    std::string envelope;  // "" for a 404
    bool deltaUsed;
  };
  // The envelope is made over the file's name, the version, the language and the content. The
  // cases below change one of these at a time, or leave the envelope out, and keep the rest
  // genuine.
  const std::string good = signer.envelope("md5zh_TW.zip.index", "1.0.0.2", "zh_TW", index);
  const std::vector<Case> cases = {
      {"genuine", index, good, true},
      {"index tampered", formats::deltaIndexText({offerFor(delta, kOld, kNew + "x")}), good, false},
      {"envelope of another version", index, signer.envelope("md5zh_TW.zip.index", "1.0.0.1", "zh_TW", index), false},
      {"envelope of the manifest", index, signer.envelope("md5zh_TW.zip", "1.0.0.2", "zh_TW", index), false},
      {"no envelope", index, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DeltaRun r;
    r.w.globals.set(Updater::kPublicKeySetting, signer.publicKeyHex());
    r.w.http.clearRules();
    // The order of these rules matters, because "md5zh_TW.zip.sha256" also matches its ".sig" and
    // ".index" also matches ".index.sig". The longer text must come first, or a signature request
    // would get the signed file itself.
    r.w.http.addRule(FakeHttpRule{"md5zh_TW.zip.sized.sig", FakeHttpReply::completed(200, signer.sizedEnvelope("md5zh_TW.zip", "1.0.0.2", "zh_TW", manifest)), 0.05, -1});
    const std::string list = testing_support::shaListOf({{"ui/a.png", kNew}});
    r.w.http.addRule(FakeHttpRule{"md5zh_TW.zip.sha256.sig", FakeHttpReply::completed(200, signer.envelope("md5zh_TW.zip.sha256", "1.0.0.2", "zh_TW", list)), 0.05, -1});
    r.w.http.addRule(FakeHttpRule{"md5zh_TW.zip.sha256", FakeHttpReply::completed(200, list), 0.05, -1});
    r.w.http.addRule(FakeHttpRule{".index.sig", c.envelope.empty() ? FakeHttpReply::completed(404, "") : FakeHttpReply::completed(200, c.envelope), 0.05, -1});
    r.w.http.addRule(FakeHttpRule{".index", FakeHttpReply::completed(200, c.served), 0.05, -1});
    r.w.http.addRule(FakeHttpRule{"1.0.0.2/md5zh_TW.zip", FakeHttpReply::completed(200, manifest), 0.05, -1});
    r.w.http.addRule(FakeHttpRule{".deltas/", FakeHttpReply::completed(200, delta), 0.05, -1});
    r.w.http.addRule(FakeHttpRule{"1.0.0.2/ui/a.png", FakeHttpReply::completed(200, kNew), 0.05, -1});
    r.run();
    ASSERT_TRUE(r.succeeded());
    EXPECT_EQ(readText(r.w.dl.file("ui/a.png")), kNew);
    const auto urls = r.urls();
    // A refused index costs the run its delta and nothing more. The manifest and the SHA-256 list
    // have valid envelopes of their own, so the whole file can still be checked and stored.
    EXPECT_EQ(std::count(urls.begin(), urls.end(), deltaUrl()), c.deltaUsed ? 1 : 0);
    EXPECT_EQ(std::count(urls.begin(), urls.end(), "http://m1/1.0.0.2/ui/a.png"), c.deltaUsed ? 0 : 1);
  }
}

TEST(DeltaUpdateTest, UnderAKeyTheRebuiltFileMustBeTheListedContent) {
  const testing_support::TestSigner signer;
  const std::string delta = FakePatcher::fakeDelta(kOld, kNew);
  const std::string index = formats::deltaIndexText({offerFor(delta)});
  const std::string manifest = deflated("ui/a.png@" + valueOf(kNew));
  std::string other = kNew;
  other.back() = '?';  // same size, another SHA-256
  // The signed list names either the rebuilt content or one of equal size that differs in its last
  // byte. Manifest and index agree with kNew in both rounds, so size and MD5 pass and only the
  // listed SHA-256 tells them apart.
  for (const auto& [listed, stored] : {std::pair{kNew, true}, std::pair{other, false}}) {
    SCOPED_TRACE(stored ? "listed as rebuilt" : "listed otherwise");
    DeltaRun r;
    r.w.globals.set(Updater::kPublicKeySetting, signer.publicKeyHex());
    r.w.http.clearRules();
    const std::string list = testing_support::shaListOf({{"ui/a.png", listed}});
    r.w.http.addRule(FakeHttpRule{"md5zh_TW.zip.sha256.sig", FakeHttpReply::completed(200, signer.envelope("md5zh_TW.zip.sha256", "1.0.0.2", "zh_TW", list)), 0.05, -1});
    r.w.http.addRule(FakeHttpRule{"md5zh_TW.zip.sha256", FakeHttpReply::completed(200, list), 0.05, -1});
    r.w.http.addRule(FakeHttpRule{"md5zh_TW.zip.sized.sig", FakeHttpReply::completed(200, signer.sizedEnvelope("md5zh_TW.zip", "1.0.0.2", "zh_TW", manifest)), 0.05, -1});
    r.w.http.addRule(FakeHttpRule{".index.sig", FakeHttpReply::completed(200, signer.envelope("md5zh_TW.zip.index", "1.0.0.2", "zh_TW", index)), 0.05, -1});
    r.w.http.addRule(FakeHttpRule{".index", FakeHttpReply::completed(200, index), 0.05, -1});
    r.w.http.addRule(FakeHttpRule{"1.0.0.2/md5zh_TW.zip", FakeHttpReply::completed(200, manifest), 0.05, -1});
    r.w.http.addRule(FakeHttpRule{".deltas/", FakeHttpReply::completed(200, delta), 0.05, -1});
    r.w.http.addRule(FakeHttpRule{"1.0.0.2/ui/a.png", FakeHttpReply::completed(200, kNew), 0.05, -1});
    r.run();
    // With the other content listed, the fallback cannot help: the mirror's whole file is kNew too
    // and fails the same check. The run does not succeed, and the device keeps kOld.
    EXPECT_EQ(r.succeeded(), stored);
    EXPECT_EQ(readText(r.w.dl.file("ui/a.png")), stored ? kNew : kOld) << "the old content stays";
    EXPECT_EQ(r.traced("delta_stored").size(), stored ? 1u : 0u);
    if (!stored) {
      // The file may be tried more than once before the clock stops, so the first event is checked
      // and not their number. The assertion guards the access to it.
      ASSERT_FALSE(r.traced("delta_fallback").empty());
      EXPECT_EQ(r.traced("delta_fallback")[0], "path=ui/a.png reason=mismatch");
      ASSERT_FALSE(r.traced("bad_sha256").empty()) << "and the whole file is refused as well";
      EXPECT_EQ(r.traced("bad_sha256")[0], "path=ui/a.png reason=digest");
    }
  }
}

TEST(DeltaUpdateTest, DeltasAreOnOnlyWhenTheServerAnnouncesTheVersionsIndexAndNoSettingSwitchesThemOff) {
  const std::string delta = FakePatcher::fakeDelta(kOld, kNew);
  struct Case {
    const char* announced;  // the resources element's deltas attribute; nullptr: none
    platform::Value setting;
    bool on;
  };
  const std::vector<Case> cases = {
      {"1.0.0.2", platform::Value(), true}, {"1.0.0.1, 1.0.0.2", "1", true}, {"1.0.0.2", "true", true},
      {nullptr, platform::Value(), false},  {nullptr, "1", false},          {"1.0.0.1", platform::Value(), false},
      {"", platform::Value(), false},       {"1.0.0.2", "0", false},        {"1.0.0.2", "off", false},
      {"1.0.0.2", "FALSE", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("deltas=") + (c.announced ? c.announced : "(none)") +
                 " UseDeltas=" + (c.setting.isNil() ? std::string("(unset)") : c.setting.toText()));
    DeltaRun r;
    r.w.globals.set(Updater::kDeltasSetting, c.setting);
    // Edits the table that RESOURCE already holds, replacing the announcement made by the
    // constructor. This has to happen before run().
    auto& xarg = r.w.globals.get("RESOURCE").asTable()->field("xarg").asTable()->fields;
    if (c.announced) {
      xarg["deltas"] = c.announced;
    } else {
      // Removed rather than set to an empty text, as an absent attribute and an empty one are
      // separate cases.
      xarg.erase("deltas");
    }
    // Index and delta are served in all cases. When they are not fetched, the updater chose not to
    // ask; the mirror did not lack them.
    r.serveIndex({offerFor(delta)});
    r.w.http.addRule(FakeHttpRule{".deltas/", FakeHttpReply::completed(200, delta), 0.05, -1});
    r.run();
    ASSERT_TRUE(r.succeeded());
    EXPECT_EQ(readText(r.w.dl.file("ui/a.png")), kNew);
    if (c.on) {
      EXPECT_EQ(r.urls(), (std::vector<std::string>{"http://m1/1.0.0.2/md5zh_TW.zip", kIndexUrl, deltaUrl()}));
      EXPECT_EQ(r.traced("downloadStart"),
                std::vector<std::string>{"files=1 bytes=" + std::to_string(delta.size()) + " deltas=1"});
      EXPECT_EQ(r.hooks.reports,
                (std::vector<std::string>{"checkupdate/2",
                                          "startdownload/2 downloadFiles=1 downloadBytes=" +
                                              std::to_string(delta.size()) + " downloadDeltas=1",
                                          "updateover/2"}));
      continue;
    }
    // Off, the run is the one without deltas: the same requests with the same headers, limits
    // and time-outs, no delta event in the trace and the reports without the cost fields.
    const auto& records = r.w.http.records();
    ASSERT_EQ(r.urls(), (std::vector<std::string>{"http://m1/1.0.0.2/md5zh_TW.zip", "http://m1/1.0.0.2/ui/a.png"}));
    EXPECT_TRUE(records[1].headers.empty());
    // The whole file is stored as served, so its limit is the size in its entry, 3012 bytes, the
    // same as in a run that knows nothing of deltas.
    EXPECT_EQ(records[1].maxBodyBytes, static_cast<int64_t>(kNew.size()));
    std::vector<std::string> events;
    for (const auto& record : r.w.trace.records) events.push_back(record.first);
    EXPECT_EQ(events, std::vector<std::string>{"downloadStart"}) << "no delta_index or delta event";
    EXPECT_EQ(r.hooks.reports, (std::vector<std::string>{"checkupdate/2", "startdownload/2", "updateover/2"}));
  }
}

// The index is asked beside the manifest, from the same mirror, and holds the schedule at most
// half a second: a slow, missing or failing index costs the run its deltas, never its pace.
TEST(DeltaUpdateTest, TheIndexIsAskedBesideTheManifestAndASlowOrMissingOneNeverHoldsTheUpdate) {
  const std::string delta = FakePatcher::fakeDelta(kOld, kNew);
  struct Case {
    const char* name;
    FakeHttpReply index;
    double indexLatency;
    double downloadStartAt;  // after the manifest's answer at 0.05 s
    bool asDelta;
  };
  const std::string indexText = formats::deltaIndexText({offerFor(delta)});
  // Times count from the start of the run. The manifest arrives at 0.05 s and the wait for the
  // index ends half a second later, so an index at 0.35 s is still used and starts the download
  // then, while one due at 6 s is given up at 0.55 s. A 404 or a failed request is an answer as
  // well and ends the wait at once.
  const std::vector<Case> cases = {
      {"index with the manifest", FakeHttpReply::completed(200, indexText), 0.05, 0.05, true},
      {"index 0.3 s later", FakeHttpReply::completed(200, indexText), 0.35, 0.35, true},
      {"index 6 s late", FakeHttpReply::completed(200, indexText), 6, 0.55, false},
      {"index missing", FakeHttpReply::completed(404, ""), 0.05, 0.05, false},
      {"index failing", FakeHttpReply::failed(7), 0.05, 0.05, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DeltaRun r;
    r.w.http.addRule(FakeHttpRule{".index", c.index, c.indexLatency, -1});
    r.w.http.addRule(FakeHttpRule{".deltas/", FakeHttpReply::completed(200, delta), 0.05, -1});
    // Stays at -1 if the download never starts, which no expected time matches.
    double downloadStartAt = -1;
    r.up = std::make_unique<Updater>(r.w.services, r.w.store, r.hooks);
    r.up->update([&](const std::string& state, const platform::Value& value) {
      if (state == "downloadStart") downloadStartAt = r.w.loop.now();
      r.states.push_back(state);
      r.up->recordState(state, value);
    });
    // Checked before the clock moves, so both requests must have been made inside update() itself,
    // without waiting for the manifest's answer.
    ASSERT_EQ(r.urls(), (std::vector<std::string>{"http://m1/1.0.0.2/md5zh_TW.zip", kIndexUrl}))
        << "both asked at once";
    // Runs past 6 s, so the late index falls due after the whole file was chosen. The last request
    // must still be that file: the late answer may not bring the delta back.
    r.w.runUntil(20);
    ASSERT_TRUE(r.succeeded());
    EXPECT_NEAR(downloadStartAt, c.downloadStartAt, 1e-6);
    EXPECT_EQ(readText(r.w.dl.file("ui/a.png")), kNew);
    const auto urls = r.urls();
    EXPECT_EQ(urls.back(), c.asDelta ? deltaUrl() : "http://m1/1.0.0.2/ui/a.png");
  }
}

}  // namespace
}  // namespace launcher::launch
