#pragma once
// Partial downloads kept beside their targets in the download folder, so a cut transfer of a file
// stored as served goes on where it stopped, in the same run or after the next launch. The bytes
// live in ".NAME.resume" beside the target; ".NAME.resume.tag" says what they belong to: the
// manifest value, the server's validator (sent back as If-Range) and the byte count known good.
// A transfer may append to the partial as it receives (so a kill loses nothing); its tag is
// written before the first appended byte and the partial's length then counts. A partial shorter
// than its tag's count, or whose tag names another value, is never used. Main thread only.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "launcher/platform/files.h"

namespace launch {

class PartialDownloads {
 public:
  explicit PartialDownloads(platform::Files& files) : files_(files) {}

  struct Held {
    uint64_t bytes = 0;
    std::string validator;
  };
  // The partial kept for `target` (a full path) whose bytes belong to the manifest `value`;
  // its length in bytes is what is held. nullopt when none is kept, when it is empty, or when its
  // tag names another value or more bytes than the file holds.
  std::optional<Held> find(const std::string& target, std::string_view value) const;

  // Replaces the partial of `target` with its first `keptBytes` bytes (0: none) followed by
  // `arrived`, as bytes of `value` under `validator`; a partial that holds exactly that already
  // (appended as it arrived) is left as it is. More than `limit` bytes in all, or a failed write,
  // keeps nothing. False when nothing is kept.
  bool keep(const std::string& target, std::string_view value, const std::string& validator, uint64_t keptBytes,
            const platform::BodyReader& arrived, uint64_t limit);

  // Stores the partial's first `keptBytes` bytes followed by `rest` as the whole file at `target`,
  // through Files::storeVerified (so the MD5 check covers all of it); the partial is left to the
  // caller.
  platform::Files::StoreResult complete(const std::string& target, uint64_t keptBytes,
                                        const platform::BodyReader& rest, std::string_view expectedMd5Hex);

  // Removes the partial of `target` and its tag, if any.
  void discard(const std::string& target);

 private:
  platform::Files& files_;
};

}  // namespace launch
