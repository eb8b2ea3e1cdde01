// Checks what a demo launch left behind: no packaged picture missing from its event trace, and a
// screenshot that shows pictures rather than a black frame with text on it.
//
//   demo_shot_check EVENTS.jsonl SHOT.png
//
// Exit 0 when both hold, 1 otherwise (every finding on the error stream), 2 on a usage error.

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include <nlohmann/json.hpp>

#include "launcher/platform/media/picture.h"

namespace media = launcher::media;

namespace {

bool readWhole(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

// Every `scene_missing` event of the trace, one line each; false when there was one.
bool noPictureMissing(const std::string& events) {
  std::ifstream in(events);
  if (!in) {
    std::fprintf(stderr, "%s: cannot be read\n", events.c_str());
    return false;
  }
  bool ok = true;
  std::string line;
  while (std::getline(in, line)) {
    const auto event = nlohmann::json::parse(line, nullptr, false);
    if (event.is_discarded() || !event.is_object() || event.value("event", "") != "scene_missing") continue;
    std::fprintf(stderr, "scene_missing: %s\n", line.c_str());
    ok = false;
  }
  return ok;
}

// A frame with its pictures staged is mostly drawn; a black one has only its text labels lit.
constexpr double kMinLitShare = 0.5;
constexpr int kLitLevel = 40;

bool frameIsDrawn(const std::string& shot) {
  std::string bytes;
  if (!readWhole(shot, bytes)) {
    std::fprintf(stderr, "%s: cannot be read\n", shot.c_str());
    return false;
  }
  const auto picture = media::decodePicture(bytes);
  if (!picture || picture->rgba.empty()) {
    std::fprintf(stderr, "%s: not a picture\n", shot.c_str());
    return false;
  }
  size_t lit = 0;
  const size_t pixels = picture->rgba.size() / 4;
  for (size_t i = 0; i < pixels; ++i) {
    const uint8_t* p = &picture->rgba[i * 4];
    lit += p[0] > kLitLevel || p[1] > kLitLevel || p[2] > kLitLevel;
  }
  const double share = static_cast<double>(lit) / static_cast<double>(pixels);
  std::fprintf(stderr, "%s: %dx%d, %.1f%% of its pixels lit\n", shot.c_str(), picture->width, picture->height,
               share * 100);
  if (share < kMinLitShare) {
    std::fprintf(stderr, "%s: a black frame (under %.0f%% lit)\n", shot.c_str(), kMinLitShare * 100);
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: demo_shot_check EVENTS.jsonl SHOT.png\n");
    return 2;
  }
  const bool pictures = noPictureMissing(argv[1]);
  const bool drawn = frameIsDrawn(argv[2]);
  return pictures && drawn ? 0 : 1;
}
