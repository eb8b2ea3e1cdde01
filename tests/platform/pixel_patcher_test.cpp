// The pixel delta rebuild against deltas made the way `mirror publish` makes them, and how it
// fails on every delta or base it cannot rebuild exactly.

#include <gtest/gtest.h>

#include "launcher/formats/pixel_delta.h"
#include "launcher/platform/body.h"
#include "launcher/platform/deflate.h"
#include "launcher/platform/desktop/zstd_patcher.h"
#include "launcher/platform/pixel_patcher.h"
#include "deltas.h"
#include "pixel_deltas.h"
#include "support/png_maker.h"

namespace launcher::platform {
namespace {

using testing_support::editedPicture;
using testing_support::pngOf;
using testing_support::texturePicture;

// A body read in pieces of `n` bytes, as a spilled download arrives.
class Pieces final : public BodyReader {
 public:
  // The text is kept as a view, not copied, so the string behind it must outlive the reader. `n`
  // must be above zero: `forEachPiece` steps by it and would otherwise hand out empty pieces
  // without advancing.
  Pieces(std::string_view text, size_t n) : text_(text), n_(n) {}
  bool forEachPiece(const Sink& sink, uint64_t offset) const override {
    // Pieces are counted from `offset`, and `substr` clamps the last one: 10 bytes read from 0
    // with `n_` 4 arrive as 4, 4 and 2. An offset at or past the end calls the sink not once and
    // still counts as a complete read.
    for (size_t at = offset; at < text_.size(); at += n_) {
      if (!sink(text_.substr(at, n_))) return false;
    }
    return true;
  }

