#pragma once
// Pictures decoded to 8-bit RGBA rows, top row first, for the renderer and the video player.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace launcher::media {

struct Picture {
  int width = 0, height = 0;
  std::vector<uint8_t> rgba;  // width * height * 4 bytes
};

// Decodes a PNG or JPEG file's bytes, or an uncompressed RGBA8888 PVR (version 3) texture, plain
// or behind the zlib "CCZ!" header. nullopt for anything else or damaged data.
std::optional<Picture> decodePicture(const std::string& bytes);

// The PNG file of a picture, in memory; "" when encoding failed.
std::string encodePng(const Picture& picture);

}  // namespace launcher::media
