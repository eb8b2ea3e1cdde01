// Rebuilds one file from a base and a delta with the launcher's decoder and reports the time and
// the peak resident set of this process, which does nothing else:
//   bench_delta_rebuild BASE DELTA          prints "bytes seconds peak_rss_kib"
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "launcher/platform/desktop/zstd_patcher.h"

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
  if (argc != 3) {
    std::fprintf(stderr, "usage: bench_delta_rebuild BASE DELTA\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  const std::string base = ss.str();
  const FileBody delta(argv[2]);
  platform::ZstdPatcher patcher;
  uint64_t bytes = 0;
  const auto start = std::chrono::steady_clock::now();
  const auto outcome = patcher.rebuild(base, delta, UINT64_MAX, [&](std::string_view piece) {
    bytes += piece.size();
    return true;
  });
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  if (outcome != platform::DeltaPatcher::Outcome::Rebuilt) {
    std::fprintf(stderr, "rebuild failed\n");
    return 1;
  }
  std::printf("%llu %.3f %ld\n", static_cast<unsigned long long>(bytes), seconds, usage.ru_maxrss);
  return 0;
}
