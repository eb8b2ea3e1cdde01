#pragma once
// The rebuild of a pixel delta (formats/pixel_delta.h): the base PNG's image view is patched by a
// byte patcher into the result's view, whose scanlines are filtered again as their type bytes say,
// deflated with the recorded zlib parameters and cut into IDAT chunks with their CRCs, all
// streamed to the sink. Whether this
// device's zlib encodes as the publisher's did is not known here: the caller checks the result's
// md5. Main thread, like the byte patcher it wraps.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "launcher/formats/pixel_delta.h"
#include "launcher/platform/delta_patch.h"

namespace launcher::platform {

class PixelPatcher final : public DeltaPatcher {
 public:
  // The largest image view either side may have: a picture the engine decodes (at most 64 MiB of
  // pixels) fits with its filter bytes and chunks. The base's view is held whole while it serves
  // as the byte patcher's base, beside the base itself.
  static constexpr uint64_t kMaxView = uint64_t{80} << 20;

  explicit PixelPatcher(DeltaPatcher& bytes) : bytes_(bytes) {}
  // Corrupt also when the base is no PNG of the form a pixel delta takes; TooLarge when either
  // view passes kMaxView; NotReproduced when the image does not deflate to the recorded IDAT size.
  Outcome rebuild(std::string_view base, const BodyReader& delta, uint64_t maxOut, const Sink& sink) override;

 private:
  DeltaPatcher& bytes_;
};

// A PNG's image view (its scanlines unfiltered) and where its parts lie.
struct PngImageView {
  std::string view;
  uint64_t headSize = 0;
  uint64_t imageSize = 0;
  uint64_t tailSize = 0;
  formats::PngLayout layout;  // views into the PNG it was made of
};

// The image view of `png`, or nullopt when it is no PNG of that form (formats::parsePngLayout),
// its IDAT data is not one whole zlib stream of the scanlines its IHDR names, or its view would
// pass `maxView`.
std::optional<PngImageView> pngImageView(std::string_view png, uint64_t maxView);

}  // namespace launcher::platform
