/*
 * Makes pictures and encodes them as PNG files with chosen zlib and layout settings. A generated
 * picture can be edited in patches and both versions passed to pngOf, which filters rows, deflates
 * them into one stream and cuts that into chunks. Seeds make the pictures repeatable.
 */
#include "support/png_maker.h"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <stdexcept>

namespace launcher::testing_support {

namespace {

// Fills from the last byte backwards, lowest bits first: 258 becomes 00 00 01 02.
std::string bigEndian32(uint32_t n) {
  std::string out(4, '\0');
  for (int i = 3; i >= 0; --i, n >>= 8) out[static_cast<size_t>(i)] = static_cast<char>(n & 0xff);
  return out;
}

// The length counts the data alone, while the CRC covers type and data. An empty IEND chunk is
// thus 12 bytes: length 0, four type bytes and the CRC.
std::string chunk(const std::string& type, const std::string& data) {
  const std::string body = type + data;
  const auto crc = static_cast<uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size())));
  return bigEndian32(static_cast<uint32_t>(data.size())) + body + bigEndian32(crc);
}

}  // namespace

Picture texturePicture(int width, int height, uint32_t seed) {
  std::mt19937 rng(seed);
  Picture p{width, height, std::string(static_cast<size_t>(width) * height * 4, '\0')};
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      char* px = &p.rgba[(static_cast<size_t>(y) * width + x) * 4];
      px[0] = static_cast<char>(x * 255 / width + rng() % 4);
      px[1] = static_cast<char>(y * 255 / height + rng() % 4);
      // Blue climbs from 0 to 252 in steps of 4 and restarts every 64 pixels along a row or
      // column.
      px[2] = static_cast<char>((x + y) % 64 * 4);
      px[3] = static_cast<char>(255);
    }
  }
  return p;
}

Picture editedPicture(const Picture& picture, double percent, uint32_t seed) {
  std::mt19937 rng(seed);
  Picture p = picture;
  const size_t pixels = static_cast<size_t>(p.width) * p.height;
  // For 100 x 100 pixels at 1 percent, 100 are wanted, so the side is sqrt(25) = 5 and four
  // patches hold 100. Patches may overlap and then change fewer.
  const auto wanted = static_cast<size_t>(static_cast<double>(pixels) * percent / 100.0);
  // Four square patches that together hold about the pixels wanted.
  const int side = std::max(1, static_cast<int>(std::sqrt(static_cast<double>(wanted) / 4.0)));
  for (int patch = 0; patch < 4; ++patch) {
    // The lower bound of 1 avoids a modulo by zero when a patch is as wide as the picture; the
    // loops below clip at the edges.
    const int x0 = static_cast<int>(rng() % static_cast<uint32_t>(std::max(1, p.width - side)));
    const int y0 = static_cast<int>(rng() % static_cast<uint32_t>(std::max(1, p.height - side)));
    for (int y = y0; y < std::min(p.height, y0 + side); ++y) {
      for (int x = x0; x < std::min(p.width, x0 + side); ++x) {
        char* px = &p.rgba[(static_cast<size_t>(y) * p.width + x) * 4];
        px[0] = static_cast<char>(200 + patch * 10);
        px[1] = static_cast<char>(40);
        // Halving keeps a trace of the old picture under the flat red and green. The unsigned cast
        // makes values above 127 halve as positive numbers.
        px[2] = static_cast<char>(static_cast<unsigned char>(px[2]) / 2);
      }
    }
  }
  return p;
}

std::string pngOf(const Picture& picture, const PngEncoding& encoding) {
  std::string ihdr = bigEndian32(static_cast<uint32_t>(picture.width)) +
                     bigEndian32(static_cast<uint32_t>(picture.height));
  ihdr += std::string("\x08\x06\x00\x00", 4);  // 8 bits, RGBA, deflate, adaptive filters
  ihdr += static_cast<char>(encoding.interlaced ? 1 : 0);
  const size_t row = static_cast<size_t>(picture.width) * 4;
  z_stream z{};
  const auto& p = encoding.zlib;
  if (deflateInit2(&z, p.level, Z_DEFLATED, p.windowBits, p.memLevel, p.strategy) != Z_OK)
    throw std::runtime_error("zlib refused the parameters");
  std::string idat;
  unsigned char out[16384];
  const auto run = [&](std::string_view in, int flush) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    int rc = Z_OK;
    // A full output buffer may mean that more is pending, so deflate is called again; finishing
    // goes on until zlib reports the stream's end.
    do {
      z.next_out = out;
      z.avail_out = sizeof out;
      rc = deflate(&z, flush);
      idat.append(reinterpret_cast<char*>(out), sizeof out - z.avail_out);
    } while (z.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
  };
  // The signature and IHDR are enough to describe the scanlines, so no image data is needed yet.
  const auto lines = formats::pngScanlinesOf(std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr));
  formats::ScanlineFilter filter(*lines);
  const auto emitRow = [&](const std::string& pixels) {
    // Each scanline starts with its filter type byte, followed by the raw pixels.
    filter.feed(static_cast<char>(encoding.filter) + pixels, [&](std::string_view filtered) {
      run(filtered, encoding.flushEveryRow ? Z_SYNC_FLUSH : Z_NO_FLUSH);
      return true;
    });
  };
  if (!encoding.interlaced) {
    for (int y = 0; y < picture.height; ++y) emitRow(picture.rgba.substr(static_cast<size_t>(y) * row, row));
  } else {
    // Adam7: seven passes over sparser and sparser grids of pixels.
    const int passes[7][4] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4}, {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
    for (const auto& [x0, y0, dx, dy] : passes) {
      // A pass without columns must add nothing, not even a filter byte. With a width of 3, the
      // pass starting at x = 4 is skipped; a pass without rows ends in the loop below.
      if (x0 >= picture.width) continue;
      for (int y = y0; y < picture.height; y += dy) {
        std::string pixels;
        for (int x = x0; x < picture.width; x += dx) pixels += picture.rgba.substr((static_cast<size_t>(y) * picture.width + x) * 4, 4);
        emitRow(pixels);
      }
    }
  }
  run({}, Z_FINISH);
  deflateEnd(&z);
  std::string png("\x89PNG\r\n\x1a\n", 8);
  png += chunk("IHDR", ihdr);
  // With 8192 a chunk, 20000 bytes split into 8192, 8192 and 3616. The chunk size must not be 0,
  // or the loop would not advance.
  for (size_t at = 0; at < idat.size(); at += encoding.idatChunk) png += chunk("IDAT", idat.substr(at, encoding.idatChunk));
  // The explicit length keeps the zero between keyword and text: 7 + 1 + 6 = 14.
  if (encoding.textChunk) png += chunk("tEXt", std::string("Comment\0edited", 14));
  png += chunk("IEND", "");
  return png;
}

}  // namespace launcher::testing_support
