#pragma once
// PNG files for the pixel delta tests, encoded by the system zlib the way a picture tool does.

#include <cstdint>
#include <string>

#include "launcher/formats/pixel_delta.h"

namespace launcher::testing_support {

// A `width` x `height` RGBA picture: `rgba` holds 4 bytes a pixel, row by row.
struct Picture {
  int width = 0;
  int height = 0;
  std::string rgba;
};

// A picture of smooth gradients with a little noise, like a texture; `seed` picks the noise.
Picture texturePicture(int width, int height, uint32_t seed);
// `picture` with about `percent` of its pixels recoloured (in a few patches, as an artist does).
Picture editedPicture(const Picture& picture, double percent, uint32_t seed);

struct PngEncoding {
  formats::ZlibParams zlib;
  size_t idatChunk = 8192;  // each IDAT chunk's data, the last holds the rest
  bool flushEveryRow = false;  // a Z_SYNC_FLUSH after each scanline, as some encoders do
  bool textChunk = false;      // a tEXt chunk after the IDAT chunks
  int filter = 1;              // the filter type of every scanline (1: Sub)
  bool interlaced = false;     // Adam7
};

// The PNG of `picture`: each scanline filtered and deflated as `encoding` says.
std::string pngOf(const Picture& picture, const PngEncoding& encoding = {});

}  // namespace launcher::testing_support
