#include "launcher/platform/inflate.h"

#include <zlib.h>

#include <algorithm>

namespace launcher::platform {

namespace {
// 15 window bits plus 32: accept a zlib or a gzip header, whichever the stream starts with.
constexpr int kAutoDetectWindowBits = 15 + 32;
constexpr size_t kChunk = 64 * 1024;
}  // namespace

struct StreamInflater::State {
  z_stream z{};
  bool initialised = false;
};

StreamInflater::StreamInflater(uint64_t maxOut) : state_(std::make_unique<State>()), maxOut_(maxOut) {
  if (inflateInit2(&state_->z, kAutoDetectWindowBits) == Z_OK) {
    state_->initialised = true;
  } else {
    status_ = Status::Error;
  }
}

StreamInflater::~StreamInflater() {
  if (state_->initialised) inflateEnd(&state_->z);
}

StreamInflater::Status StreamInflater::feed(std::string_view input, const Sink& sink) {
  if (status_ != Status::NeedMore) return status_;
  z_stream& z = state_->z;
  unsigned char out[kChunk];
  // zlib takes at most uInt bytes at a time; a larger piece is fed in slices.
  while (!input.empty()) {
    const size_t slice = std::min<size_t>(input.size(), 1u << 30);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    z.avail_in = static_cast<uInt>(slice);
    do {
      z.next_out = out;
      z.avail_out = sizeof out;
      const int rc = inflate(&z, Z_NO_FLUSH);
      if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) return status_ = Status::Error;
      const size_t got = sizeof out - z.avail_out;
      if (got > maxOut_ - produced_) return status_ = Status::Error;
      produced_ += got;
      if (got > 0 && !sink(std::string_view(reinterpret_cast<char*>(out), got))) return status_ = Status::Error;
      if (rc == Z_STREAM_END) return status_ = Status::Done;
      // Z_BUF_ERROR with input left and room for output cannot happen; with no input left it
      // only means "feed me more".
      if (rc == Z_BUF_ERROR && z.avail_in > 0 && got == 0) return status_ = Status::Error;
    } while (z.avail_in > 0 || z.avail_out == 0);
    input.remove_prefix(slice);
  }
  return status_;
}

std::optional<std::string> inflateWhole(std::string_view data, size_t maxOut) {
  StreamInflater inflater(maxOut);
  std::string out;
  const auto status = inflater.feed(data, [&out](std::string_view piece) {
    out.append(piece);
    return true;
  });
  if (status != StreamInflater::Status::Done) return std::nullopt;
  return out;
}

}  // namespace launcher::platform
