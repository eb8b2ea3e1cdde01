#pragma once
// The temp-file naming rule of the shared format library under the platform layer's names.

#include "formats/temp_name.h"

namespace platform {
using formats::isTempFileName;
using formats::kTempNameExtraBytes;
using formats::tempPathBeside;
}  // namespace platform
