/*
 * Rebuilds a PNG from a base PNG and a delta by patching unpacked pixels instead of compressed
 * bytes. pngImageView turns the base into a view: the bytes before the image data, the unfiltered
 * rows, then the bytes after. The byte patcher makes the result's view from it, and ViewWriter
 * turns that back into a PNG piece by piece as it arrives. Output reaches the sink before the last
 * checks are done, so what the sink received counts as the result only when rebuild returns
 * Rebuilt.
 */
#include "launcher/platform/pixel_patcher.h"

#include <algorithm>

#include "launcher/platform/body.h"
#include "launcher/platform/deflate.h"
#include "launcher/platform/inflate.h"

namespace launcher::platform {

namespace {

constexpr size_t kOutPiece = size_t{64} << 10;
// The PNG signature and the IHDR chunk, which every PNG starts with.
constexpr size_t kSignatureAndHeader = 33;

std::string bigEndian32(uint64_t n) {
  std::string out(4, '\0');
  // Fills from the last byte backwards: 258 gives 00 00 01 02. Bits above the low 32 are dropped.
  for (int i = 3; i >= 0; --i, n >>= 8) out[static_cast<size_t>(i)] = static_cast<char>(n & 0xff);
  return out;
}

// The delta's bytes after its header line: the byte patch.
class SkippedBody final : public BodyReader {
 public:
  // Keeps a reference, so the body must outlive this object.
  SkippedBody(const BodyReader& body, uint64_t skip) : body_(body), skip_(skip) {}
  bool forEachPiece(const Sink& sink, uint64_t offset = 0) const override {
    return body_.forEachPiece(sink, skip_ + offset);
  }

 private:
  const BodyReader& body_;
  uint64_t skip_;
};

// The first kMaxPixelDeltaHeader bytes of `delta` (fewer when it is shorter).
std::string headerBytes(const BodyReader& delta) {
  std::string head;
  delta.forEachPiece([&](std::string_view piece) {
    // Cuts the last piece to what still fits; returning false then ends the reading.
    head.append(piece.substr(0, formats::kMaxPixelDeltaHeader - head.size()));
    return head.size() < formats::kMaxPixelDeltaHeader;
  });
  return head;
}

// Turns the result's image view, as it arrives, into the result PNG: the head and tail as they
// are, the image deflated into IDAT chunks of the recorded sizes.
class ViewWriter {
 public:
  // Header and sink are held by reference and must outlive the writer.
  ViewWriter(const formats::PixelDeltaHeader& header, const DeltaPatcher::Sink& sink)
      : h_(header), sink_(sink), deflater_(header.zlib) {
    out_.reserve(kOutPiece);
  }

  // at_ is the position in the view and picks the treatment. With a head of 100 bytes, an image of
  // 500 and a tail of 12, bytes 0-99 and 600-611 are copied and 100-599 are filtered and deflated.
  // A piece may cross these borders, so the loop cuts it there.
  bool write(std::string_view piece) {
    while (!piece.empty()) {
      if (at_ < h_.headSize || at_ >= h_.headSize + h_.imageSize) {
        // The image's last chunk must be out before the first tail byte.
        if (at_ >= h_.headSize + h_.imageSize && !endImage()) return false;
        const uint64_t partEnd = at_ < h_.headSize ? h_.headSize : h_.viewSize();
        const size_t take = static_cast<size_t>(std::min<uint64_t>(piece.size(), partEnd - at_));
        if (take == 0) return false;  // more than the view
        // Collects the IHDR, which may come in several pieces, for startImage.
        if (at_ < h_.headSize && signatureAndHeader_.size() < kSignatureAndHeader)
          signatureAndHeader_.append(piece.substr(0, std::min(take, kSignatureAndHeader - signatureAndHeader_.size())));
        if (!emit(piece.substr(0, take))) return false;
        at_ += take;
        piece.remove_prefix(take);
        continue;
      }
      if (!filter_ && !startImage()) return false;
      const size_t take = static_cast<size_t>(std::min<uint64_t>(piece.size(), h_.headSize + h_.imageSize - at_));
      // feed also fails when writeIdat refuses the data, which has then set its own flag; with
      // neither flag set, the fault lies in the image bytes.
      if (!filter_->feed(piece.substr(0, take), [this](std::string_view filtered) {
            return deflater_.feed(filtered, idatSink());
          })) {
        // A filter type above 4 is no image of ours.
        if (!sinkStopped_ && !notReproduced_) corrupt_ = true;
        return false;
      }
      at_ += take;
      piece.remove_prefix(take);
    }
    return true;
  }

