// Rebuilds one file from a base and a delta with the launcher's decoder and reports the time and
// the peak resident set of this process, which does nothing else:
//   bench_delta_rebuild [--pixels] [--read] BASE DELTA     prints "bytes seconds peak_rss_kib md5"
// With --pixels the delta is a pixel delta, rebuilt through the PixelPatcher around the decoder.
// The base is mapped through the desktop files, as the launcher's rebuild takes it; with --read
// it is read whole into memory instead (how the launcher took it before), the baseline.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "launcher/formats/md5.h"
#include "launcher/platform/desktop/desktop_files.h"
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
  bool pixels = false, read = false;
  int at = 1;
  for (; at < argc && std::string_view(argv[at]).starts_with("--"); ++at) {
    if (std::string_view(argv[at]) == "--pixels") pixels = true;
    else if (std::string_view(argv[at]) == "--read") read = true;
    else at = argc;
  }
  if (argc - at != 2) {
    std::fprintf(stderr, "usage: bench_delta_rebuild [--pixels] [--read] BASE DELTA\n");
    return 2;
  }
  argv += at - 1;
  platform::DesktopFiles files("/", "/");
  std::optional<std::string> held;
  std::unique_ptr<platform::MappedFile> mapped;
  const std::string basePath = std::filesystem::absolute(argv[1]).string();
  if (read) held = files.readFile(basePath);
  else mapped = files.mapFile(basePath);
  if (!held && !mapped) {
    std::fprintf(stderr, "cannot read %s\n", argv[1]);
    return 1;
  }
  const std::string_view base = held ? std::string_view(*held) : mapped->bytes();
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
