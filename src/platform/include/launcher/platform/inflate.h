#pragma once
// zlib and gzip decoding, told apart by the stream's own header. Any thread; no shared state.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace launcher::platform {

// Inflates one whole zlib or gzip stream. nullopt when the stream is invalid or truncated, or
// when the output would exceed `maxOut` bytes. Bytes after the end of the stream are ignored.
std::optional<std::string> inflateWhole(std::string_view data, size_t maxOut);

// Incremental form of inflateWhole for input that arrives in pieces (a spilled body, a socket),
// so neither input nor output has to be held whole.
class StreamInflater {
 public:
  enum class Status { NeedMore, Done, Error };
  // Receives each decoded piece; returning false aborts the stream (feed then reports Error).
  using Sink = std::function<bool(std::string_view)>;

  explicit StreamInflater(uint64_t maxOut);
  ~StreamInflater();
  StreamInflater(const StreamInflater&) = delete;
  StreamInflater& operator=(const StreamInflater&) = delete;

  // Decodes `input`. NeedMore: the stream has not ended yet. Done: the stream ended (any input
  // left over is ignored, as are later feeds). Error: invalid data, output above maxOut, or the
  // sink refused; the inflater stays in Error.
  Status feed(std::string_view input, const Sink& sink);
  Status status() const { return status_; }
  uint64_t produced() const { return produced_; }

 private:
  struct State;
  std::unique_ptr<State> state_;
  uint64_t maxOut_;
  uint64_t produced_ = 0;
  Status status_ = Status::NeedMore;
};

}  // namespace launcher::platform
