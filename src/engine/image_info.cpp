#include "launcher/engine/image_info.h"

#include <stb/stb_image.h>

namespace engine {

std::optional<Size> readImageSize(const std::string& bytes) {
  int w = 0, h = 0, comp = 0;
  if (bytes.empty() || bytes.size() > 0x7fffffff) return std::nullopt;
  if (!stbi_info_from_memory(reinterpret_cast<const stbi_uc*>(bytes.data()), static_cast<int>(bytes.size()), &w,
                             &h, &comp))
    return std::nullopt;
  return Size{static_cast<float>(w), static_cast<float>(h)};
}

}  // namespace engine
