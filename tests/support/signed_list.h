#pragma once
// The SHA-256 list of a signed manifest as the publisher writes it, for tests that serve signed
// mirrors without the publishing tool.

#include <map>
#include <string>
#include <vector>

#include "launcher/formats/sha_list.h"
#include "launcher/formats/signed_envelope.h"

namespace launcher::testing_support {

// The list of path -> stored content (what the device keeps: inflated for the text kinds).
inline std::string shaListOf(const std::map<std::string, std::string>& contents) {
  std::vector<formats::ShaListEntry> entries;
  for (const auto& [path, content] : contents)
    entries.push_back({path, content.size(), *formats::sha256FromHex(formats::sha256Hex(content))});
  return formats::shaListText(entries);
}

}  // namespace launcher::testing_support
