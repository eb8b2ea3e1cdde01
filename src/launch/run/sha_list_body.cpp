#include "launcher/launch/run/sha_list_body.h"

#include "launcher/platform/inflate.h"

namespace launcher::launch {

std::optional<formats::ShaList> readShaListBody(std::string_view body, bool compressed) {
  if (!compressed) return formats::parseShaList(body);
  // The cap of the plain list: a small body that inflates without end stops there.
  const auto text = platform::inflateWhole(body, formats::kMaxShaListBytes);
  if (!text) return std::nullopt;
  return formats::parseShaList(*text);
}

}  // namespace launcher::launch
