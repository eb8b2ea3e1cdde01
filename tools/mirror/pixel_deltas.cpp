#include "pixel_deltas.h"

#include <zlib.h>

#include <vector>

#include "deltas.h"
#include "launcher/platform/body.h"
#include "launcher/platform/deflate.h"
#include "launcher/platform/desktop/zstd_patcher.h"
#include "launcher/platform/inflate.h"

namespace launcher::mirror {

namespace {

// The parameter sets whose zlib header is `cmf` `flg`, the likeliest first: zlib writes the level
// flag 0 for levels 0 and 1 and for the Huffman-only, RLE and fixed-code strategies, 1 for levels
// 2 to 5, 2 for 6 (its default), 3 for 7 to 9.
std::vector<formats::ZlibParams> candidates(unsigned char cmf, unsigned char flg) {
  if ((cmf & 0x0f) != 8 || (cmf >> 4) > 7 || (cmf >> 4) < 1 || (flg & 0x20) != 0 || ((cmf << 8) | flg) % 31 != 0)
    return {};
  const int windowBits = (cmf >> 4) + 8;
  const int levelFlag = flg >> 6;
  const std::vector<std::vector<int>> levelsOfFlag = {{1}, {5, 4, 3, 2}, {6}, {9, 7, 8}};
  std::vector<formats::ZlibParams> out;
  for (int memLevel : {8, 9}) {
    for (int level : levelsOfFlag[static_cast<size_t>(levelFlag)]) {
      for (int strategy : {Z_DEFAULT_STRATEGY, Z_FILTERED}) out.push_back({level, windowBits, memLevel, strategy});
    }
    if (levelFlag != 0) continue;
    // Huffman-only and RLE ignore the level but for 0; level 0 stores whatever the strategy.
    out.push_back({1, windowBits, memLevel, Z_HUFFMAN_ONLY});
    out.push_back({1, windowBits, memLevel, Z_RLE});
    out.push_back({0, windowBits, memLevel, Z_DEFAULT_STRATEGY});
    for (int level = 1; level <= 9; ++level) out.push_back({level, windowBits, memLevel, Z_FIXED});
  }
  return out;
}

// Whether deflating `image` with `params` writes exactly `expected`; stops at the first byte that
// differs.
bool deflatesTo(std::string_view image, const formats::ZlibParams& params, std::string_view expected) {
  platform::StreamDeflater deflater(params);
  size_t at = 0;
  const auto compare = [&](std::string_view piece) {
    if (expected.substr(at, piece.size()) != piece) return false;
    at += piece.size();
    return true;
  };
  return deflater.feed(image, compare) && deflater.finish(compare) && at == expected.size();
}

bool rebuildsExactly(std::string_view base, std::string_view delta, std::string_view result) {
  platform::ZstdPatcher bytes;
  platform::PixelPatcher patcher(bytes);
  return mirror::rebuildsExactly(patcher, base, delta, result);
}

}  // namespace

std::optional<formats::PixelDeltaHeader> reproducibleEncoding(const platform::PngImageView& png) {
  const auto chunkSize = formats::evenIdatChunkSize(png.layout);
  if (!chunkSize) return std::nullopt;
  std::string idat;
  for (const auto data : png.layout.idat) idat.append(data);
  if (idat.size() < 2) return std::nullopt;
  // The scanlines as filtered, which the view holds unfiltered.
  const auto image = platform::inflateWhole(idat, platform::PixelPatcher::kMaxView);
  if (!image || image->size() != png.imageSize) return std::nullopt;
  for (const auto& params : candidates(static_cast<unsigned char>(idat[0]), static_cast<unsigned char>(idat[1]))) {
    if (deflatesTo(*image, params, idat))
      return formats::PixelDeltaHeader{png.headSize, png.imageSize, png.tailSize, *chunkSize, idat.size(), params};
  }
  return std::nullopt;
}

std::string makePixelDelta(std::string_view base, std::string_view result) {
  const auto resultView = platform::pngImageView(result, platform::PixelPatcher::kMaxView);
  if (!resultView) return "";
  const auto baseView = platform::pngImageView(base, platform::PixelPatcher::kMaxView);
  if (!baseView) return "";
  const auto header = reproducibleEncoding(*resultView);
  if (!header) return "";
  const std::string patch = makeDelta(baseView->view, resultView->view);
  if (patch.empty()) return "";
  const std::string headerText = formats::pixelDeltaHeaderText(*header);
  if (headerText.empty()) return "";
  std::string delta = headerText + patch;
  if (!rebuildsExactly(base, delta, result)) return "";
  return delta;
}

}  // namespace launcher::mirror
