#include "launcher/platform/desktop/zstd_patcher.h"

#include <zstd.h>
#include <zstd_errors.h>

#include <memory>
#include <string>

namespace launcher::platform {

namespace {

struct DctxFree {
  void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

constexpr size_t kOutPiece = size_t{128} << 10;
// The longest frame header zstd writes.
constexpr size_t kFrameHeaderMax = 18;

// The decoding of one delta: frames one after another, each with the base as its prefix.
class FrameDecoder {
 public:
  FrameDecoder(ZSTD_DCtx* dctx, std::string_view base, uint64_t maxOut, const DeltaPatcher::Sink& sink)
      : dctx_(dctx), base_(base), maxOut_(maxOut), sink_(sink), out_(kOutPiece, '\0') {}

  // Decodes the next piece of the delta; `final` when no more input comes. Only a frame header
  // that is not whole yet is kept back, so a large piece is never copied.
  DeltaPatcher::Outcome feed(std::string_view piece, bool final) {
    if (pending_.empty()) {
      size_t used = 0;
      const auto outcome = drain(piece, used, final);
      pending_.assign(piece.substr(used));
      return finish(outcome, final);
    }
    pending_.append(piece);
    size_t used = 0;
    const auto outcome = drain(pending_, used, final);
    pending_.erase(0, used);
    return finish(outcome, final);
  }

 private:
  DeltaPatcher::Outcome finish(DeltaPatcher::Outcome outcome, bool final) const {
    if (outcome != DeltaPatcher::Outcome::Rebuilt) return outcome;
    if (final && (!atFrameStart_ || frames_ == 0 || !pending_.empty())) return DeltaPatcher::Outcome::Corrupt;
    return outcome;
  }

  DeltaPatcher::Outcome drain(std::string_view input, size_t& used, bool final) {
    DeltaPatcher::Outcome outcome = DeltaPatcher::Outcome::Rebuilt;
    while (outcome == DeltaPatcher::Outcome::Rebuilt && used < input.size()) {
      if (atFrameStart_) {
        const std::string_view rest = input.substr(used);
        // The header's content size bounds the frame before any memory is taken for it.
        if (rest.size() < kFrameHeaderMax && !final) break;
        const unsigned long long content = ZSTD_getFrameContentSize(rest.data(), rest.size());
        if (content == ZSTD_CONTENTSIZE_ERROR || content == ZSTD_CONTENTSIZE_UNKNOWN) {
          outcome = DeltaPatcher::Outcome::Corrupt;
          break;
        }
        if (content > ZstdPatcher::kMaxFrameContent || produced_ + content > maxOut_) {
          outcome = DeltaPatcher::Outcome::TooLarge;
          break;
        }
        ZSTD_DCtx_reset(dctx_, ZSTD_reset_session_only);
        if (ZSTD_isError(ZSTD_DCtx_refPrefix(dctx_, base_.data(), base_.size()))) {
          outcome = DeltaPatcher::Outcome::Corrupt;
          break;
        }
        atFrameStart_ = false;
        ++frames_;
      }
      outcome = decodeSome(input, used);
    }
    return outcome;
  }

  // Feeds input from `used` on until the frame ends or the input runs out.
  DeltaPatcher::Outcome decodeSome(std::string_view input, size_t& used) {
    ZSTD_inBuffer in{input.data(), input.size(), used};
    for (;;) {
      ZSTD_outBuffer out{out_.data(), out_.size(), 0};
      const size_t hint = ZSTD_decompressStream(dctx_, &out, &in);
      used = in.pos;
      if (ZSTD_isError(hint)) {
        return ZSTD_getErrorCode(hint) == ZSTD_error_frameParameter_windowTooLarge ? DeltaPatcher::Outcome::TooLarge
                                                                                   : DeltaPatcher::Outcome::Corrupt;
      }
      if (out.pos > 0) {
        produced_ += out.pos;
        if (produced_ > maxOut_) return DeltaPatcher::Outcome::TooLarge;
        if (!sink_(std::string_view(out_.data(), out.pos))) return DeltaPatcher::Outcome::SinkStopped;
      }
      if (hint == 0) {
        atFrameStart_ = true;
        return DeltaPatcher::Outcome::Rebuilt;
      }
      // Output may still wait inside the decoder while the buffer came back full.
      if (in.pos == in.size && out.pos < out.size) return DeltaPatcher::Outcome::Rebuilt;
    }
  }

  ZSTD_DCtx* dctx_;
  std::string_view base_;
  uint64_t maxOut_;
  const DeltaPatcher::Sink& sink_;
  std::string out_;
  std::string pending_;
  uint64_t produced_ = 0;
  bool atFrameStart_ = true;
  int frames_ = 0;
};

}  // namespace

DeltaPatcher::Outcome ZstdPatcher::rebuild(std::string_view base, const BodyReader& delta, uint64_t maxOut,
                                           const Sink& sink) {
  std::unique_ptr<ZSTD_DCtx, DctxFree> dctx(ZSTD_createDCtx());
  if (!dctx) return Outcome::TooLarge;
  // No frame may ask for a window beyond what reaching back over this base takes.
  ZSTD_DCtx_setParameter(dctx.get(), ZSTD_d_windowLogMax, zstdPatchWindowLog(base.size(), kMaxFrameContent));
  FrameDecoder decoder(dctx.get(), base, maxOut, sink);
  Outcome outcome = Outcome::Rebuilt;
  const bool read = delta.forEachPiece([&](std::string_view piece) {
    outcome = decoder.feed(piece, false);
    return outcome == Outcome::Rebuilt;
  });
  if (outcome != Outcome::Rebuilt) return outcome;
  if (!read) return Outcome::SinkStopped;
  return decoder.feed({}, true);
}

}  // namespace launcher::platform
