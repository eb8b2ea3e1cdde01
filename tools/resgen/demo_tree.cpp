// Writes the bulk of the demo's resource tree: sound, texture and data files of the sizes a real
// update carries, so the demo's download takes long enough to watch. The content is
// deterministic (same bytes on every build), binary kinds incompressible, text kinds text.
//
//   demo_tree <folder>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

struct Kind {
  const char* pattern;  // printf pattern with one number
  int count;
  size_t bytes;
  bool text;
};

// Marsaglia's xorshift: fast, and the same on every machine.
struct Noise {
  uint64_t s;
  uint64_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
};

std::string content(size_t bytes, bool text, uint64_t seed) {
  Noise n{seed * 0x9E3779B97F4A7C15ull + 1};
  std::string out;
  out.reserve(bytes);
  static const char* kWords[] = {"local ", "unit", "hp", "= ", "return ", "end\n", "if ", "then ", "level", "1", "20", ", "};
  while (out.size() < bytes) {
    if (text) {
      out += kWords[n.next() % 12];
    } else {
      const uint64_t v = n.next();
      out.append(reinterpret_cast<const char*>(&v), sizeof v);
    }
  }
  out.resize(bytes);
  return out;
}

bool writeFile(const fs::path& path, const std::string& data) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  fs::path temp = path;
  temp += ".part";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    if (!out) return false;
  }
  fs::rename(temp, path, ec);
  return !ec;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: demo_tree <folder>\n");
    return 2;
  }
  const Kind kinds[] = {
      {"sound/bgm_%02d.ogg", 6, 600 * 1024, false},
      {"image/effect/atlas_%02d.pvr.ccz", 8, 480 * 1024, false},
      {"data/table_%02d.txt", 10, 80 * 1024, true},
      {"script/logic/module_%02d.lua", 20, 12 * 1024, true},
  };
  uint64_t seed = 1;
  for (const Kind& k : kinds)
    for (int i = 1; i <= k.count; ++i) {
      char name[128];
      std::snprintf(name, sizeof name, k.pattern, i);
      if (!writeFile(fs::path(argv[1]) / name, content(k.bytes, k.text, seed++))) {
        std::fprintf(stderr, "demo_tree: cannot write %s\n", name);
        return 1;
      }
    }
  return 0;
}