 private:
  std::string_view text_;
  size_t n_;
};

// `result` holds whatever reached the sink, so after a failure it may be a partial picture; only
// `outcome` tells whether it is whole.
struct Rebuilt {
  DeltaPatcher::Outcome outcome;
  std::string result;
};

// Runs one rebuild with the delta arriving in pieces of `piece` bytes and collects the output. The
// defaults leave both the output limit and the sink unbounded, so a case sets just the limit it is
// about.
Rebuilt rebuild(std::string_view base, std::string_view delta, size_t piece, uint64_t maxOut = UINT64_MAX,
                size_t sinkTakes = SIZE_MAX) {
  ZstdPatcher bytes;
  PixelPatcher patcher(bytes);
  Rebuilt r{DeltaPatcher::Outcome::Corrupt, ""};
  const Pieces body(delta, piece);
  r.outcome = patcher.rebuild(base, body, maxOut, [&](std::string_view p) {
    // The piece is appended before the total is compared, so `result` can end up longer than
    // `sinkTakes` by part of that piece. With `sinkTakes` 100, a total of exactly 100 goes on and
    // 101 stops.
    r.result.append(p);
    return r.result.size() <= sinkTakes;
  });
  return r;
}

// `delta` with its header line replaced by `header`'s.
std::string withHeader(const std::string& delta, const formats::PixelDeltaHeader& header) {
  // The patch bytes after the first line feed stay untouched, so a case built this way differs
  // from a good delta in its header alone. The new header text has to bring its own line feed,
  // since the old one is cut off with the old line.
  return formats::pixelDeltaHeaderText(header) + delta.substr(delta.find('\n') + 1);
}

// The parse result is dereferenced unchecked, so the delta must carry a valid header; callers
// assert that the delta is not empty first.
formats::PixelDeltaHeader headerOf(const std::string& delta) { return formats::parsePixelDeltaHeader(delta)->first; }

const char* nameOf(DeltaPatcher::Outcome o) {
  // Without a default label the compiler can warn when an outcome is added and not named here.
  switch (o) {
    case DeltaPatcher::Outcome::Rebuilt: return "rebuilt";
    case DeltaPatcher::Outcome::Corrupt: return "corrupt";
    case DeltaPatcher::Outcome::TooLarge: return "too large";
    case DeltaPatcher::Outcome::SinkStopped: return "sink stopped";
    case DeltaPatcher::Outcome::NotReproduced: return "not reproduced";
  }
  return "?";
}

// The same two pictures are encoded for every case, base and result alike, so only the PNG
// encoding varies. A case passes when the rebuilt file equals the encoded result byte for byte,
// not merely pixel for pixel.
TEST(PixelPatcherTest, RebuildsEditedPicturesOfEveryEncodingTried) {
  const auto picture = texturePicture(96, 80, 1);
  const auto edited = editedPicture(picture, 2, 2);
  struct Case {
    const char* name;
    testing_support::PngEncoding encoding;
  };
  // The inner braces are zlib's level, window bits, memory level and strategy, followed by the
  // IDAT chunk size: `{{1, 10, 9, 0}, 1000}` is level 1, a 1 KiB window, memory level 9, the
  // default strategy and 1000-byte chunks. Strategies 1 to 4 are filtered, Huffman only, RLE and
  // fixed codes.
  const std::vector<Case> cases = {
      {"zlib default, 8 KiB chunks", {}},
      {"level 9, filtered, one chunk", {{9, 15, 8, 1}, 1 << 20}},
      {"level 1, small window, mem level 9, 1000-byte chunks", {{1, 10, 9, 0}, 1000}},
      {"Huffman only", {{1, 15, 8, 2}}},
      {"RLE, a text chunk after the image", {{1, 15, 8, 3}, 8192, false, true}},
      {"stored", {{0, 15, 8, 0}}},
      {"level 3, fixed codes", {{3, 15, 8, 4}}},
      {"level 8, fixed codes", {{8, 15, 8, 4}}},
      {"Paeth filter", {{}, 8192, false, false, 4}},
      {"no filter", {{}, 8192, false, false, 0}},
      {"Adam7 interlaced, Average filter", {{}, 8192, false, false, 3, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string base = pngOf(picture, c.encoding);
    const std::string result = pngOf(edited, c.encoding);
    const std::string delta = mirror::makePixelDelta(base, result);
    // An empty string is how `makePixelDelta` says that it has no delta to offer, and `headerOf`
    // below could not take one.
    ASSERT_FALSE(delta.empty());
    EXPECT_EQ(headerOf(delta).resultSize(), result.size());
    // One-byte pieces split the header line and the patch at every position, so the rebuild may
    // not rely on where a piece ends.
    for (size_t piece : {size_t{1}, size_t{7}, size_t{64} << 10}) {
      SCOPED_TRACE(piece);
      const auto r = rebuild(base, delta, piece);
      EXPECT_EQ(r.outcome, DeltaPatcher::Outcome::Rebuilt) << nameOf(r.outcome);
      // Compared inside `EXPECT_TRUE` so that a mismatch does not print two binary files into the
      // log.
      EXPECT_TRUE(r.result == result);
    }
  }
}

TEST(PixelPatcherTest, NoDeltaForAnEncodingItCannotReproduce) {
  const auto picture = texturePicture(64, 64, 3);
  const auto edited = editedPicture(picture, 2, 4);
  const testing_support::PngEncoding flushed{{}, 8192, true};
  struct Case {
    const char* name;
    std::string base, result;
  };
  const std::string plain = pngOf(picture);
  // The IDAT data cut 100 bytes, then the rest: not the even split a delta records.
  const std::string single = pngOf(edited, {{}, 100000});
  const auto layout = formats::parsePngLayout(single);
  // The splice below replaces exactly one IDAT chunk, so the large chunk size must really have
  // left the data in one piece.
  ASSERT_TRUE(layout && layout->idat.size() == 1);
  const std::string data(layout->idat.front());
  // The type name follows the chunk's four-byte length, so stepping back 4 lands on the first byte
  // of the chunk.
  const auto idatAt = single.find("IDAT") - 4;
  auto chunk = [](const std::string& d) {
    std::string c(4, '\0');
    // PNG lengths are big-endian: 300 bytes become 00 00 01 2c.
    for (int i = 0; i < 4; ++i) c[static_cast<size_t>(i)] = static_cast<char>((d.size() >> (24 - 8 * i)) & 0xff);
    // The CRC covers the type and the data but not the length, hence the two chained calls. It has
    // to be right so that the chunk split, not a damaged checksum, is what the case tests.
    const uint32_t crc = crc32Of(crc32Of(0, "IDAT"), d);
    std::string tail(4, '\0');
    for (int i = 0; i < 4; ++i) tail[static_cast<size_t>(i)] = static_cast<char>((crc >> (24 - 8 * i)) & 0xff);
    return c + "IDAT" + d + tail;
  };
  // The 12 bytes skipped besides the data are the old chunk's length, type and CRC, 4 each. What
  // remains is the same compressed stream in two chunks, of 100 bytes and the rest.
  const std::string split = single.substr(0, idatAt) + chunk(data.substr(0, 100)) + chunk(data.substr(100)) +
                            single.substr(idatAt + 12 + data.size());
  const std::vector<Case> cases = {
      {"a sync flush after every row", pngOf(picture, flushed), pngOf(edited, flushed)},
      {"a short first IDAT chunk", plain, split},
      {"the result is no PNG", plain, "not a picture"},
      {"the base is no PNG", "not a picture", pngOf(edited)},
      {"a cut result", plain, pngOf(edited).substr(0, 200)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mirror::makePixelDelta(c.base, c.result), "");
  }
}

TEST(PixelPatcherTest, AnImageViewAboveItsCapIsNone) {
  const std::string png = pngOf(texturePicture(64, 48, 8));
  const auto view = pngImageView(png, PixelPatcher::kMaxView);
  ASSERT_TRUE(view);
  // Each of the 48 rows is one filter byte and 64 pixels of 4 bytes: 48 * 257 = 12336.
  EXPECT_EQ(view->imageSize, 48u * (1 + 64 * 4));
  // The cap is inclusive: a view of exactly that size is given, and one byte less refuses it.
  EXPECT_TRUE(pngImageView(png, view->view.size()));
  EXPECT_FALSE(pngImageView(png, view->view.size() - 1)) << "refused while inflating";
  EXPECT_FALSE(pngImageView(png, view->headSize + view->tailSize - 1)) << "refused before inflating";
}

TEST(PixelPatcherTest, RefusesWhatItCannotRebuildExactly) {
  const auto picture = texturePicture(96, 80, 5);
  const auto edited = editedPicture(picture, 2, 6);
  const std::string base = pngOf(picture);
  const std::string result = pngOf(edited);
  const std::string delta = mirror::makePixelDelta(base, result);
  ASSERT_FALSE(delta.empty());
  const formats::PixelDeltaHeader good = headerOf(delta);

  // Each altered header is a copy of the good one with a single field changed, so the outcome can
  // be put down to that field.
  auto otherLevel = good;
  otherLevel.zlib.level = 1;
  auto otherIdat = good;
  otherIdat.idatSize += 1;
  auto longerImage = good;
  longerImage.imageSize += 1;
  auto longerTail = good;
  longerTail.tailSize += 1;
  auto hugeImage = good;
  hugeImage.imageSize = PixelPatcher::kMaxView;
  std::string flipped = delta;
  // Counted from the end to land in the patch and not in the header line; the XOR flips a single
  // bit.
  flipped[flipped.size() - 20] ^= 0x40;
  const std::string byteDelta = mirror::makeDelta(base, result);

  struct Case {
    const char* name;
    std::string base, delta;
    uint64_t maxOut;
    bool anyFailure;  // the bytes decoded decide which check fails first
    // Not looked at when `anyFailure` is set; those cases accept whatever outcome is not
    // `Rebuilt`.
    DeltaPatcher::Outcome expected;
  };
  using O = DeltaPatcher::Outcome;
  const std::vector<Case> cases = {
      {"zlib parameters that do not reproduce the IDAT data", base, withHeader(delta, otherLevel), UINT64_MAX, false,
       O::NotReproduced},
      {"more IDAT data than the image deflates to", base, withHeader(delta, otherIdat), UINT64_MAX, false,
       O::NotReproduced},
      {"an image a byte longer than its IHDR's scanlines", base, withHeader(delta, longerImage), UINT64_MAX, false,
       O::Corrupt},
      {"another base picture", pngOf(texturePicture(96, 80, 7)), delta, UINT64_MAX, true, O::Corrupt},
      {"a base that is no PNG", "not a picture", delta, UINT64_MAX, false, O::Corrupt},
      {"a flipped byte in the patch", base, flipped, UINT64_MAX, true, O::Corrupt},
      {"a cut patch", base, delta.substr(0, delta.size() - 9), UINT64_MAX, true, O::Corrupt},
      {"a tail longer than the patch has", base, withHeader(delta, longerTail), UINT64_MAX, false, O::Corrupt},
      {"a byte delta", base, byteDelta, UINT64_MAX, false, O::Corrupt},
      {"a header without its line feed", base, delta.substr(0, delta.find('\n')), UINT64_MAX, false, O::Corrupt},
      {"an image above the cap", base, withHeader(delta, hugeImage), UINT64_MAX, false, O::TooLarge},
      {"a result above the limit", base, delta, result.size() - 1, false, O::TooLarge},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = rebuild(c.base, c.delta, 4096, c.maxOut);
    if (c.anyFailure) {
      EXPECT_NE(r.outcome, O::Rebuilt);
    } else {
      EXPECT_EQ(r.outcome, c.expected) << nameOf(r.outcome);
    }
    // Holds for failures found after bytes were already handed over too: the sink may have
    // received a part, but not the complete result.
    EXPECT_NE(r.result, result);
  }
  // Base and delta are good here and the output limit is open, so the refusing sink alone can end
  // the rebuild.
  EXPECT_EQ(rebuild(base, delta, 4096, UINT64_MAX, 100).outcome, O::SinkStopped);
}

}  // namespace
}  // namespace launcher::platform
