// Decoding of the uncompressed PVR textures a game ships, with headers a damaged or hostile file
// may carry.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "launcher/platform/media/picture.h"

namespace launcher::media_test {
namespace {

void putLE32(std::string& s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + static_cast<size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xff);
}

// A version 3 RGBA8888 texture: 52 header bytes, `metadata` bytes, then `pixelBytes` of data;
// the header's metadata length says `declaredMetadata`.
std::string pvr(int w, int h, uint32_t declaredMetadata, size_t metadata, size_t pixelBytes) {
  std::string s(52 + metadata + pixelBytes, '\x5a');
  putLE32(s, 0, 0x03525650);
  putLE32(s, 4, 0);
  putLE32(s, 8, 'r' | ('g' << 8) | ('b' << 16) | (uint32_t('a') << 24));
  putLE32(s, 12, 0x08080808);
  putLE32(s, 16, 0);
  putLE32(s, 20, 0);
  putLE32(s, 24, static_cast<uint32_t>(h));
  putLE32(s, 28, static_cast<uint32_t>(w));
  for (size_t at = 32; at < 48; at += 4) putLE32(s, at, 1);
  putLE32(s, 48, declaredMetadata);
  return s;
}

TEST(PictureTest, PvrHeaderOffsetsAreCheckedWithoutWrapping) {
  struct Case {
    const char* name;
    std::string bytes;
    bool decodes;
  } cases[] = {
      {"plain 2x3", pvr(2, 3, 0, 0, 24), true},
      {"metadata before the pixels", pvr(2, 3, 8, 8, 24), true},
      {"one pixel byte short", pvr(2, 3, 0, 0, 23), false},
      {"metadata past the end", pvr(2, 3, 100, 0, 24), false},
      // 52 + 0xfffffff0 is 36 in a 32-bit size_t, which would point into the header.
      {"metadata length that wraps 32 bits", pvr(2, 3, 0xfffffff0u, 0, 24), false},
      {"largest metadata length", pvr(1, 1, 0xffffffffu, 0, 4), false},
  };
  for (const auto& c : cases) {
    const auto picture = media::decodePicture(c.bytes);
    EXPECT_EQ(picture.has_value(), c.decodes) << c.name;
    if (picture && c.decodes) {
      EXPECT_EQ(picture->width, 2) << c.name;
      EXPECT_EQ(picture->height, 3) << c.name;
      EXPECT_EQ(picture->rgba, std::vector<uint8_t>(24, 0x5a)) << c.name;
    }
  }
}

}  // namespace
}  // namespace launcher::media_test
