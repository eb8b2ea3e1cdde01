// The pixel delta's header line and the PNG layout it is made of.

#include <gtest/gtest.h>

#include "launcher/formats/pixel_delta.h"

namespace formats {
namespace {

TEST(PixelDeltaHeaderTest, WrittenHeaderReadsBackAndAnythingElseIsRefused) {
  const PixelDeltaHeader h{33, 30800, 12, 8192, 20001, {6, 15, 8, 0}};
  const std::string text = pixelDeltaHeaderText(h);
  EXPECT_EQ(text, "launcher-pixels-v1 33 30800 12 8192 20001 6 15 8 0\n");
  EXPECT_EQ(parsePixelDeltaHeader(text + "patch"), std::make_pair(h, text.size()));
  EXPECT_EQ(h.resultSize(), 33 + 20001 + 3 * 12 + 12u);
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
  for (int i = 0; i < 4; ++i) length[static_cast<size_t>(i)] = static_cast<char>((data.size() >> (24 - 8 * i)) & 0xff);
  return length + type + data + std::string(4, '\0');
}

TEST(PngLayoutTest, FindsTheIdatRunBetweenTheHeadAndTheTail) {
  const std::string sig("\x89PNG\r\n\x1a\n", 8);
  const std::string head = sig + chunk("IHDR", std::string(13, 'h')) + chunk("PLTE", "abc");
  const std::string tail = chunk("tEXt", "k\0v") + chunk("IEND", "");
  const std::string png = head + chunk("IDAT", "12345") + chunk("IDAT", "678") + tail;
  const auto layout = parsePngLayout(png + "trailing");
  ASSERT_TRUE(layout);
  EXPECT_EQ(layout->headEnd, head.size());
  EXPECT_EQ(layout->tailStart, png.size() - tail.size());
  ASSERT_EQ(layout->idat.size(), 2u);
  EXPECT_EQ(layout->idat[0], "12345");
  EXPECT_EQ(layout->idat[1], "678");
  EXPECT_EQ(layout->idatSize(), 8u);
  EXPECT_EQ(evenIdatChunkSize(*layout), 5u);
  EXPECT_EQ(evenIdatChunkSize(*parsePngLayout(head + chunk("IDAT", "12") + chunk("IDAT", "345") + tail)), std::nullopt)
      << "a last chunk longer than the others";
  EXPECT_EQ(evenIdatChunkSize(*parsePngLayout(head + chunk("IDAT", "1") + chunk("IDAT", "2") + chunk("IDAT", "") + tail)),
            std::nullopt) << "an empty chunk";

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

}  // namespace
}  // namespace formats
