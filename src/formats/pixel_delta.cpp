/*
 * Reads and writes the one-line header of a pixel delta, finds the IDAT run inside a PNG file, and
 * undoes or reapplies PNG row filters. pngScanlinesOf derives the row sizes from the image header;
 * unfilterScanlines uses them to make a whole decompressed image raw in place, and ScanlineFilter
 * turns a stream of raw rows back into filtered ones. The filter type byte stays in front of its
 * row in both directions, which lets the same filter be applied again.
 */
#include "launcher/formats/pixel_delta.h"

#include <algorithm>
#include <array>
#include <cstdlib>

namespace launcher::formats {

namespace {

constexpr std::string_view kPngSignature = "\x89PNG\r\n\x1a\n";
// A PNG chunk length is at most 2^31 - 1.
constexpr uint64_t kMaxChunkLength = (uint64_t{1} << 31) - 1;
// Far above any picture a device decodes; keeps every sum below overflow.
constexpr uint64_t kMaxField = uint64_t{1} << 40;

// Thirteen digits are enough for 2^40 and cannot overflow 64 bits. Leading zeros are refused, so
// each number has a single spelling.
std::optional<uint64_t> countOf(std::string_view text) {
  if (text.empty() || text.size() > 13 || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  return n;
}

// These are the ranges zlib takes for a stream with a zlib wrapper; its negative window sizes for
// raw data, the larger ones for gzip and the default level -1 are left out.
bool zlibParamsValid(const ZlibParams& z) {
  return z.level >= 0 && z.level <= 9 && z.windowBits >= 9 && z.windowBits <= 15 && z.memLevel >= 1 &&
         z.memLevel <= 9 && z.strategy >= 0 && z.strategy <= 4;
}

bool headerValid(const PixelDeltaHeader& h) {
  return h.headSize <= kMaxField && h.imageSize <= kMaxField && h.tailSize <= kMaxField && h.chunkSize >= 1 &&
         h.chunkSize <= kMaxChunkLength && h.idatSize >= 1 && h.idatSize <= kMaxField && zlibParamsValid(h.zlib);
}

uint32_t bigEndian32(std::string_view four) {
  uint32_t n = 0;
  // Without the cast a byte from 0x80 up could be sign-extended and overwrite the higher bytes.
  for (char c : four) n = (n << 8) | static_cast<unsigned char>(c);
  return n;
}

}  // namespace

std::string pixelDeltaHeaderText(const PixelDeltaHeader& h) {
  if (!headerValid(h)) return "";
  std::string out(kPixelDeltaMagic);
  for (uint64_t n : {h.headSize, h.imageSize, h.tailSize, h.chunkSize, h.idatSize}) out += " " + std::to_string(n);
  for (int n : {h.zlib.level, h.zlib.windowBits, h.zlib.memLevel, h.zlib.strategy}) out += " " + std::to_string(n);
  return out + "\n";
}

std::optional<std::pair<PixelDeltaHeader, size_t>> parsePixelDeltaHeader(std::string_view delta) {
  // The newline must lie within the first kMaxPixelDeltaHeader bytes, so a long input without one
  // is not searched to its end.
  const size_t end = delta.substr(0, kMaxPixelDeltaHeader).find('\n');
  if (end == std::string_view::npos) return std::nullopt;
  std::string_view line = delta.substr(0, end);
  if (line.substr(0, kPixelDeltaMagic.size()) != kPixelDeltaMagic) return std::nullopt;
  line.remove_prefix(kPixelDeltaMagic.size());
  std::array<uint64_t, 9> n{};
  for (auto& field : n) {
    if (line.empty() || line.front() != ' ') return std::nullopt;
    line.remove_prefix(1);
    const size_t space = line.find(' ');
    const auto value = countOf(line.substr(0, space));
    if (!value) return std::nullopt;
    field = *value;
    // The next space stays in front of the line for the following round to test. Two spaces in a
    // row therefore give an empty number, and one after the ninth field leaves the line non-empty;
    // both are refused.
    line.remove_prefix(space == std::string_view::npos ? line.size() : space);
  }
  if (!line.empty()) return std::nullopt;
  PixelDeltaHeader h{n[0], n[1], n[2], n[3], n[4], {}};
  for (size_t i = 5; i < 9; ++i) {
    // Checked before the narrowing to int, where a large value could wrap into the valid range:
    // 4294967302 would turn into 6.
    if (n[i] > 99) return std::nullopt;
  }
  h.zlib = {static_cast<int>(n[5]), static_cast<int>(n[6]), static_cast<int>(n[7]), static_cast<int>(n[8])};
  if (!headerValid(h)) return std::nullopt;
  return std::make_pair(h, end + 1);
}

uint64_t PngLayout::idatSize() const {
  uint64_t n = 0;
  for (auto d : idat) n += d.size();
  return n;
}

namespace {

// The PNG predictor of filter `type` from the bytes left (a), above (b) and above left (c).
unsigned char predictor(unsigned char type, unsigned a, unsigned b, unsigned c) {
  switch (type) {
    case 1:
      return static_cast<unsigned char>(a);
    case 2:
      return static_cast<unsigned char>(b);
    case 3:
      // The sum is formed in unsigned, not in a byte, so 200 and 100 give 150.
      return static_cast<unsigned char>((a + b) / 2);
    case 4: {
      // The Paeth choice takes the neighbour nearest to a + b - c: for 10, 20 and 12 that is 18,
      // with distances 8, 2 and 6, so b is chosen. Ties go to a, then b; another order would break
      // agreement with other PNG software.
      const int p = static_cast<int>(a + b) - static_cast<int>(c);
      const int pa = std::abs(p - static_cast<int>(a)), pb = std::abs(p - static_cast<int>(b)),
                pc = std::abs(p - static_cast<int>(c));
      if (pa <= pb && pa <= pc) return static_cast<unsigned char>(a);
      return static_cast<unsigned char>(pb <= pc ? b : c);
    }
    default:
      return 0;
  }
}

// The unfiltered (`unfilter`) or filtered form of one row in place; `previous` holds the raw row
// before in its pass ("" for the first).
void applyFilter(unsigned char type, char* row, size_t length, std::string_view previous, size_t pixelBytes,
                 bool unfilter) {
  if (type == 0) return;
  auto raw = [&](size_t i) -> unsigned { return static_cast<unsigned char>(row[i]); };
  auto above = [&](size_t i) -> unsigned { return previous.empty() ? 0u : static_cast<unsigned char>(previous[i]); };
  if (unfilter) {
    // Left to right: the bytes on the left are already raw.
    for (size_t i = 0; i < length; ++i) {
      const unsigned a = i >= pixelBytes ? raw(i - pixelBytes) : 0, c = i >= pixelBytes ? above(i - pixelBytes) : 0;
      row[i] = static_cast<char>(raw(i) + predictor(type, a, above(i), c));
    }
    return;
  }
  // Right to left: the bytes on the left are still raw.
  for (size_t i = length; i-- > 0;) {
    const unsigned a = i >= pixelBytes ? raw(i - pixelBytes) : 0, c = i >= pixelBytes ? above(i - pixelBytes) : 0;
    // The cast wraps modulo 256, and the addition above undoes it: 5 - 10 is stored as 251, and
    // 251 + 10 gives 5 again.
    row[i] = static_cast<char>(raw(i) - predictor(type, a, above(i), c));
  }
}

}  // namespace

uint64_t PngScanlines::size() const {
  uint64_t n = 0;
  // The 1 is the filter type byte in front of each row.
  for (const auto& p : passes) n += p.rows * (1 + p.rowBytes);
  return n;
}

std::optional<PngScanlines> pngScanlinesOf(std::string_view file) {
  // 33 bytes are the signature plus a complete IHDR chunk, so the fixed offsets up to 28 used
  // below all exist.
  if (file.size() < 33 || file.substr(0, kPngSignature.size()) != kPngSignature || file.substr(12, 4) != "IHDR" ||
      bigEndian32(file.substr(8, 4)) != 13)
    return std::nullopt;
  const uint64_t width = bigEndian32(file.substr(16, 4)), height = bigEndian32(file.substr(20, 4));
  const auto depth = static_cast<unsigned char>(file[24]), color = static_cast<unsigned char>(file[25]);
  // The PNG format defines only method 0 for compression and filtering, and 0 or 1 for
  // interlacing.
  if (width == 0 || height == 0 || width > kMaxChunkLength || height > kMaxChunkLength || file[26] != 0 ||
      file[27] != 0 || static_cast<unsigned char>(file[28]) > 1)
    return std::nullopt;
  unsigned channels = 0;
  bool depthAllowed = false;
  switch (color) {
    case 0:
      channels = 1, depthAllowed = depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16;
      break;
    case 3:
      channels = 1, depthAllowed = depth == 1 || depth == 2 || depth == 4 || depth == 8;
      break;
    case 2:
    case 4:
    case 6:
      channels = color == 2 ? 3 : color == 4 ? 2 : 4, depthAllowed = depth == 8 || depth == 16;
      break;
    default:
      return std::nullopt;
  }
  if (!depthAllowed) return std::nullopt;
  const uint64_t bitsPerPixel = uint64_t{channels} * depth;
  PngScanlines lines;
  // Filters work on whole bytes, so pixels smaller than a byte use a distance of 1: 4 bits give 4
  // / 8 = 0, raised to 1.
  lines.pixelBytes = std::max<uint64_t>(1, bitsPerPixel / 8);
  auto addPass = [&](uint64_t x0, uint64_t y0, uint64_t dx, uint64_t dy) {
    // Counts the columns and rows a pass touches, rounded up: width 10 with start 4 and step 8
    // gives (10 - 4 + 7) / 8 = 1. A start beyond the image gives 0.
    const uint64_t w = width > x0 ? (width - x0 + dx - 1) / dx : 0, h = height > y0 ? (height - y0 + dy - 1) / dy : 0;
    // Each row is padded to whole bytes, so ten 1-bit pixels take 2. A pass without columns gets
    // no rows either, because PNG stores not even filter bytes for it.
    lines.passes.push_back({w == 0 || h == 0 ? 0 : (w * bitsPerPixel + 7) / 8, w == 0 ? 0 : h});
  };
  if (file[28] == 0) {
    addPass(0, 0, 1, 1);
  } else {
    // The seven Adam7 passes in their stored order, each as start column, start row, column step
    // and row step.
    for (const auto& [x0, y0, dx, dy] : std::array<std::array<uint64_t, 4>, 7>{
             {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4}, {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}}})
      addPass(x0, y0, dx, dy);
  }
  return lines;
}

// The size must match exactly, which keeps every row inside the buffer. A filter type above 4
// stops the work halfway, so after false the earlier rows may already be raw.
bool unfilterScanlines(char* image, uint64_t size, const PngScanlines& lines) {
  if (size != lines.size()) return false;
  size_t at = 0;
  for (const auto& pass : lines.passes) {
    // Starts empty for each pass, because an interlace pass is filtered like an image of its own.
    std::string_view previous;
    for (uint64_t r = 0; r < pass.rows; ++r) {
      const auto type = static_cast<unsigned char>(image[at]);
      if (type > 4) return false;
      char* row = image + at + 1;
      applyFilter(type, row, static_cast<size_t>(pass.rowBytes), previous, static_cast<size_t>(lines.pixelBytes), true);
      previous = std::string_view(row, static_cast<size_t>(pass.rowBytes));
      at += 1 + static_cast<size_t>(pass.rowBytes);
    }
  }
  return true;
}

ScanlineFilter::ScanlineFilter(const PngScanlines& lines) : lines_(lines) { skipEmptyPasses(); }

// Leaves pass_ on a pass with a row still due, or past the last one. An empty pass matches at
// once, as 0 equals 0, so several can be stepped over in one call. previous_ is cleared because
// the first row of a pass has none above it.
void ScanlineFilter::skipEmptyPasses() {
  while (pass_ < lines_.passes.size() && row_ == lines_.passes[pass_].rows) {
    ++pass_;
    row_ = 0;
    previous_.clear();
  }
}

// Accepts pieces cut at any point; an unfinished row waits in current_ for the next call. False
// means data beyond the last row, a filter type above 4 or a sink that declined. True does not
// mean that the image is complete.
bool ScanlineFilter::feed(std::string_view raw, const std::function<bool(std::string_view)>& sink) {
  while (!raw.empty()) {
    if (complete()) return false;
    const auto& pass = lines_.passes[pass_];
    const size_t rowSize = 1 + static_cast<size_t>(pass.rowBytes);
    const size_t take = std::min(raw.size(), rowSize - current_.size());
    current_.append(raw.substr(0, take));
    raw.remove_prefix(take);
    if (current_.size() < rowSize) continue;
    const auto type = static_cast<unsigned char>(current_[0]);
    if (type > 4) return false;
    // Filters a copy, since the raw row is still needed as the one above the next.
    filtered_ = current_;
    applyFilter(type, filtered_.data() + 1, rowSize - 1, previous_, static_cast<size_t>(lines_.pixelBytes), false);
    if (!sink(filtered_)) return false;
    // Copies from position 1 to leave out the filter type byte.
    previous_.assign(current_, 1);
    current_.clear();
    ++row_;
    skipEmptyPasses();
  }
  return true;
}

std::optional<PngLayout> parsePngLayout(std::string_view file) {
  if (file.substr(0, kPngSignature.size()) != kPngSignature) return std::nullopt;
  PngLayout layout;
  size_t at = kPngSignature.size();
  bool idatsEnded = false;
  for (;;) {
    // 12 bytes are the length, type and checksum of a chunk without data. The test on the next
    // length keeps at within the file, so this subtraction cannot wrap.
    if (file.size() - at < 12) return std::nullopt;
    const uint64_t length = bigEndian32(file.substr(at, 4));
    if (length > kMaxChunkLength || file.size() - at - 12 < length) return std::nullopt;
    const std::string_view type = file.substr(at + 4, 4);
    if (type == "IDAT") {
      // The IDAT chunks must follow each other directly; one after another chunk refuses the file.
      if (idatsEnded) return std::nullopt;
      if (layout.idat.empty()) layout.headEnd = at;
      layout.idat.push_back(file.substr(at + 8, static_cast<size_t>(length)));
    } else if (!layout.idat.empty() && !idatsEnded) {
      idatsEnded = true;
      layout.tailStart = at;
    }
    at += 12 + static_cast<size_t>(length);
    if (type == "IEND") break;
  }
  // Still false at IEND only when no IDAT was found.
  if (!idatsEnded) return std::nullopt;
  return layout;
}

// Gives the size shared by all chunks but the last, which may be shorter but not empty: 8192,
// 8192, 100 gives 8192, while 8192, 100, 8192 gives nothing. A single chunk gives its own size.
std::optional<uint64_t> evenIdatChunkSize(const PngLayout& layout) {
  if (layout.idat.empty()) return std::nullopt;
  const uint64_t size = layout.idat.front().size();
  if (size == 0) return std::nullopt;
  for (size_t i = 0; i + 1 < layout.idat.size(); ++i) {
    if (layout.idat[i].size() != size) return std::nullopt;
  }
  const uint64_t last = layout.idat.back().size();
  if (last == 0 || last > size) return std::nullopt;
  return size;
}

}  // namespace launcher::formats