  // After the whole view: true when it was all there and its image deflated to the recorded size.
  bool finish() {
    // A view that ends early sets no flag, and rebuild reports it as Corrupt. endImage is needed
    // here for a view without a tail, and flush for what out_ still holds.
    if (at_ != h_.viewSize()) return false;
    return endImage() && flush();
  }

  bool notReproduced() const { return notReproduced_; }
  bool sinkStopped() const { return sinkStopped_; }
  bool corrupt() const { return corrupt_; }

 private:
  DeltaPatcher::Sink idatSink() {
    return [this](std::string_view data) { return writeIdat(data); };
  }

  // The rows of the result are those its IHDR names, which the head just rebuilt.
  bool startImage() {
    const auto lines = formats::pngScanlinesOf(signatureAndHeader_);
    // The rows must fill exactly the recorded image size, or head and image don't belong together.
    if (!lines || lines->size() != h_.imageSize) {
      corrupt_ = true;
      return false;
    }
    filter_.emplace(*lines);
    return true;
  }

  bool endImage() {
    // Both write and finish come here, and the deflater must be finished once.
    if (imageEnded_) return true;
    imageEnded_ = true;
    // No filter yet means that no image byte arrived.
    if (!filter_ && !startImage()) return false;
    if (!filter_->complete()) {
      corrupt_ = true;
      return false;
    }
    if (!deflater_.finish(idatSink())) return false;
    // Catches a stream that came out too short; writeIdat catches one that is too long.
    if (idatWritten_ != h_.idatSize) {
      notReproduced_ = true;
      return false;
    }
    return true;
  }

  // Cuts the deflated stream into chunks as it comes. With chunkSize 8192 and idatSize 20000 they
  // are 8192, 8192 and 3616 bytes. The length goes before the data, which works because the total
  // is recorded in the header.
  bool writeIdat(std::string_view data) {
    while (!data.empty()) {
      if (idatWritten_ == h_.idatSize) {
        notReproduced_ = true;
        return false;
      }
      if (inChunk_ == 0) {
        chunkLength_ = std::min(h_.chunkSize, h_.idatSize - idatWritten_);
        // A chunk's CRC covers its type as well as its data, but not its length.
        crc_ = crc32Of(0, "IDAT");
        if (!emit(bigEndian32(chunkLength_) + "IDAT")) return false;
      }
      const size_t take = static_cast<size_t>(std::min<uint64_t>(data.size(), chunkLength_ - inChunk_));
      crc_ = crc32Of(crc_, data.substr(0, take));
      if (!emit(data.substr(0, take))) return false;
      inChunk_ += take;
      idatWritten_ += take;
      data.remove_prefix(take);
      if (inChunk_ == chunkLength_) {
        inChunk_ = 0;
        if (!emit(bigEndian32(crc_))) return false;
      }
    }
    return true;
  }

  bool emit(std::string_view bytes) {
    // Waiting bytes leave first, which keeps the order when a large piece then bypasses the
    // buffer. With 60000 bytes waiting, 8192 more would pass 65536, so the 60000 go out.
    if (out_.size() + bytes.size() > kOutPiece && !flush()) return false;
    if (bytes.size() >= kOutPiece) return pass(bytes);
    out_.append(bytes);
    return true;
  }

