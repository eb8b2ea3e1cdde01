/*
 * Turns the bytes of an image file into tightly packed RGBA rows, and such rows into a PNG.
 * decodePicture goes by the first four bytes: a CCZ or PVR signature leads through unwrapCcz to
 * decodePvr, anything else to stb_image. Both ways check the size named in the header before
 * pixels are copied or decoded, since that size is only the file's claim. Nothing is kept between
 * calls, and failure is an empty optional or an empty string.
 */
#include "launcher/platform/media/picture.h"

#include "launcher/engine/image_info.h"

#include <stb/stb_image.h>
#include <stb/stb_image_write.h>
#include <zlib.h>

#include <cstring>

namespace launcher::media {

namespace {

uint32_t readLE32(const std::string& s, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(s[at + static_cast<size_t>(i)]);
  return v;
}
uint32_t readBE32(const std::string& s, size_t at) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<uint8_t>(s[at + static_cast<size_t>(i)]);
  return v;
}

// The "CCZ!" wrapper: 16 bytes (magic, compression type, version, reserved, inflated length
// big-endian), then one zlib stream. Only zlib (type 0) is known.
std::optional<std::string> unwrapCcz(const std::string& bytes) {
  // Bytes without the magic pass through unchanged, so a plain PVR takes the same path as a
  // wrapped one.
  if (bytes.size() < 16 || bytes.compare(0, 4, "CCZ!") != 0) return bytes;
  if (bytes[4] != 0 || bytes[5] != 0) return std::nullopt;
  // uncompress reads length as the room in out and overwrites it with the bytes written, so a
  // shorter stream is trimmed below and a longer one fails.
  uLongf length = readBE32(bytes, 12);
  if (length == 0 || length > (256u << 20)) return std::nullopt;
  std::string out(length, '\0');
  if (uncompress(reinterpret_cast<Bytef*>(out.data()), &length, reinterpret_cast<const Bytef*>(bytes.data() + 16),
                 static_cast<uLong>(bytes.size() - 16)) != Z_OK)
    return std::nullopt;
  out.resize(length);
  return out;
}

std::optional<Picture> decodePvr(const std::string& pvr) {
  constexpr size_t kHeader = 52;
  if (pvr.size() < kHeader || readLE32(pvr, 0) != 0x03525650) return std::nullopt;
  const uint64_t format = readLE32(pvr, 8) | (uint64_t(readLE32(pvr, 12)) << 32);
  const uint64_t rgba8888 = 'r' | ('g' << 8) | ('b' << 16) | (uint64_t('a') << 24) | (0x08080808ull << 32);
  if (format != rgba8888 || readLE32(pvr, 20) != 0) return std::nullopt;
  Picture p;
  p.height = static_cast<int>(readLE32(pvr, 24));
  p.width = static_cast<int>(readLE32(pvr, 28));
  // In 64 bits: the metadata length is the file's to choose, and 52 plus it wraps a 32-bit size_t.
  const uint64_t start = kHeader + uint64_t{readLE32(pvr, 48)};
  if (!engine::isDecodablePictureSize(p.width, p.height) || p.width <= 0 || p.height <= 0) return std::nullopt;
  const uint64_t need = uint64_t(p.width) * uint64_t(p.height) * 4;
  // A 100 by 50 picture needs 20000 bytes, so without metadata the file must hold 20052. The first
  // test keeps the unsigned subtraction from wrapping.
  if (start > pvr.size() || pvr.size() - start < need) return std::nullopt;
  p.rgba.assign(pvr.begin() + static_cast<std::ptrdiff_t>(start), pvr.begin() + static_cast<std::ptrdiff_t>(start + need));
  return p;
}

// The PNG may arrive in several pieces, so each is appended; context is encodePng's string.
void appendBytes(void* context, void* data, int size) {
  static_cast<std::string*>(context)->append(static_cast<const char*>(data), static_cast<size_t>(size));
}

}  // namespace

std::optional<Picture> decodePicture(const std::string& bytes) {
  if (bytes.size() >= 4 && (bytes.compare(0, 4, "CCZ!") == 0 || readLE32(bytes, 0) == 0x03525650)) {
    auto pvr = unwrapCcz(bytes);
    return pvr ? decodePvr(*pvr) : std::nullopt;
  }
  int w = 0, h = 0, comp = 0;
  // The header first: a small file can name a picture that would take gigabytes to decode.
  if (bytes.empty() || bytes.size() > 0x7fffffff ||
      !stbi_info_from_memory(reinterpret_cast<const stbi_uc*>(bytes.data()), static_cast<int>(bytes.size()), &w, &h,
                             &comp) ||
      !engine::isDecodablePictureSize(w, h))
    return std::nullopt;
  // Asking for 4 channels makes stb expand grey and RGB files, so the buffer is w * h * 4 whatever
  // comp says.
  stbi_uc* px = stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(bytes.data()), static_cast<int>(bytes.size()),
                                      &w, &h, &comp, 4);
  if (!px) return std::nullopt;
  Picture p;
  p.width = w;
  p.height = h;
  p.rgba.assign(px, px + static_cast<size_t>(w) * static_cast<size_t>(h) * 4);
  stbi_image_free(px);
  return p;
}

std::string encodePng(const Picture& picture) {
  std::string out;
  if (picture.width <= 0 || picture.height <= 0) return out;
  if (!stbi_write_png_to_func(appendBytes, &out, picture.width, picture.height, 4, picture.rgba.data(),
                              picture.width * 4))
    out.clear();
  return out;
}

}  // namespace launcher::media
