// Rebuilds one file from a base and a delta with the launcher's decoder and reports the time and
// the peak resident set of this process, which does nothing else:
//   bench_delta_rebuild [--pixels] BASE DELTA     prints "bytes seconds peak_rss_kib md5"
// With --pixels the delta is a pixel delta, rebuilt through the PixelPatcher around the decoder.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "launcher/formats/md5.h"
#include "launcher/platform/desktop/zstd_patcher.h"
#include "launcher/platform/pixel_patcher.h"

namespace platform = launcher::platform;
namespace formats = launcher::formats;

namespace {

// The delta read from its file in 64 KiB pieces, as a spilled body is.
class FileBody final : public platform::BodyReader {
 public:
  explicit FileBody(const char* path) : path_(path) {}
  bool forEachPiece(const Sink& sink, uint64_t offset) const override {
    std::ifstream in(path_, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    std::string piece(64 << 10, '\0');
    while (in) {
      in.read(piece.data(), static_cast<std::streamsize>(piece.size()));
      if (in.gcount() > 0 && !sink(std::string_view(piece.data(), static_cast<size_t>(in.gcount())))) return false;
    }
    return in.eof();
  }

 private:
  const char* path_;
};

}  // namespace

int main(int argc, char** argv) {
  const bool pixels = argc == 4 && std::string_view(argv[1]) == "--pixels";
  if (argc != 3 && !pixels) {
    std::fprintf(stderr, "usage: bench_delta_rebuild [--pixels] BASE DELTA\n");
    return 2;
  }
  if (pixels) ++argv;
  std::ifstream in(argv[1], std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  const std::string base = ss.str();
  const FileBody delta(argv[2]);
  platform::ZstdPatcher bytePatcher;
  platform::PixelPatcher pixelPatcher(bytePatcher);
  platform::DeltaPatcher& patcher = pixels ? static_cast<platform::DeltaPatcher&>(pixelPatcher) : bytePatcher;
  uint64_t bytes = 0;
  formats::Md5 md5;
  const auto start = std::chrono::steady_clock::now();
  const auto outcome = patcher.rebuild(base, delta, UINT64_MAX, [&](std::string_view piece) {
    bytes += piece.size();
    md5.update(piece);
    return true;
  });
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  if (outcome != platform::DeltaPatcher::Outcome::Rebuilt) {
    std::fprintf(stderr, "rebuild failed\n");
    return 1;
  }
  std::printf("%llu %.3f %ld %s\n", static_cast<unsigned long long>(bytes), seconds, usage.ru_maxrss,
              md5.hexDigest().c_str());
  return 0;
}
