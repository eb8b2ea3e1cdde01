#pragma once
// A pixel delta: how a PNG is rebuilt from an older PNG through its decoded image data, since an
// edit re-encodes the whole IDAT stream and leaves a byte delta nothing to copy.
//
// The image view of a PNG is its bytes before the first IDAT chunk (the signature and the chunks
// before), then the inflated data of its IDAT chunks with every scanline's filter undone (its
// filter type byte kept in front), then its bytes after the last IDAT chunk. Unfiltered, two
// encodings of one picture differ only where the pixels do and in the type bytes of rows that
// the encoders filtered otherwise. A pixel delta is
//
//   launcher-pixels-v1 <head> <image> <tail> <chunk> <idat> <level> <window bits> <mem level> <strategy>\n
//   <a byte delta (zstd patch) of the result's image view against the base's>
//
// with the sizes of the result's view parts (<head>, <image>, <tail>), the data size of each of its
// IDAT chunks but the last (<chunk>; the last holds the rest, 1 to <chunk> bytes), the data size
// of all of them (<idat>), and the zlib parameters that deflate the image back to exactly those
// bytes. Numbers are decimal, without sign or leading zero. Any thread; no state.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace launcher::formats {

inline constexpr std::string_view kPixelDeltaMagic = "launcher-pixels-v1";
// A header line is far shorter than this; a delta whose first line is not is no pixel delta.
inline constexpr size_t kMaxPixelDeltaHeader = 256;

struct ZlibParams {
  int level = 6;        // 0 to 9
  int windowBits = 15;  // 9 to 15
  int memLevel = 8;     // 1 to 9
  int strategy = 0;     // 0 (default) to 4 (fixed), as zlib numbers them
  bool operator==(const ZlibParams&) const = default;
};

struct PixelDeltaHeader {
  uint64_t headSize = 0;
  uint64_t imageSize = 0;
  uint64_t tailSize = 0;
  uint64_t chunkSize = 0;  // at least 1
  uint64_t idatSize = 0;   // at least 1
  ZlibParams zlib;
  bool operator==(const PixelDeltaHeader&) const = default;

  uint64_t viewSize() const { return headSize + imageSize + tailSize; }
  uint64_t idatChunks() const { return (idatSize + chunkSize - 1) / chunkSize; }
  // The size of the rebuilt PNG: every IDAT chunk adds its length, type and CRC.
  uint64_t resultSize() const { return headSize + idatSize + 12 * idatChunks() + tailSize; }
};

// The header line with its line feed; "" when a field is out of its range.
std::string pixelDeltaHeaderText(const PixelDeltaHeader& header);
// The header at the start of `delta` and its length with the line feed, or nullopt when `delta`
// does not start with exactly one.
std::optional<std::pair<PixelDeltaHeader, size_t>> parsePixelDeltaHeader(std::string_view delta);

// Where a PNG's parts lie: bytes [0, headEnd) before the first IDAT chunk, the IDAT chunks'
// data in order, bytes [tailStart, end) after the last one.
struct PngLayout {
  size_t headEnd = 0;
  size_t tailStart = 0;
  std::vector<std::string_view> idat;  // views into the file

  uint64_t idatSize() const;
};

// The layout of `file`, or nullopt when it is not a PNG of whole chunks up to IEND with at least
// one IDAT chunk, all IDAT chunks in one run. Bytes after IEND belong to the tail. CRCs are not
// checked: a rebuild is checked against the result's md5, and a base against its own.
std::optional<PngLayout> parsePngLayout(std::string_view file);

// The scanlines of a PNG's image data, as its header describes them: per Adam7 pass (one pass
// when not interlaced) the rows and the bytes of each row after its filter type byte.
struct PngScanlines {
  struct Pass {
    uint64_t rowBytes = 0;
    uint64_t rows = 0;
  };
  uint64_t pixelBytes = 1;  // the distance a filter looks back: whole bytes of a pixel, at least 1
  std::vector<Pass> passes;

  // The size of the inflated image data.
  uint64_t size() const;
};

// The scanlines of `file` from its IHDR chunk (the first), or nullopt when it has none or names a
// color type, depth, compression, filter method or interlace that PNG does not define.
std::optional<PngScanlines> pngScanlinesOf(std::string_view file);

// Undoes the filter of every scanline of the `size` bytes at `image` in place, each row's filter
// type byte kept in front of it: what differs between two encodings of one picture that chose
// their filters otherwise is then only those bytes. False (the bytes then in any state) when
// `size` is not `lines.size()` or a filter type is above 4.
bool unfilterScanlines(char* image, uint64_t size, const PngScanlines& lines);

// Filters unfiltered scanlines again, each with the type byte in front of it, as they arrive.
class ScanlineFilter {
 public:
  explicit ScanlineFilter(const PngScanlines& lines);
  // Hands the filtered bytes of every row completed by `raw` to `sink`. False when a filter type
  // is above 4, there is more than the scanlines hold, or the sink refused.
  bool feed(std::string_view raw, const std::function<bool(std::string_view)>& sink);
  // Whether every row arrived.
  bool complete() const { return pass_ == lines_.passes.size(); }

 private:
  void skipEmptyPasses();

  PngScanlines lines_;
  size_t pass_ = 0;
  uint64_t row_ = 0;
  std::string current_;   // the row arriving: its type byte, then raw bytes
  std::string previous_;  // the raw bytes of the row before in this pass
  std::string filtered_;
};

// The IDAT chunk size that a split of `layout`'s IDAT data has in the pixel delta's form (every
// chunk but the last that size, the last 1 to that size), or nullopt when it has another split.
std::optional<uint64_t> evenIdatChunkSize(const PngLayout& layout);

}  // namespace launcher::formats
