#pragma once
// Sprite frames from a plist atlas (format 2: "frame", "rotated", "sourceSize" per frame and the
// texture named in "metadata"/"textureFileName"), read with the shared XML reader.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "launcher/engine/action.h"

namespace launcher::engine {

class Director;

class SpriteFrameCache {
 public:
  explicit SpriteFrameCache(Director& d) : director_(d) {}
  // Loads every frame of the atlas; false (and nothing added) for a missing or malformed atlas or
  // a missing texture.
  bool addSpriteFramesWithFile(const std::string& plist);
  std::optional<SpriteFrame> frame(const std::string& name) const;
  size_t size() const { return frames_.size(); }

  // Parses atlas text; exposed for tests and the resource generator's self-check.
  static std::optional<std::vector<SpriteFrame>> parse(const std::string& plistText, const std::string& plistName);

 private:
  Director& director_;
  std::map<std::string, SpriteFrame> frames_;
};

}  // namespace launcher::engine
