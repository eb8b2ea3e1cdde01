#pragma once
// The SHA-256 list from its body as served: the plain list text, or the list as one zlib stream
// (formats/sha_list.h). Outside input even once signed: bounded and refused whole when it is not
// exactly one list. Any thread; no state.

#include <optional>
#include <string_view>

#include "launcher/formats/sha_list.h"

namespace launcher::launch {

// The list, or nullopt when `body` is not one: for `compressed`, a stream that is invalid, cut
// short or inflates past formats::kMaxShaListBytes, or whose text is no list.
std::optional<formats::ShaList> readShaListBody(std::string_view body, bool compressed);

}  // namespace launcher::launch
