/*
 * Plays a video file's pictures on the event loop, one timer at a time. play() opens a Decoder,
 * shows its first picture and starts a chain in showNextFrame: decode one picture ahead, wait
 * until it is due, show it, repeat. The chain ends through finish(), which a file that will not
 * open also takes, or is cut by close(). State changes go out through notifyLater. Its callbacks
 * and the frame timers hold a weak copy of alive_, so they do nothing once the player is destroyed
 * or cleaned up.
 */
#include "launcher/platform/media/ffmpeg_video.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <optional>

#include "launcher/engine/director.h"

namespace launcher::media {

namespace {

std::string avError(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

const char* stateName(int state) {
  switch (state) {
    case platform::kVideoPlaying: return "playing";
    case platform::kVideoStopped: return "stopped";
    case platform::kVideoCompleted: return "completed";
    default: return "other";
  }
}

}  // namespace

// One open file: the picture stream's decoder and the conversion to RGBA.
class Decoder {
 public:
  // These frees accept a null pointer, so open() can drop a half-built Decoder at any return.
  ~Decoder() {
    if (sws_) sws_freeContext(sws_);
    av_frame_free(&frame_);
    av_packet_free(&packet_);
    avcodec_free_context(&codec_);
    avformat_close_input(&format_);
  }

  // nullptr with *why set when the file cannot be played.
  static std::unique_ptr<Decoder> open(const std::string& path, std::string* why) {
    auto d = std::unique_ptr<Decoder>(new Decoder);
    int rc = avformat_open_input(&d->format_, path.c_str(), nullptr, nullptr);
    if (rc < 0) {
      *why = avError(rc);
      return nullptr;
    }
    if ((rc = avformat_find_stream_info(d->format_, nullptr)) < 0) {
      *why = avError(rc);
      return nullptr;
    }
    const AVCodec* codec = nullptr;
    // Also negative when there is a picture stream but no decoder for it, so both cases give the
    // same message.
    d->stream_ = av_find_best_stream(d->format_, AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
    if (d->stream_ < 0 || !codec) {
      *why = "no picture stream";
      return nullptr;
    }
    d->codec_ = avcodec_alloc_context3(codec);
    if (!d->codec_ || avcodec_parameters_to_context(d->codec_, d->format_->streams[d->stream_]->codecpar) < 0 ||
        (rc = avcodec_open2(d->codec_, codec, nullptr)) < 0) {
      *why = "cannot open the decoder";
      return nullptr;
    }
    d->frame_ = av_frame_alloc();
    d->packet_ = av_packet_alloc();
    if (!d->frame_ || !d->packet_) {
      *why = "out of memory";
      return nullptr;
    }
    return d;
  }

  struct Frame {
    Picture picture;
    double seconds = 0;  // when it is due, from the start of the file
  };
  // The next picture; nullopt at the end of the file or on an error that ends decoding.
  std::optional<Frame> next() {
    for (;;) {
      const int rc = avcodec_receive_frame(codec_, frame_);
      if (rc == 0) return convert();
      if (rc == AVERROR_EOF) return std::nullopt;
      if (rc != AVERROR(EAGAIN)) return std::nullopt;
      if (flushed_) return std::nullopt;
      const int read = av_read_frame(format_, packet_);
      if (read < 0) {
        // The end of the file and a read error are treated alike. The null packet makes the
        // decoder hand out the pictures it still holds, and flushed_ keeps the loop from reading
        // again.
        flushed_ = true;
        avcodec_send_packet(codec_, nullptr);
        continue;
      }
      if (packet_->stream_index == stream_) avcodec_send_packet(codec_, packet_);  // a bad packet is skipped
      av_packet_unref(packet_);
    }
  }

 private:
  Decoder() = default;

  std::optional<Frame> convert() {
    const int w = frame_->width, h = frame_->height;
    // Reuses the scaler while size and pixel format stay the same and replaces it when they
    // change. The size is kept; only the pixel format is converted.
    sws_ = sws_getCachedContext(sws_, w, h, static_cast<AVPixelFormat>(frame_->format), w, h, AV_PIX_FMT_RGBA,
                                SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (!sws_ || w <= 0 || h <= 0) return std::nullopt;
    // The scaler's vector code stores whole aligned blocks (NEON faults on an address the
    // allocator of std::vector gives on 32-bit ARM), so it writes rows of a 64-byte aligned
    // start and stride, copied into the picture's tight rows after.
    const size_t row = static_cast<size_t>(w) * 4;
    // Rounds up to a multiple of 64: a picture 854 wide has rows of 3416 bytes and a stride of
    // 3456.
    const size_t stride = (row + kScaleAlign - 1) / kScaleAlign * kScaleAlign;
    if (stride > static_cast<size_t>(std::numeric_limits<int>::max())) return std::nullopt;
    if (!scaled_ || scaledBytes_ < stride * static_cast<size_t>(h)) {
      scaled_.reset(static_cast<uint8_t*>(
          ::operator new(stride * static_cast<size_t>(h), std::align_val_t{kScaleAlign}, std::nothrow)));
      scaledBytes_ = scaled_ ? stride * static_cast<size_t>(h) : 0;
      if (!scaled_) return std::nullopt;
    }
    uint8_t* planes[4] = {scaled_.get(), nullptr, nullptr, nullptr};
    int strides[4] = {static_cast<int>(stride), 0, 0, 0};
    sws_scale(sws_, frame_->data, frame_->linesize, 0, h, planes, strides);
    Frame out;
    out.picture.width = w;
    out.picture.height = h;
    out.picture.rgba.resize(row * static_cast<size_t>(h));
    for (size_t y = 0; y < static_cast<size_t>(h); ++y)
      std::memcpy(out.picture.rgba.data() + y * row, scaled_.get() + y * stride, row);
    const AVRational base = format_->streams[stream_]->time_base;
    const int64_t pts = frame_->best_effort_timestamp;
    if (pts != AV_NOPTS_VALUE) {
      out.seconds = static_cast<double>(pts) * av_q2d(base);
      if (firstPts_ < 0) firstPts_ = out.seconds;
      // Times count from the first timestamp: if the file starts at 1.40 s, a picture stamped 1.44
      // is due at 0.04.
      out.seconds -= firstPts_;
    } else {
      // Without a timestamp, the picture is placed a thirtieth of a second after the last one.
      out.seconds = lastSeconds_ + 1.0 / 30;
    }
    lastSeconds_ = out.seconds;
    av_frame_unref(frame_);
    return out;
  }

  AVFormatContext* format_ = nullptr;
  AVCodecContext* codec_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* packet_ = nullptr;
  SwsContext* sws_ = nullptr;
  static constexpr size_t kScaleAlign = 64;  // the widest vector store of any scaler build
  struct AlignedFree {
    void operator()(uint8_t* p) const { ::operator delete(p, std::align_val_t{kScaleAlign}); }
  };
  std::unique_ptr<uint8_t, AlignedFree> scaled_;
  size_t scaledBytes_ = 0;
  int stream_ = -1;
  bool flushed_ = false;
  double firstPts_ = -1, lastSeconds_ = 0;
};

FfmpegVideoPlayer::FfmpegVideoPlayer(engine::Director& director, platform::Files& files, platform::Trace& trace,
                                     LogLine log)
    : platform::VideoPlayer(director), files_(files), trace_(trace), log_(std::move(log)) {}

// Defined here, where Decoder is a complete type, as unique_ptr needs it to delete one.
FfmpegVideoPlayer::~FfmpegVideoPlayer() { close(); }

// The picture stays after the end or stop(), since close() leaves shown_ alone. The pointer is
// good until the next picture replaces it.
const Picture* FfmpegVideoPlayer::currentPicture() const { return shown_.get(); }

void FfmpegVideoPlayer::close() {
  if (frameTimer_) director().loop().cancel(frameTimer_);
  frameTimer_ = 0;
  decoder_.reset();
}

void FfmpegVideoPlayer::play() {
  close();
  const std::string path = files_.fullPathForFilename(file_);
  if (path.empty()) {
    finish(platform::kVideoCompleted, "not found");
    return;
  }
  std::string why;
  decoder_ = Decoder::open(path, &why);
  if (!decoder_) {
    finish(platform::kVideoCompleted, why);
    return;
  }
  auto first = decoder_->next();
  if (!first) {
    finish(platform::kVideoCompleted, "no picture could be decoded");
    return;
  }
  // Taken after opening and decoding the first picture, so that work does not make the next ones
  // late.
  startedAt_ = director().loop().now();
  shown_ = std::make_unique<Picture>(std::move(first->picture));
  ++serial_;
  notifyLater(platform::kVideoPlaying);
  showNextFrame();
}

// Decodes the frame after the one on screen and shows it at its time.
void FfmpegVideoPlayer::showNextFrame() {
  auto next = decoder_ ? decoder_->next() : std::nullopt;
  engine::EventLoop& loop = director().loop();
  std::weak_ptr<bool> alive = alive_;
  if (!next) {
    // The last picture stays for one frame's time, then the video is over.
    frameTimer_ = loop.scheduleAfter(1.0 / 30, [this, alive] {
      if (alive.expired()) return;
      frameTimer_ = 0;
      finish(platform::kVideoCompleted, "");
    });
    return;
  }
  auto frame = std::make_shared<Decoder::Frame>(std::move(*next));
  // Due times are measured from startedAt_, not from the last picture, so small delays do not add
  // up. A late picture is still shown, not skipped.
  frameTimer_ = loop.scheduleAt(startedAt_ + frame->seconds, [this, alive, frame] {
    if (alive.expired()) return;
    frameTimer_ = 0;
    shown_ = std::make_unique<Picture>(std::move(frame->picture));
    ++serial_;
    showNextFrame();
  });
}

void FfmpegVideoPlayer::finish(int state, const std::string& why) {
  close();
  if (!why.empty() && log_) log_("intro video " + file_ + ": " + why + "; it counts as played to the end");
  notifyLater(state);
}

void FfmpegVideoPlayer::notifyLater(int state) {
  std::weak_ptr<bool> alive = alive_;
  director().loop().scheduleAfter(0, [this, alive, state] {
    if (alive.expired()) return;
    // File name and listener are read when the callback runs, so a listener set after play()
    // returns but before the loop gets here still hears of it.
    trace_.record("video", {{"state", stateName(state)}, {"file", file_}});
    if (listener_) {
      auto listener = listener_;  // it may replace itself
      listener(*this, state);
    }
  });
}

void FfmpegVideoPlayer::stop() {
  // Checked before close() drops the decoder. An idle or finished player stops without a
  // notification.
  const bool wasPlaying = decoder_ != nullptr;
  close();
  if (wasPlaying) notifyLater(platform::kVideoStopped);
}

void FfmpegVideoPlayer::cleanup() {
  // close() cancels the frame timer but not a queued notification, whose id is not kept; the new
  // token silences that.
  close();
  alive_ = std::make_shared<bool>(true);  // what was scheduled for the old run finds its token gone
  platform::VideoPlayer::cleanup();
}

FfmpegVideoService::FfmpegVideoService(platform::Files& files, platform::Trace& trace, FfmpegVideoPlayer::LogLine log)
    : files_(files), trace_(trace), log_(std::move(log)) {
  // This level holds for the whole process, not just for this service.
  av_log_set_level(AV_LOG_QUIET);
}

// Players keep references to files_ and trace_, which must outlive them; the service itself need
// not.
std::shared_ptr<platform::VideoPlayer> FfmpegVideoService::create(engine::Director& director) {
  return std::make_shared<FfmpegVideoPlayer>(director, files_, trace_, log_);
}

}  // namespace launcher::media
