/*
 * Compresses data with zlib piece by piece and hands the output to a sink, so a large stream is
 * not held in memory whole. Input is cut into blocks of 64 KiB, each run through one shared
 * z_stream by deflateBlock(), and finish() sends the remainder and ends the stream. A failure is
 * remembered in failed_, after which feed() and finish() refuse. A one-call form for data in
 * memory and a running CRC-32 build on the same library.
 */
#include "launcher/platform/deflate.h"

#include <zlib.h>

#include <algorithm>

namespace launcher::platform {

namespace {
// The size of the blocks handed to zlib; only the last block of a stream is shorter.
constexpr size_t kBlock = 64 * 1024;
constexpr size_t kOut = 64 * 1024;
}  // namespace

// zlib's internal state points back at its z_stream, so the stream lives on the heap where its
// address stays put.
struct StreamDeflater::State {
  z_stream z{};
  bool initialised = false;
};

StreamDeflater::StreamDeflater(const formats::ZlibParams& params) : state_(std::make_unique<State>()) {
  if (deflateInit2(&state_->z, params.level, Z_DEFLATED, params.windowBits, params.memLevel, params.strategy) ==
      Z_OK) {
    state_->initialised = true;
  } else {
    failed_ = true;
  }
  block_.reserve(kBlock);
}

StreamDeflater::~StreamDeflater() {
  if (state_->initialised) deflateEnd(&state_->z);
}

bool StreamDeflater::feed(std::string_view input, const Sink& sink) {
  while (!failed_ && !input.empty()) {
    // Direct only while block_ is empty, or these bytes would overtake the waiting ones. zlib sees
    // the same blocks however callers split the data: feeds of 40 KiB and 30 KiB give one block of
    // 64 KiB and leave 6 KiB.
    if (block_.empty() && input.size() >= kBlock) {
      // A whole block straight from the input, without a copy.
      if (!deflateBlock(input.substr(0, kBlock), false, sink)) return false;
      input.remove_prefix(kBlock);
      continue;
    }
    const size_t take = std::min(input.size(), kBlock - block_.size());
    block_.append(input.substr(0, take));
    input.remove_prefix(take);
    if (block_.size() == kBlock) {
      if (!deflateBlock(block_, false, sink)) return false;
      block_.clear();
    }
  }
  return !failed_;
}

bool StreamDeflater::finish(const Sink& sink) {
  if (failed_) return false;
  const bool ok = deflateBlock(block_, true, sink);
  block_.clear();
  return ok;
}

bool StreamDeflater::deflateBlock(std::string_view block, bool last, const Sink& sink) {
  z_stream& z = state_->z;
  unsigned char out[kOut];
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(block.data()));
  z.avail_in = static_cast<uInt>(block.size());
  for (;;) {
    z.next_out = out;
    z.avail_out = sizeof out;
    const int rc = deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
    if (rc == Z_STREAM_ERROR) {
      failed_ = true;
      return false;
    }
    const size_t got = sizeof out - z.avail_out;
    if (got > 0 && !sink(std::string_view(reinterpret_cast<char*>(out), got))) {
      failed_ = true;
      return false;
    }
    // Room left in the buffer means zlib has no more to give for now; a full one may hide more, so
    // the loop goes round again. The last block is done only at Z_STREAM_END.
    if (last ? rc == Z_STREAM_END : (z.avail_in == 0 && z.avail_out > 0)) return true;
  }
}

std::string deflateWhole(std::string_view data, const formats::ZlibParams& params) {
  StreamDeflater deflater(params);
  std::string out;
  const auto append = [&out](std::string_view piece) {
    out.append(piece);
    return true;
  };
  if (!deflater.feed(data, append) || !deflater.finish(append)) return "";
  return out;
}

uint32_t crc32Of(uint32_t crc, std::string_view data) {
  uLong c = crc;
  while (!data.empty()) {
    // zlib takes the length as a uInt, which can be narrower than size_t: 3 GiB goes through in
    // three slices.
    const size_t slice = std::min<size_t>(data.size(), 1u << 30);
    c = crc32(c, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(slice));
    data.remove_prefix(slice);
  }
  return static_cast<uint32_t>(c);
}

}  // namespace launcher::platform
