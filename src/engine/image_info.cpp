#include "launcher/engine/image_info.h"

// The decoder is compiled into this file with internal linkage: the engine library carries no stb
// symbol that could meet an engine's own copy, and a project linking it needs no stb at all.
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#include <stb/stb_image.h>
#pragma GCC diagnostic pop

namespace launcher::engine {

bool isDecodablePictureSize(int64_t width, int64_t height) {
  return width > 0 && height > 0 && width <= kMaxPictureSide && height <= kMaxPictureSide &&
         width * height * 4 <= kMaxPictureBytes;
}

std::optional<Size> readImageSize(const std::string& bytes, PictureCheck* check) {
  PictureCheck ignored;
  PictureCheck& result = check ? *check : ignored;
  result = PictureCheck::Unreadable;
  int w = 0, h = 0, comp = 0;
  if (bytes.empty() || bytes.size() > 0x7fffffff) return std::nullopt;
  if (!stbi_info_from_memory(reinterpret_cast<const stbi_uc*>(bytes.data()), static_cast<int>(bytes.size()), &w,
                             &h, &comp))
    return std::nullopt;
  if (!isDecodablePictureSize(w, h)) {
    result = PictureCheck::TooLarge;
    return std::nullopt;
  }
  result = PictureCheck::Ok;
  return Size{static_cast<float>(w), static_cast<float>(h)};
}

}  // namespace launcher::engine
