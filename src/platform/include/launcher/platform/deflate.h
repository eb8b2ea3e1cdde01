#pragma once
// zlib encoding with chosen parameters, fed in fixed blocks so that the stream it writes depends
// on the input and the parameters alone, never on how the input arrived. Any thread; no shared
// state.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "launcher/formats/pixel_delta.h"

namespace launcher::platform {

class StreamDeflater {
 public:
  // Receives each encoded piece; returning false stops the stream (feed then returns false).
  using Sink = std::function<bool(std::string_view)>;

  explicit StreamDeflater(const formats::ZlibParams& params);
  ~StreamDeflater();
  StreamDeflater(const StreamDeflater&) = delete;
  StreamDeflater& operator=(const StreamDeflater&) = delete;

  // Encodes `input`. False when zlib refused the parameters or failed, or the sink stopped; the
  // deflater then stays failed.
  bool feed(std::string_view input, const Sink& sink);
  // Ends the stream. False as feed.
  bool finish(const Sink& sink);

 private:
  bool deflateBlock(std::string_view block, bool last, const Sink& sink);

  struct State;
  std::unique_ptr<State> state_;
  std::string block_;
  bool failed_ = false;
};

// The zlib stream of `data` with `params`, or "" when zlib refuses them.
std::string deflateWhole(std::string_view data, const formats::ZlibParams& params);

// The CRC-32 that PNG chunks carry, continued from `crc` over `data`.
uint32_t crc32Of(uint32_t crc, std::string_view data);

}  // namespace launcher::platform
