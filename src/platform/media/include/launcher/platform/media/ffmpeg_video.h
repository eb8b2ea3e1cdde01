#pragma once
// The intro video player of the desktop host: FFmpeg's libraries decode the file's picture (no
// sound) on the main thread, one frame at its time, and the scene renderer shows it full screen
// over the scene, stretched or, with keep-aspect on, letterboxed. States: PLAYING once the first picture is decoded,
// COMPLETED at the end of the file, STOPPED after stop(). A file that is missing or cannot be
// decoded ends as COMPLETED with a log line, so the launch goes on. Main thread only; every
// notification comes later from the loop, never inside the call that caused it.

#include <functional>
#include <memory>
#include <string>

#include "launcher/engine/event_loop.h"
#include "launcher/platform/files.h"
#include "launcher/platform/media/scene_renderer.h"
#include "launcher/platform/trace.h"
#include "launcher/platform/video.h"

namespace launcher::media {

class Decoder;

class FfmpegVideoPlayer final : public platform::VideoPlayer, public PictureSource {
 public:
  using LogLine = std::function<void(const std::string&)>;
  FfmpegVideoPlayer(engine::Director& director, platform::Files& files, platform::Trace& trace, LogLine log);
  ~FfmpegVideoPlayer() override;

  void setFileName(const std::string& file) override { file_ = file; }
  const std::string& fileName() const override { return file_; }
  void play() override;
  void stop() override;
  void setKeepAspectRatioEnabled(bool on) override { keepAspect_ = on; }
  void setFullScreenEnabled(bool on) override { fullScreen_ = on; }
  void setStateListener(StateListener listener) override { listener_ = std::move(listener); }

  const Picture* currentPicture() const override;
  uint64_t pictureSerial() const override { return serial_; }
  bool fullScreen() const override { return fullScreen_; }
  bool keepsAspect() const override { return keepAspect_; }

  // Leaving the scene ends playback without a notification.
  void cleanup() override;

 private:
  void showNextFrame();
  void finish(int state, const std::string& why);
  void notifyLater(int state);
  void close();

  platform::Files& files_;
  platform::Trace& trace_;
  LogLine log_;
  std::string file_;
  bool keepAspect_ = true, fullScreen_ = false;
  StateListener listener_;
  std::unique_ptr<Decoder> decoder_;
  std::unique_ptr<Picture> shown_;
  uint64_t serial_ = 0;
  double startedAt_ = 0;
  engine::TimerId frameTimer_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

class FfmpegVideoService final : public platform::VideoService {
 public:
  // Quiets FFmpeg's own logging: a file it cannot play is reported once, by the player.
  FfmpegVideoService(platform::Files& files, platform::Trace& trace, FfmpegVideoPlayer::LogLine log);
  bool available() const override { return true; }
  std::shared_ptr<platform::VideoPlayer> create(engine::Director& director) override;

 private:
  platform::Files& files_;
  platform::Trace& trace_;
  FfmpegVideoPlayer::LogLine log_;
};

}  // namespace launcher::media
