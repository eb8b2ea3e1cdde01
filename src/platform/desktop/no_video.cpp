/*
 * Provides no video: the director is ignored and null returned.
 */
#include "launcher/platform/desktop/no_video.h"

namespace platform {

std::shared_ptr<VideoPlayer> NoVideo::create(engine::Director&) { return nullptr; }

}  // namespace platform
