#pragma once
// Rebuilding a file from a content the device already holds and a delta that the publisher made
// from it. Main thread; the work is done when rebuild returns.

#include <cstdint>
#include <functional>
#include <string_view>

#include "launcher/platform/body.h"

namespace launcher::platform {

class DeltaPatcher {
 public:
  enum class Outcome {
    Rebuilt,      // the sink got the whole result
    Corrupt,      // the delta is not one, is cut, or does not fit this base
    TooLarge,     // the result would pass maxOut, or the delta asks for more memory than it may
    SinkStopped,  // the sink refused a piece, or the delta could not be read
    NotReproduced,  // the result decoded but could not be encoded back as the delta says
  };
  using Sink = std::function<bool(std::string_view piece)>;
  virtual ~DeltaPatcher() = default;
  // Decodes `delta` against `base`, handing the result to `sink` piece by piece in order, at most
  // `maxOut` bytes. Memory stays bounded by the base plus a window of the result, whatever the
  // delta claims. Whatever the outcome, the sink may have had pieces: the caller commits nothing
  // before Rebuilt.
  virtual Outcome rebuild(std::string_view base, const BodyReader& delta, uint64_t maxOut, const Sink& sink) = 0;
};

}  // namespace launcher::platform
