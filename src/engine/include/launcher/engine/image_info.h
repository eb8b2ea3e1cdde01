#pragma once
#include <optional>
#include <string>

#include "launcher/engine/geometry.h"

namespace engine {
// Natural size of a PNG or JPEG picture held in memory; nullopt for anything else or a broken header.
std::optional<Size> readImageSize(const std::string& bytes);
}  // namespace engine
