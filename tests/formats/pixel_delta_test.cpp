// The pixel delta's header line and the PNG layout it is made of.

#include <gtest/gtest.h>

#include <random>

#include "launcher/formats/pixel_delta.h"

namespace launcher::formats {
namespace {

// Holds the header to a single spelling: what the writer produces reads back equal, and a line
// that departs from it in one place is refused rather than repaired.
TEST(PixelDeltaHeaderTest, WrittenHeaderReadsBackAndAnythingElseIsRefused) {
  const PixelDeltaHeader h{33, 30800, 12, 8192, 20001, {6, 15, 8, 0}};
  const std::string text = pixelDeltaHeaderText(h);
  EXPECT_EQ(text, "launcher-pixels-v1 33 30800 12 8192 20001 6 15 8 0\n");
  // The second half of the pair is the offset just past the line feed, so the bytes after it
  // ("patch" here) are left for the caller to read from there.
  EXPECT_EQ(parsePixelDeltaHeader(text + "patch"), std::make_pair(h, text.size()));
  // The 20001 compressed bytes cut every 8192 make three IDAT chunks (8192, 8192 and 3617), and
  // each costs 12 bytes for its length, type and CRC. With the 33 bytes before and the 12 after,
  // the result is 20082 bytes.
  EXPECT_EQ(h.resultSize(), 33 + 20001 + 3 * 12 + 12u);
  // Each text breaks one rule of the accepted line: a number too few or too many, a zero where a
  // size must be positive, a setting out of range, a leading zero, a doubled or trailing space,
  // another version, or no line feed at the end.
  for (const std::string bad : {"launcher-pixels-v1 33 30800 12 8192 20001 6 15 8\n",
                                "launcher-pixels-v1 33 30800 12 8192 20001 6 15 8 0 0\n",
                                "launcher-pixels-v1 33 30800 12 0 20001 6 15 8 0\n",
                                "launcher-pixels-v1 33 30800 12 8192 0 6 15 8 0\n",
                                "launcher-pixels-v1 33 30800 12 8192 20001 10 15 8 0\n",
                                "launcher-pixels-v1 33 30800 12 8192 20001 6 8 8 0\n",
                                "launcher-pixels-v1 33 30800 12 8192 20001 6 15 8 5\n",
                                "launcher-pixels-v1 033 30800 12 8192 20001 6 15 8 0\n",
                                "launcher-pixels-v1  33 30800 12 8192 20001 6 15 8 0\n",
                                "launcher-pixels-v1 33 30800 12 8192 20001 6 15 8 0 \n",
                                "launcher-pixels-v2 33 30800 12 8192 20001 6 15 8 0\n",
                                "launcher-pixels-v1 33 30800 12 8192 20001 6 15 8 0"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(parsePixelDeltaHeader(bad), std::nullopt);
  }
}

// A chunk with a CRC of zeros: the layout does not read CRCs.
std::string chunk(const std::string& type, const std::string& data) {
  std::string length(4, '\0');
  // PNG lengths are big-endian, so the shifts run 24, 16, 8, 0: 13 bytes of data give 00 00 00 0d.
  // The length counts the data alone, which makes a whole chunk data.size() + 12 bytes.
  for (int i = 0; i < 4; ++i) length[static_cast<size_t>(i)] = static_cast<char>((data.size() >> (24 - 8 * i)) & 0xff);
  return length + type + data + std::string(4, '\0');
}

TEST(PngLayoutTest, FindsTheIdatRunBetweenTheHeadAndTheTail) {
  const std::string sig("\x89PNG\r\n\x1a\n", 8);
  const std::string head = sig + chunk("IHDR", std::string(13, 'h')) + chunk("PLTE", "abc");
  const std::string tail = chunk("tEXt", "k\0v") + chunk("IEND", "");
  const std::string png = head + chunk("IDAT", "12345") + chunk("IDAT", "678") + tail;
  const std::string file = png + "trailing";  // the layout's views point into it
  const auto layout = parsePngLayout(file);
  ASSERT_TRUE(layout);
  EXPECT_EQ(layout->headEnd, head.size());
  // The head is 8 + 25 + 15 = 48 bytes and the two IDAT chunks take 17 + 15, so the tail starts at
  // 80. The bytes after IEND must not move it.
  EXPECT_EQ(layout->tailStart, png.size() - tail.size());
  ASSERT_EQ(layout->idat.size(), 2u);
  EXPECT_EQ(layout->idat[0], "12345");
  EXPECT_EQ(layout->idat[1], "678");
  EXPECT_EQ(layout->idatSize(), 8u);
  // Chunks of 5 and 3 are what cutting 8 bytes every 5 gives: all but the last are equal, and the
  // last may be shorter but neither longer nor empty.
  EXPECT_EQ(evenIdatChunkSize(*layout), 5u);
  // The layout's views point into a temporary string here. That holds because the string lives
  // until the end of the full expression, after evenIdatChunkSize has returned.
  EXPECT_EQ(evenIdatChunkSize(*parsePngLayout(head + chunk("IDAT", "12") + chunk("IDAT", "345") + tail)), std::nullopt)
      << "a last chunk longer than the others";
  EXPECT_EQ(evenIdatChunkSize(*parsePngLayout(head + chunk("IDAT", "1") + chunk("IDAT", "2") + chunk("IDAT", "") + tail)),
            std::nullopt) << "an empty chunk";

  // The last two cases sit on either side of PNG's length limit. 0x7fffffff is a legal length with
  // no data behind it, while 0x80000001 would read as 1, matching the single byte that follows, if
  // the top bit were dropped.
  const std::vector<std::pair<const char*, std::string>> refused = {
      {"no signature", png.substr(8)},
      {"no IDAT", head + tail},
      {"IDAT chunks apart", head + chunk("IDAT", "1") + chunk("tEXt", "x") + chunk("IDAT", "2") + tail},
      {"no IEND", head + chunk("IDAT", "1")},
      {"cut in a chunk", (head + chunk("IDAT", "12345") + tail).substr(0, head.size() + 10)},
      {"a length past the end", head + std::string("\x7f\xff\xff\xffIDAT", 8) + tail},
      {"a length above 2^31 - 1", head + std::string("\x80\x00\x00\x01IDATx", 9) + std::string(4, '\0') + tail},
  };
  for (const auto& [name, file] : refused) {
    SCOPED_TRACE(name);
    EXPECT_EQ(parsePngLayout(file), std::nullopt);
  }
}

// The signature and an IHDR chunk, with no IDAT or IEND behind them: pngScanlinesOf has to answer
// from these bytes alone.
std::string ihdr(uint32_t width, uint32_t height, int depth, int color, int interlace) {
  std::string data;
  for (uint32_t n : {width, height})
    for (int shift = 24; shift >= 0; shift -= 8) data += static_cast<char>((n >> shift) & 0xff);
  // The two zeros are the compression and filter methods, for which PNG defines no other value.
  // With them the data comes to the 13 bytes an IHDR must have.
  data += {static_cast<char>(depth), static_cast<char>(color), 0, 0, static_cast<char>(interlace)};
  return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", data);
}

// Turns the passes into plain pairs, which EXPECT_EQ can compare and print as one list.
std::vector<std::pair<uint64_t, uint64_t>> passesOf(const PngScanlines& lines) {
  std::vector<std::pair<uint64_t, uint64_t>> out;
  for (const auto& p : lines.passes) out.emplace_back(p.rowBytes, p.rows);
  return out;
}

TEST(PngScanlinesTest, RowsOfEachPassFromTheHeader) {
  const auto rgba = pngScanlinesOf(ihdr(10, 3, 8, 6, 0));
  ASSERT_TRUE(rgba);
  EXPECT_EQ(rgba->pixelBytes, 4u);
  EXPECT_EQ(passesOf(*rgba), (std::vector<std::pair<uint64_t, uint64_t>>{{40, 3}}));
  // rowBytes leaves out the filter type byte in front of each row, but size() counts it: 3 * (40 +
  // 1) = 123.
  EXPECT_EQ(rgba->size(), 123u);
  // Adam7 over 10 x 3: the third pass starts at row 4 and has no row.
  const auto interlaced = pngScanlinesOf(ihdr(10, 3, 8, 6, 1));
  ASSERT_TRUE(interlaced);
  EXPECT_EQ(passesOf(*interlaced), (std::vector<std::pair<uint64_t, uint64_t>>{
                                       {8, 1}, {4, 1}, {0, 0}, {8, 1}, {20, 1}, {20, 2}, {40, 1}}));
  // Rows with their type bytes: 9 + 5 + 0 + 9 + 21 + 2 * 21 + 41 = 127. The empty third pass stays
  // in the list as {0, 0}, so a position in the list is still the pass number.
  EXPECT_EQ(interlaced->size(), 127u);
  const auto bits = pngScanlinesOf(ihdr(10, 2, 1, 0, 0));
  ASSERT_TRUE(bits);
  // Ten pixels of one bit round up to 2 bytes a row, and a pixel smaller than a byte counts as 1,
  // the distance at which the filters look left.
  EXPECT_EQ(bits->pixelBytes, 1u);
  EXPECT_EQ(passesOf(*bits), (std::vector<std::pair<uint64_t, uint64_t>>{{2, 2}}));
  EXPECT_EQ(pngScanlinesOf(ihdr(4, 4, 16, 2, 0))->pixelBytes, 6u);
  for (const auto& [name, file] : std::vector<std::pair<const char*, std::string>>{
           {"palette of 16 bits", ihdr(4, 4, 16, 3, 0)},
           {"RGB of 4 bits", ihdr(4, 4, 4, 2, 0)},
           {"color type 5", ihdr(4, 4, 8, 5, 0)},
           {"interlace 2", ihdr(4, 4, 8, 6, 2)},
           {"zero width", ihdr(0, 4, 8, 6, 0)},
           {"no IHDR first", std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IDAT", std::string(13, 'x'))}}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(pngScanlinesOf(file), std::nullopt);
  }
}

TEST(PngScanlinesTest, FilteringAgainUndoesUnfilteringForEveryTypeAndPass) {
  std::mt19937 rng(5);
  for (const auto& [name, file] : std::vector<std::pair<const char*, std::string>>{
           {"RGBA", ihdr(13, 7, 8, 6, 0)},
           {"RGBA interlaced", ihdr(13, 7, 8, 6, 1)},
           {"gray 16 bits", ihdr(9, 5, 16, 0, 0)},
           {"palette 2 bits interlaced", ihdr(11, 9, 2, 3, 1)}}) {
    SCOPED_TRACE(name);
    const auto lines = pngScanlinesOf(file);
    ASSERT_TRUE(lines);
    // Unfiltered rows, every filter type in turn.
    std::string raw;
    // Counts on across passes instead of starting again in each, so the short passes of an
    // interlaced picture also get different filter types.
    int row = 0;
    for (const auto& pass : lines->passes) {
      for (uint64_t r = 0; r < pass.rows; ++r, ++row) {
        raw += static_cast<char>(row % 5);
        for (uint64_t i = 0; i < pass.rowBytes; ++i) raw += static_cast<char>(rng());
      }
    }
    ASSERT_EQ(raw.size(), lines->size());
    ScanlineFilter filter(*lines);
    std::string filtered;
    // Pieces of 3 bytes do not line up with the rows (an RGBA row here is 1 + 52 bytes), so the
    // filter has to carry its state from one call to the next. substr shortens the last piece.
    for (size_t at = 0; at < raw.size(); at += 3) {
      ASSERT_TRUE(filter.feed(std::string_view(raw).substr(at, 3), [&](std::string_view p) {
        filtered.append(p);
        return true;
      }));
    }
    EXPECT_TRUE(filter.complete());
    ASSERT_EQ(filtered.size(), raw.size());
    // Guards the round trip: a filter and an unfilter that both did nothing would pass the
    // comparison below.
    EXPECT_NE(filtered, raw);
    // unfilterScanlines works in place, so it gets a copy and the filtered bytes stay intact for
    // the bad type case.
    std::string back = filtered;
    ASSERT_TRUE(unfilterScanlines(back.data(), back.size(), *lines));
    EXPECT_EQ(back, raw);
    EXPECT_FALSE(filter.feed("x", [](std::string_view) { return true; })) << "more than the scanlines hold";
    std::string badType = filtered;
    // Offset 0 is the type byte of the first row, and PNG defines types 0 to 4 only.
    badType[0] = 5;
    EXPECT_FALSE(unfilterScanlines(badType.data(), badType.size(), *lines));
    EXPECT_FALSE(unfilterScanlines(back.data(), back.size() - 1, *lines));
  }
}

// The Paeth and Average predictors on bytes worked out by hand: a two-row gray picture.
TEST(PngScanlinesTest, UnfiltersAsPngDefinesThePredictors) {
  const auto lines = pngScanlinesOf(ihdr(3, 2, 8, 0, 0));
  ASSERT_TRUE(lines);
  // Row 1, Sub: 10, 10+5, 15+5. Row 2, Paeth: above 10 15 20; a=0,b=10,c=0 -> 10: 10+1 = 11;
  // a=11,b=15,c=10: p=16, pa=5, pb=1, pc=6 -> b=15: 15+2 = 17; a=17,b=20,c=15: p=22, pa=5,
  // pb=2, pc=7 -> 20: 20+3 = 23.
  std::string image("\x01\x0a\x05\x05\x04\x01\x02\x03", 8);
  // The second row must be predicted from the first as already restored (10 15 20), not as stored
  // (10 5 5). The type bytes 01 and 04 stay in the buffer.
  ASSERT_TRUE(unfilterScanlines(image.data(), image.size(), *lines));
  EXPECT_EQ(image, std::string("\x01\x0a\x0f\x14\x04\x0b\x11\x17", 8));
  // Average: above 10 15 20; (0+10)/2=5: 5+1 = 6; (6+15)/2=10: 10+1 = 11; (11+20)/2=15: 15+1 = 16.
  std::string average("\x01\x0a\x05\x05\x03\x01\x01\x01", 8);
  ASSERT_TRUE(unfilterScanlines(average.data(), average.size(), *lines));
  EXPECT_EQ(average, std::string("\x01\x0a\x0f\x14\x03\x06\x0b\x10", 8));
}

}  // namespace
}  // namespace launcher::formats
