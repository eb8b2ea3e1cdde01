#include "launcher/launch/partial_download.h"

#include "launcher/formats/temp_name.h"
#include "launcher/platform/temp_name.h"

namespace launch {

namespace {

// Reads nothing: what a partial without kept bytes starts from.
class EmptyBody final : public platform::BodyReader {
 public:
  bool forEachPiece(const Sink&, uint64_t offset) const override { return offset == 0; }
};

}  // namespace

std::optional<PartialDownloads::Held> PartialDownloads::find(const std::string& target, std::string_view value) const {
  const auto text = files_.readFile(platform::resumeTagPathBeside(target));
  if (!text) return std::nullopt;
  const auto tag = formats::parseResumeTag(*text);
  if (!tag || tag->value != value || tag->validator.empty()) return std::nullopt;
  // Bytes past the tag's count were appended under it by a transfer that was cut or killed; fewer
  // mean the file is not the one the tag was written for.
  const auto bytes = files_.fileSize(platform::resumePathBeside(target));
  if (!bytes || *bytes == 0 || *bytes < tag->bytes) return std::nullopt;
  return Held{*bytes, tag->validator};
}

bool PartialDownloads::keep(const std::string& target, std::string_view value, const std::string& validator,
                            uint64_t keptBytes, const platform::BodyReader& arrived, uint64_t limit) {
  const std::string partial = platform::resumePathBeside(target);
  const std::string tagPath = platform::resumeTagPathBeside(target);
  // A client that appended as the bytes came has kept them already; rewriting would only open a
  // window in which a kill loses them.
  if (const auto held = find(target, value); held && held->validator == validator) {
    uint64_t arrivedBytes = 0;
    if (arrived.forEachPiece([&](std::string_view piece) {
          arrivedBytes += piece.size();
          return true;
        }) &&
        held->bytes == keptBytes + arrivedBytes && held->bytes <= limit)
      return true;
  }
  // The old tag goes first: until the new one is written the partial matches no tag.
  files_.removeFile(tagPath);
  std::unique_ptr<platform::BodyReader> kept;
  EmptyBody none;
  if (keptBytes > 0) kept = files_.openReader(partial);
  if (keptBytes > 0 && !kept) {
    discard(target);
    return false;
  }
  const platform::ChainedBody whole(kept ? *kept : static_cast<const platform::BodyReader&>(none), keptBytes, arrived);
  uint64_t bytes = 0;
  const auto stored = files_.storeVerified(whole, partial, platform::Files::Decode::AsIs, {},
                                           static_cast<int64_t>(limit), &bytes);
  if (stored != platform::Files::StoreResult::Stored || bytes == 0 ||
      !files_.replaceFileAtomically(tagPath, formats::resumeTagText({std::string(value), validator, bytes}))) {
    discard(target);
    return false;
  }
  return true;
}

platform::Files::StoreResult PartialDownloads::complete(const std::string& target, uint64_t keptBytes,
                                                        const platform::BodyReader& rest,
                                                        std::string_view expectedMd5Hex) {
  const auto kept = files_.openReader(platform::resumePathBeside(target));
  if (!kept) return platform::Files::StoreResult::NotStored;
  const platform::ChainedBody whole(*kept, keptBytes, rest);
  return files_.storeVerified(whole, target, platform::Files::Decode::AsIs, expectedMd5Hex);
}

void PartialDownloads::discard(const std::string& target) {
  for (const std::string& path : {platform::resumeTagPathBeside(target), platform::resumePathBeside(target)}) {
    if (files_.isFileExist(path)) files_.removeFile(path);
  }
}

}  // namespace launch
