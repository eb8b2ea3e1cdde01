#pragma once
// The delta format that `mirror publish` writes: zstd frames in a row, each decoded with the
// whole base as its referenced prefix (zstd's "patch from"), each at most kMaxFrameContent of
// result, so the decoder's window stays that small while every frame can copy from anywhere in
// the base.

#include <cstdint>

#include "launcher/platform/delta_patch.h"

namespace launcher::platform {

class ZstdPatcher final : public DeltaPatcher {
 public:
  // The most result one frame may carry; the publisher cuts its result into frames of
  // kFrameContent.
  static constexpr uint64_t kFrameContent = uint64_t{8} << 20;
  static constexpr uint64_t kMaxFrameContent = uint64_t{16} << 20;

  Outcome rebuild(std::string_view base, const BodyReader& delta, uint64_t maxOut, const Sink& sink) override;
};

// The window log a frame needs to reach from its end back to the start of a `baseSize` prefix
// (at least zstd's smallest, at most its largest on 64-bit hosts).
inline int zstdPatchWindowLog(uint64_t baseSize, uint64_t frameContent) {
  const uint64_t reach = baseSize + frameContent;
  int log = 10;
  while (log < 31 && (uint64_t{1} << log) < reach) ++log;
  return log;
}

}  // namespace launcher::platform
