#pragma once
// The MD5 helpers of the shared format library under the platform layer's names.

#include "launcher/formats/md5.h"

namespace launcher::platform {
using formats::isMd5Hex;
using formats::Md5;
using formats::md5Hex;
using formats::sameMd5Hex;
}  // namespace launcher::platform
