// `mirror publish --deltas-from`: which deltas it offers, where they lie, what the index says and
// what the release costs a device at each earlier version.

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "deltas.h"
#include "launcher/formats/delta_index.h"
#include "launcher/formats/md5.h"
#include "launcher/formats/signed_envelope.h"
#include "launcher/launch/core/xml_util.h"
#include "launcher/launch/trust/signed_documents.h"
#include "launcher/platform/body.h"
#include "launcher/platform/desktop/zstd_patcher.h"
#include "launcher/platform/inflate.h"
#include "pixel_deltas.h"
#include "publish.h"
#include "release.h"
#include "signing.h"
#include "support/png_maker.h"
#include "support/temp_dir.h"
#include "update_device.h"

namespace launch = launcher::launch;
namespace platform = launcher::platform;
namespace formats = launcher::formats;
namespace mirror = launcher::mirror;
namespace testing_support = launcher::testing_support;
namespace integration = launcher::integration;

namespace {

namespace fs = std::filesystem;
using integration::randomBytes;
using testing_support::readText;
using testing_support::TempDir;
using testing_support::writeText;

// Builds the same text for the same arguments. The edit goes at the very end, so two versions with
// equal line counts share everything before it, and a delta between them has little to carry.
std::string script(int lines, const std::string& edit) {
  std::string s;
  for (int i = 0; i < lines; ++i) s += "local value" + std::to_string(i) + " = compute(" + std::to_string(i * 7) + ")\n";
  return s + edit;
}

TEST(DeltaChoiceTest, KeptOnlyWhenClearlySmallerAndFromTheRightBase) {
  const std::string base = randomBytes(200000, 1);
  // Ten bytes change and the length stays. Random bytes hardly compress, so a small delta can only
  // come from using the base.
  std::string edited = base;
  edited.replace(1000, 10, "0123456789");
  const std::string unrelated = randomBytes(200000, 2);
  struct Case {
    const char* name;
    // Null stands for a base file that is not there.
    const std::string* base;
    std::string baseMd5;
    const std::string& result;
    // The size a device would download without a delta, which the delta has to beat. With 10 here,
    // the same small edit no longer pays.
    uint64_t served;
    mirror::DeltaChoice expected;
  };
  // The last row hands in bytes whose MD5 is not the one given. A delta from them would not fit
  // what devices hold, so the base counts as missing.
  const std::vector<Case> cases = {
      {"smaller", &base, formats::md5Hex(base), edited, edited.size(), mirror::DeltaChoice::Kept},
      {"not smaller: unrelated content", &base, formats::md5Hex(base), unrelated, unrelated.size(),
       mirror::DeltaChoice::NotSmaller},
      {"not smaller: the served file is tiny", &base, formats::md5Hex(base), edited, 10,
       mirror::DeltaChoice::NotSmaller},
      {"base missing", nullptr, formats::md5Hex(base), edited, edited.size(), mirror::DeltaChoice::BaseMissing},
      {"base is not what its manifest named", &unrelated, formats::md5Hex(base), edited, edited.size(),
       mirror::DeltaChoice::BaseMissing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string delta;
    EXPECT_EQ(mirror::chooseDelta(c.base, c.baseMd5, c.result, c.served, &delta), c.expected);
    // The output is filled only when the delta is kept; every other choice must leave it empty.
    EXPECT_EQ(delta.empty(), c.expected != mirror::DeltaChoice::Kept);
  }
  // The limit itself still counts as worth offering: 70 of 100 passes, 71 does not.
  EXPECT_TRUE(mirror::worthOffering(70, 100));
  EXPECT_FALSE(mirror::worthOffering(71, 100));
}

TEST(DeltaChoiceTest, APictureGetsAPixelDeltaOnlyWhenItsEncodingIsReproducedAndItIsClearlySmaller) {
  using testing_support::pngOf;
  const auto picture = testing_support::texturePicture(128, 96, 1);
  const auto edited = testing_support::editedPicture(picture, 2, 2);
  // The cases below use this encoding wherever the picture's compressed form is not reproduced,
  // which rules out a pixel delta.
  const testing_support::PngEncoding flushed{{}, 8192, true};
  const testing_support::PngEncoding withText{{}, 8192, false, true};
  const testing_support::PngEncoding flushedWithText{{}, 8192, true, true};
  // Four bytes for each pixel, so 128 by 96 makes 49152 bytes. Two unrelated noise pictures share
  // nothing that a delta could use.
  const testing_support::Picture noise{128, 96, randomBytes(128 * 96 * 4, 3)};
  const testing_support::Picture otherNoise{128, 96, randomBytes(128 * 96 * 4, 4)};
  struct Case {
    const char* name;
    std::string base, result;
    mirror::DeltaChoice expected;
  };
  // A pixel delta has to pass two tests: the result's encoding can be made again exactly, and it
  // clearly beats the byte delta. Failing either leaves the byte delta, and if that does not pay
  // against the whole file, nothing is offered. Base and result may use different scanline
  // filters, as the Up and Average row shows.
  const std::vector<Case> cases = {
      {"pixels edited, zlib's default encoding: reproduced", pngOf(picture), pngOf(edited),
       mirror::DeltaChoice::KeptPixels},
      {"pixels edited, level 9 and filtered: reproduced", pngOf(picture, {{9, 15, 9, 1}}), pngOf(edited, {{9, 15, 9, 1}}),
       mirror::DeltaChoice::KeptPixels},
      {"pixels edited, the scanlines filtered otherwise (Sub, then Paeth): reproduced", pngOf(picture),
       pngOf(edited, {{}, 8192, false, false, 4}), mirror::DeltaChoice::KeptPixels},
      {"pixels edited, the base filtered with Up, the result with Average: reproduced",
       pngOf(picture, {{}, 8192, false, false, 2}), pngOf(edited, {{}, 8192, false, false, 3}),
       mirror::DeltaChoice::KeptPixels},
      {"a text chunk added, an encoding not reproduced: the byte delta", pngOf(picture, flushed),
       pngOf(picture, flushedWithText), mirror::DeltaChoice::Kept},
      {"a text chunk added, reproduced, but the byte delta is as small", pngOf(picture), pngOf(picture, withText),
       mirror::DeltaChoice::Kept},
      {"pixels edited, not reproduced: the byte delta", pngOf(picture, flushed), pngOf(edited, flushed),
       mirror::DeltaChoice::Kept},
      {"many pixels edited, not reproduced, the byte delta not smaller: the whole file", pngOf(picture, flushed),
       pngOf(testing_support::editedPicture(picture, 40, 5), flushed), mirror::DeltaChoice::NotSmaller},
      {"another picture: no delta is smaller", pngOf(noise), pngOf(otherNoise), mirror::DeltaChoice::NotSmaller},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string delta;
    const auto choice = mirror::chooseDelta(&c.base, formats::md5Hex(c.base), c.result, c.result.size(), &delta);
    // Both kinds are made again here, to compare with the chosen one and to print their sizes when
    // a case fails.
    const std::string bytes = mirror::makeDelta(c.base, c.result);
    const std::string pixels = mirror::makePixelDelta(c.base, c.result);
    EXPECT_EQ(choice, c.expected) << "whole " << c.result.size() << ", byte delta " << bytes.size()
                                  << ", pixel delta " << pixels.size();
    if (choice == mirror::DeltaChoice::KeptPixels) {
      EXPECT_EQ(delta, pixels);
      // Multiplying both sides keeps the percentage in whole numbers, with no rounding from a
      // division.
      EXPECT_LE(delta.size() * 100, bytes.size() * mirror::kKeepPercent);
    }
    if (choice == mirror::DeltaChoice::NotSmaller) {
      EXPECT_EQ(delta, "");
    }
  }
}

// Holds the folders of one mirror. Successive publish calls write to the same out folder, which is
// how a later version finds the earlier ones to make deltas from.
struct Mirror {
  TempDir keys, out, lists;
  // Filled by the first signed publish and kept, so that all versions signed through one Mirror
  // share a key.
  std::string publicHex;

  // Publishes the tree as the given version. The from value limits how many earlier contents of a
  // file get deltas; 0 switches them off.
  mirror::PublishResult publish(const TempDir& tree, const std::string& version, int from, bool sign = false) {
    mirror::PublishOptions o;
    o.source = tree.path();
    o.out = out.path();
    o.resversion = version;
    o.appversion = "1.0.5";
    o.bundle = "com.example.game";
    o.mirrorUrls = {"http://127.0.0.1:1/unused"};
    o.serverlistOut = lists.path();
    o.deltasFrom = from;
    o.force = true;  // some cases publish a version again with other delta settings
    if (sign) {
      if (publicHex.empty()) {
        std::ostringstream k, e;
        EXPECT_EQ(mirror::runKeygen({keys.file("r.key"), keys.file("r.pub")}, k, e), 0) << e.str();
        // The command's output starts with the public key: 64 hex digits, which are 32 bytes.
        publicHex = k.str().substr(0, 64);
      }
      o.signKeyFile = keys.file("r.key");
    }
    std::ostringstream log;
    auto r = mirror::publish(o, log);
    // Stored even when publishing fails; each call replaces the report of the one before.
    report = log.str();
    return r;
  }
  // Reads the delta index of a version from the mirror's folder. If it cannot be parsed, the test
  // is marked as failed and the caller gets an empty list, so the loops over it stay valid.
  std::vector<formats::DeltaOffer> offers(const std::string& version) {
    auto parsed = formats::parseDeltaIndex(readText(out.file(version + ".deltas/md5zh_TW.zip.index")));
    EXPECT_TRUE(parsed);
    return parsed ? *parsed : std::vector<formats::DeltaOffer>{};
  }
  std::string report;
};

// Applies a delta the way the patcher hands out its result, piece by piece. Any outcome but
// Rebuilt is recorded as a failure, and the caller still gets whatever arrived.
std::string rebuilt(const std::string& base, const std::string& delta) {
  platform::ZstdPatcher patcher;
  std::string out;
  const platform::TextBody body(delta);
  EXPECT_EQ(patcher.rebuild(base, body, UINT64_MAX, [&](std::string_view p) {
    out.append(p);
    return true;
  }), platform::DeltaPatcher::Outcome::Rebuilt);
  return out;
}

TEST(PublishDeltasTest, ChangedFilesGetDeltasFromTheirLastContentsTextInflated) {
  Mirror m;
  TempDir v1, v2, v3;
  const std::string picture = randomBytes(300000, 3);
  std::string picture2 = picture;
  // Four bytes of 300000 change in place, so nearly the whole picture can be taken from the base.
  picture2.replace(5000, 4, "EDIT");
  writeText(v1.file("script/a.lua"), script(3000, ""));
  writeText(v1.file("ui/pic.png"), picture);
  writeText(v1.file("ui/noise.png"), randomBytes(50000, 4));
  writeText(v1.file("same.png"), "unchanged");
  ASSERT_TRUE(m.publish(v1, "1.0.0.1", 3).ok);
  EXPECT_FALSE(fs::exists(m.out.file("1.0.0.1.deltas"))) << "nothing earlier, no delta folder";

  writeText(v2.file("script/a.lua"), script(3000, "print('fix')\n"));
  writeText(v2.file("ui/pic.png"), picture2);
  writeText(v2.file("ui/noise.png"), randomBytes(50000, 5));  // wholly new: no delta pays
  writeText(v2.file("same.png"), "unchanged");
  writeText(v2.file("new.png"), "new");
  // Of the five files one is unchanged, one is new and one has wholly other bytes. That leaves the
  // script and the picture, hence two offers.
  const auto r2 = m.publish(v2, "1.0.0.2", 3);
  ASSERT_TRUE(r2.ok) << r2.error;
  auto offers = m.offers("1.0.0.2");
  ASSERT_EQ(offers.size(), 2u);
  for (const auto& o : offers) {
    SCOPED_TRACE(o.path);
    // A delta lies under the MD5 of its base and then the file's path, so one file can have deltas
    // from several bases side by side.
    const std::string delta = readText(m.out.file("1.0.0.2.deltas/" + o.baseMd5 + "/" + o.path));
    EXPECT_EQ(delta.size(), o.deltaSize);
    EXPECT_EQ(formats::sha256Hex(delta), o.deltaSha256);
    // The base and the result as a device stores them: the script inflated.
    const std::string stored = o.path == "script/a.lua" ? script(3000, "") : picture;
    EXPECT_EQ(o.baseMd5, formats::md5Hex(stored));
    const std::string result = rebuilt(stored, delta);
    EXPECT_EQ(result.size(), o.resultSize);
    EXPECT_EQ(formats::md5Hex(result), o.resultMd5);
    // The comparison is with the file as the mirror serves it, not with resultSize, because that
    // is the download the delta replaces.
    const uint64_t served = fs::file_size(m.out.file("1.0.0.2/" + o.path));
    EXPECT_LE(o.deltaSize * 100, served * mirror::kKeepPercent);
  }
  // The order of the offers is not assumed, so the script's entry is picked by its path.
  EXPECT_LT(offers[0].path == "script/a.lua" ? offers[0].deltaSize : offers[1].deltaSize, 200u)
      << "a one-line script fix is a few bytes";
  ASSERT_EQ(r2.deltas.size(), 1u);
  ASSERT_EQ(r2.deltas[0].costs.size(), 1u);
  // The pair holds the earlier version and four numbers: files that differ, bytes without deltas,
  // bytes with deltas, and how many deltas are used. The report line checked below prints the same
  // four.
  const auto& cost = r2.deltas[0].costs[0];
  EXPECT_EQ(cost.first, "1.0.0.1");
  EXPECT_EQ(cost.second[0], 4u) << "a.lua, pic.png, noise.png, new.png differ";
  EXPECT_EQ(cost.second[3], 2u);
  EXPECT_LT(cost.second[2], cost.second[1]);
  EXPECT_NE(m.report.find("from 1.0.0.1: 4 files, " + std::to_string(cost.second[1]) + " bytes whole, " +
                          std::to_string(cost.second[2]) + " bytes with deltas (2 deltas)"),
            std::string::npos)
      << m.report;

  // From two earlier contents; a base whose version folder lost it gets none.
  writeText(v3.file("script/a.lua"), script(3000, "print('fix 2')\n"));
  writeText(v3.file("ui/pic.png"), picture);
  fs::remove(m.out.file("1.0.0.1/ui/pic.png"));
  const auto r3 = m.publish(v3, "1.0.0.3", 3);
  ASSERT_TRUE(r3.ok) << r3.error;
  offers = m.offers("1.0.0.3");
  std::vector<std::string> got;
  // Gives each offer a readable label: v1 when its base is the first script, inflated, and v2
  // otherwise.
  for (const auto& o : offers) got.push_back(o.path + " " + (o.baseMd5 == formats::md5Hex(script(3000, "")) ? "v1" : "v2"));
  // Sorted because the order within the index is not part of what is tested.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"script/a.lua v1", "script/a.lua v2", "ui/pic.png v2"}));
  ASSERT_EQ(r3.deltas[0].costs.size(), 2u);
  EXPECT_EQ(r3.deltas[0].costs[0].first, "1.0.0.2") << "newest first";

  // --deltas-from 1: the newest other content only; 0: none, and no stale index stays.
  ASSERT_TRUE(m.publish(v3, "1.0.0.3", 1).ok);
  EXPECT_EQ(m.offers("1.0.0.3").size(), 2u);
  ASSERT_TRUE(m.publish(v3, "1.0.0.3", 0).ok);
  EXPECT_FALSE(fs::exists(m.out.file("1.0.0.3.deltas/md5zh_TW.zip.index")));
}

// The document a promote writes announces a version's deltas only when its mirrors hold its index,
// in an attribute a launcher that does not know it ignores; a version without one reads as a
// document built without deltas.
TEST(PublishDeltasTest, PromoteAnnouncesOnlyTheVersionsWhoseDeltaIndexIsPublished) {
  Mirror m;
  TempDir v1, v2, v3;
  writeText(v1.file("script/a.lua"), script(3000, ""));
  writeText(v2.file("script/a.lua"), script(3000, "print('fix')\n"));
  writeText(v3.file("other.png"), "unrelated");
  // Promotes a version, reads back the document this wrote and returns the "deltas" attribute of
  // its resources element, or nullopt when the attribute is absent. Each call also checks that the
  // document names the promoted version.
  const auto announced = [&m](const std::string& version) -> std::optional<std::string> {
    std::ostringstream log;
    mirror::PromoteOptions p;
    p.out = m.out.path();
    p.version = version;
    const auto promoted = mirror::promote(p, log);
    EXPECT_TRUE(promoted.ok) << promoted.error;
    auto parsed = launch::collect(readText(promoted.documentPath));
    EXPECT_TRUE(parsed.ok());
    for (const auto& item : parsed.items) {
      const auto* e = std::get_if<launch::XmlElement>(&item);
      // Other items in the document are passed over; the first resources element decides.
      if (!e || e->label != "resources") continue;
      EXPECT_EQ(e->xarg.at("resversion"), version);
      const auto it = e->xarg.find("deltas");
      if (it == e->xarg.end()) return std::nullopt;
      return it->second;
    }
    // Without this failure, a document lacking the element would look the same as one that
    // announces no deltas.
    ADD_FAILURE() << "no resources element";
    return std::nullopt;
  };
  ASSERT_TRUE(m.publish(v1, "1.0.0.1", 3).ok);
  EXPECT_EQ(announced("1.0.0.1"), std::nullopt) << "nothing earlier, no index";
  ASSERT_TRUE(m.publish(v2, "1.0.0.2", 3).ok);
  // The attribute's value is the version whose delta folder is meant, here the promoted version
  // itself.
  EXPECT_EQ(announced("1.0.0.2"), std::optional<std::string>("1.0.0.2"));
  // The third tree shares no path with the earlier ones, so there is no base for any file, and an
  // index is not written although earlier versions exist.
  ASSERT_TRUE(m.publish(v3, "1.0.0.3", 3).ok);
  EXPECT_FALSE(fs::exists(m.out.file("1.0.0.3.deltas/md5zh_TW.zip.index"))) << "no file in common";
  EXPECT_EQ(announced("1.0.0.3"), std::nullopt);
}

TEST(PublishDeltasTest, SignedIndexIsBoundLikeTheManifest) {
  Mirror m;
  TempDir v1, v2;
  writeText(v1.file("a.lua"), script(2000, ""));
  writeText(v2.file("a.lua"), script(2000, "x = 1\n"));
  ASSERT_TRUE(m.publish(v1, "1.0.0.1", 3, true).ok);
  // Signed with the key made for the first publish, since publicHex is already set; the checks
  // below use that one public key.
  const auto r = m.publish(v2, "1.0.0.2", 3, true);
  ASSERT_TRUE(r.ok) << r.error;
  const std::string index = readText(m.out.file("1.0.0.2.deltas/md5zh_TW.zip.index"));
  const std::string envelope = readText(m.out.file("1.0.0.2.deltas/md5zh_TW.zip.index.sig"));
  // The envelope is bound to the file's name, the version and the language, besides the bytes of
  // the index.
  const launch::ExpectedDocument expected{"md5zh_TW.zip.index", "1.0.0.2", "zh_TW"};
  // nullopt means accepted; otherwise the answer names the check that failed.
  EXPECT_EQ(launch::signedDocumentRefusal(m.publicHex, index, envelope, expected, 0), std::nullopt);
  // One added byte changes the digest, so the old envelope no longer fits the index.
  EXPECT_EQ(launch::signedDocumentRefusal(m.publicHex, index + "x", envelope, expected, 0), "digest");
  EXPECT_EQ(launch::signedDocumentRefusal(m.publicHex, index, envelope, {"md5zh_TW.zip.index", "1.0.0.3", "zh_TW"}, 0),
            "version");
}

}  // namespace