  bool flush() {
    if (out_.empty()) return true;
    const bool ok = pass(out_);
    out_.clear();
    return ok;
  }

  bool pass(std::string_view bytes) {
    // Remembered so that rebuild can tell a refusing sink from bad data.
    if (!sink_(bytes)) sinkStopped_ = true;
    return !sinkStopped_;
  }

  const formats::PixelDeltaHeader& h_;
  const DeltaPatcher::Sink& sink_;
  std::string signatureAndHeader_;
  std::optional<formats::ScanlineFilter> filter_;
  StreamDeflater deflater_;
  std::string out_;
  uint64_t at_ = 0;
  uint64_t idatWritten_ = 0;
  uint64_t inChunk_ = 0;
  uint64_t chunkLength_ = 0;
  uint32_t crc_ = 0;
  bool imageEnded_ = false;
  bool notReproduced_ = false;
  bool sinkStopped_ = false;
  bool corrupt_ = false;
};

}  // namespace

std::optional<PngImageView> pngImageView(std::string_view png, uint64_t maxView) {
  auto layout = formats::parsePngLayout(png);
  if (!layout) return std::nullopt;
  PngImageView v;
  v.headSize = layout->headEnd;
  v.tailSize = png.size() - layout->tailStart;
  if (v.headSize + v.tailSize > maxView) return std::nullopt;
  v.view.assign(png.substr(0, layout->headEnd));
  // The inflater gets what the limit leaves: with maxView 1000, a head of 100 and a tail of 12,
  // that is 888 bytes. The check above keeps this from going below zero.
  StreamInflater inflater(maxView - v.headSize - v.tailSize);
  for (const auto data : layout->idat) {
    inflater.feed(data, [&v](std::string_view piece) {
      v.view.append(piece);
      return true;
    });
  }
  // A stream that is cut short gives no view.
  if (inflater.status() != StreamInflater::Status::Done) return std::nullopt;
  // Taken before the tail is appended, while the view holds just head and image.
  v.imageSize = v.view.size() - v.headSize;
  const auto lines = formats::pngScanlinesOf(png);
  // Undoes the row filters in place, so the patch works on plain pixel bytes.
  if (!lines || !formats::unfilterScanlines(v.view.data() + v.headSize, v.imageSize, *lines)) return std::nullopt;
  v.view.append(png.substr(layout->tailStart));
  v.layout = std::move(*layout);
  return v;
}

DeltaPatcher::Outcome PixelPatcher::rebuild(std::string_view base, const BodyReader& delta, uint64_t maxOut,
                                            const Sink& sink) {
  const auto parsed = formats::parsePixelDeltaHeader(headerBytes(delta));
  if (!parsed) return Outcome::Corrupt;
  const formats::PixelDeltaHeader& header = parsed->first;
  // Both sizes are known before any memory is taken for the picture.
  if (header.viewSize() > kMaxView || header.resultSize() > maxOut) return Outcome::TooLarge;
  const auto baseView = pngImageView(base, kMaxView);
  if (!baseView) return Outcome::Corrupt;
  // parsed->second is where the header line ends and the byte patch begins.
  const SkippedBody patch(delta, parsed->second);
  ViewWriter writer(header, sink);
  const Outcome outcome = bytes_.rebuild(baseView->view, patch, header.viewSize(),
                                         [&writer](std::string_view piece) { return writer.write(piece); });
  // The byte patcher sees just a false from its sink, so the writer's own reasons are asked for
  // before its outcome.
  if (writer.notReproduced()) return Outcome::NotReproduced;
  if (writer.corrupt()) return Outcome::Corrupt;
  if (outcome != Outcome::Rebuilt) return outcome;
  if (!writer.finish()) {
    if (writer.notReproduced()) return Outcome::NotReproduced;
    return writer.sinkStopped() ? Outcome::SinkStopped : Outcome::Corrupt;
  }
  return Outcome::Rebuilt;
}

}  // namespace launcher::platform
