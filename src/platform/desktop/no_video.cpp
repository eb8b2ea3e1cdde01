/*
 * Hands out no video player, so callers must handle null.
 */
#include "launcher/platform/desktop/no_video.h"

namespace launcher::platform {

std::shared_ptr<VideoPlayer> NoVideo::create(engine::Director&) { return nullptr; }

}  // namespace launcher::platform
