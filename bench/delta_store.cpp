// Rebuilds one stored file from a delta through the launcher's own path (launch::rebuildFromDelta:
// the delta checked against its size and SHA-256, the base read from the store and its md5
// checked, the result streamed into a replacement committed at the right size and md5), on the
// real file system, and reports the time and the peak resident set of this process, which holds
// no copy of its own of the base or the result:
//   bench_delta_store [--read] WRITABLE FILE DELTA RESULT_MD5 RESULT_SIZE
// FILE (below WRITABLE) holds the base and is replaced by the result; prints
// "outcome bytes seconds peak_rss_kib". The store maps the base (Files::mapFile); with --read
// its mapFile reads the file whole into memory instead, as the rebuild took its base before: the
// baseline.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "launcher/formats/signed_envelope.h"
#include "launcher/launch/run/deltas.h"
#include "launcher/platform/desktop/desktop_files.h"
#include "launcher/platform/desktop/zstd_patcher.h"
#include "launcher/platform/digest.h"

namespace launch = launcher::launch;
namespace platform = launcher::platform;
namespace formats = launcher::formats;

namespace {

// What the delta index would say of this delta and base, read piece by piece.
bool describe(const platform::Files& files, const std::string& base, const std::string& delta,
              formats::DeltaOffer& offer) {
  const auto baseReader = files.openReader(base);
  const auto deltaReader = files.openReader(delta);
  if (!baseReader || !deltaReader) return false;
  platform::Md5 md5;
  formats::Sha256 sha;
  uint64_t deltaSize = 0;
  if (!baseReader->forEachPiece([&](std::string_view piece) {
        md5.update(piece);
        return true;
      }) ||
      !deltaReader->forEachPiece([&](std::string_view piece) {
        sha.update(piece);
        deltaSize += piece.size();
        return true;
      }))
    return false;
  offer.baseMd5 = md5.hexDigest();
  offer.deltaSha256 = sha.hexDigest();
  offer.deltaSize = deltaSize;
  return true;
}

// The desktop files with the base read whole: the default mapFile, which holds what readFile gives.
class ReadWholeFiles final : public platform::ForwardingFiles {
 public:
  using ForwardingFiles::ForwardingFiles;
  std::unique_ptr<platform::MappedFile> mapFile(const std::string& path) const override { return Files::mapFile(path); }
};

}  // namespace

int main(int argc, char** argv) {
  const bool read = argc == 7 && std::string(argv[1]) == "--read";
  if (argc != 6 && !read) {
    std::fprintf(stderr, "usage: bench_delta_store [--read] WRITABLE FILE DELTA RESULT_MD5 RESULT_SIZE\n");
    return 2;
  }
  if (read) ++argv;
  const std::string writable = argv[1];
  const std::string target = writable + "/" + argv[2];
  platform::DesktopFiles desktop(writable, writable);
  ReadWholeFiles readWhole(desktop);
  platform::Files& files = read ? static_cast<platform::Files&>(readWhole) : desktop;
  formats::DeltaOffer offer;
  offer.path = argv[2];
  offer.resultMd5 = argv[4];
  offer.resultSize = std::strtoull(argv[5], nullptr, 10);
  if (!describe(files, target, argv[3], offer)) {
    std::fprintf(stderr, "cannot read %s or %s\n", target.c_str(), argv[3]);
    return 1;
  }
  const auto delta = files.openReader(argv[3]);
  platform::ZstdPatcher patcher;
  const auto start = std::chrono::steady_clock::now();
  launch::ContentRule content;
  content.expectedMd5 = offer.resultMd5;
  const auto outcome = launch::rebuildFromDelta(files, patcher, target, offer, content, *delta);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("%s %llu %.3f %ld\n", launch::describe(outcome).deltaFallback, static_cast<unsigned long long>(offer.resultSize),
              seconds, usage.ru_maxrss);
  return outcome == launch::EntryOutcome::Stored ? 0 : 1;
}
