/*
 * Compresses test data with zlib in a single pass, in the container that the window bits select.
 */
#include "support/compression.h"

#include <zlib.h>

namespace launcher::testing_support {

std::string compressedStream(std::string_view data, int windowBits) {
  z_stream z{};
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY);
  // The bound makes room for the whole stream, so one Z_FINISH call completes it; total_out then
  // trims the rest.
  std::string out(deflateBound(&z, data.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

}  // namespace launcher::testing_support
