#include "launcher/launch/run/content_check.h"

namespace launcher::launch {

bool ContentCheck::update(std::string_view bytes) {
  bytes_ += bytes.size();
  if (!listed_ || bytes_ > listed_->size) over_ = true;
  if (over_) return false;
  sha_.update(bytes);
  return true;
}

const char* ContentCheck::verdict() {
  if (!listed_) return "unlisted";
  if (over_ || bytes_ != listed_->size) return "size";
  if (sha_.hexDigest() != formats::sha256HexOf(listed_->sha256)) return "digest";
  return nullptr;
}

}  // namespace launcher::launch
