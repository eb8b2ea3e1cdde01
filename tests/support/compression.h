#pragma once
#include <string>
#include <string_view>

namespace launcher::testing_support {

// `data` as one deflate stream: windowBits 15 gives a zlib header, 31 a gzip one (as a mirror
// serves text files and manifests).
std::string compressedStream(std::string_view data, int windowBits = 15);

}  // namespace launcher::testing_support
