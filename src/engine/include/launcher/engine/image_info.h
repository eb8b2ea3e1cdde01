#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "launcher/engine/geometry.h"

namespace launcher::engine {
// The largest picture the launcher decodes: each side at most kMaxPictureSide pixels and the
// decoded RGBA at most kMaxPictureBytes. Real splash and loading pictures are screen-sized (a
// 2732 x 2048 tablet picture decodes to 22 MiB); a small file of huge dimensions would otherwise
// cost gigabytes at every launch. Checked from the header, before anything is decoded.
inline constexpr int64_t kMaxPictureSide = 8192;
inline constexpr int64_t kMaxPictureBytes = int64_t{64} << 20;

enum class PictureCheck { Ok, Unreadable, TooLarge };
// Whether a picture of `width` x `height` pixels is within the limits above.
bool isDecodablePictureSize(int64_t width, int64_t height);

// Natural size of a PNG or JPEG picture held in memory; nullopt for anything else, a broken
// header, or a picture over the limits (`check`, when given, says which).
std::optional<Size> readImageSize(const std::string& bytes, PictureCheck* check = nullptr);
}  // namespace launcher::engine
