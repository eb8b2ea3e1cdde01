#pragma once
// The temp-file naming rule of the shared format library under the platform layer's names.

#include "launcher/formats/temp_name.h"

namespace launcher::platform {
using formats::isResumeFileName;
using formats::isTempFileName;
using formats::resumePathBeside;
using formats::resumeTagPathBeside;
using formats::kTempNameExtraBytes;
using formats::tempPathBeside;
}  // namespace launcher::platform
