#include "launcher/formats/pixel_delta.h"

#include <array>

namespace formats {

namespace {

constexpr std::string_view kPngSignature = "\x89PNG\r\n\x1a\n";
// A PNG chunk length is at most 2^31 - 1.
constexpr uint64_t kMaxChunkLength = (uint64_t{1} << 31) - 1;
// Far above any picture a device decodes; keeps every sum below overflow.
constexpr uint64_t kMaxField = uint64_t{1} << 40;

std::optional<uint64_t> countOf(std::string_view text) {
  if (text.empty() || text.size() > 13 || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  return n;
}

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
    line.remove_prefix(space == std::string_view::npos ? line.size() : space);
  }
  if (!line.empty()) return std::nullopt;
  PixelDeltaHeader h{n[0], n[1], n[2], n[3], n[4], {}};
  for (size_t i = 5; i < 9; ++i) {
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

std::optional<PngLayout> parsePngLayout(std::string_view file) {
  if (file.substr(0, kPngSignature.size()) != kPngSignature) return std::nullopt;
  PngLayout layout;
  size_t at = kPngSignature.size();
  bool idatsEnded = false;
  for (;;) {
    if (file.size() - at < 12) return std::nullopt;
    const uint64_t length = bigEndian32(file.substr(at, 4));
    if (length > kMaxChunkLength || file.size() - at - 12 < length) return std::nullopt;
    const std::string_view type = file.substr(at + 4, 4);
    if (type == "IDAT") {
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
  if (!idatsEnded) return std::nullopt;
  return layout;
}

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

}  // namespace formats
