#pragma once
#include "launcher/platform/video.h"

namespace launcher::platform {

// Desktop hosts play no video: the intro video is skipped and the hand-over never waits for it.
class NoVideo final : public VideoService {
 public:
  bool available() const override { return false; }
  std::shared_ptr<VideoPlayer> create(engine::Director& director) override;
};

}  // namespace launcher::platform
