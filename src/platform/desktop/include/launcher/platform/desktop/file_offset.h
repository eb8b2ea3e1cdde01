#pragma once
// File offsets past 2 GiB on every target: the build defines _FILE_OFFSET_BITS=64, without which
// 32-bit glibc targets (armhf, i386) have a 4-byte off_t.

#include <sys/types.h>

#include <cstdint>
#include <limits>

static_assert(sizeof(off_t) == 8, "off_t must be 64-bit: build with -D_FILE_OFFSET_BITS=64");

namespace launcher::platform {

// `at` as a file offset; false when off_t cannot hold it.
inline bool toFileOffset(uint64_t at, off_t* out) {
  if (at > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) return false;
  *out = static_cast<off_t>(at);
  return true;
}

}  // namespace launcher::platform
