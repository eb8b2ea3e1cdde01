#pragma once
// A stored file's content against its entry in the signed SHA-256 list (formats/sha_list.h),
// judged as the bytes are stored, so no file is read again to check it. Any one thread at a time.

#include <cstdint>
#include <optional>
#include <string_view>

#include "launcher/formats/sha_list.h"
#include "launcher/formats/signed_envelope.h"

namespace launcher::launch {

// The check of one file's stored content against its list entry, fed as the bytes are stored.
class ContentCheck {
 public:
  // `listed` (copied) is the list's entry for the file; nullopt when the list does not name it,
  // which no content passes.
  explicit ContentCheck(std::optional<formats::ShaListEntry> listed) : listed_(std::move(listed)) {}
  // False once the bytes fed go past the listed size (or the file is unlisted): no use storing on.
  bool update(std::string_view bytes);
  // nullptr when what was fed is the listed content; otherwise why not: "unlisted", "size",
  // "digest". Ends the digest.
  const char* verdict();

 private:
  std::optional<formats::ShaListEntry> listed_;
  formats::Sha256 sha_;
  uint64_t bytes_ = 0;
  bool over_ = false;
};

}  // namespace launcher::launch
