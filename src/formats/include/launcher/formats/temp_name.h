#pragma once
// The one naming scheme of the temp files that atomic writes create beside their destination:
// "." + the destination's name + ".part" + a random decimal number, in the destination's folder.
// A process killed between creating and renaming such a file leaves it behind; the name lets a
// later run recognise and remove exactly these files and nothing else. Any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace launcher::formats {

// A fresh temp path beside `path` (same folder). The caller creates it exclusively and retries
// with a new name when it exists.
std::string tempPathBeside(const std::string& path);

// True when the file name (no folder part) is one tempPathBeside makes: ".", a non-empty name,
// ".part", then 1 to 20 decimal digits and nothing else.
bool isTempFileName(std::string_view name);

// The partial download of `path` kept for a later resume, and its companion that records what the
// bytes belong to: "." + the destination's name + ".resume" (+ ".tag"), in the destination's
// folder. Fixed names, so the next attempt and the next launch find them.
std::string resumePathBeside(const std::string& path);
std::string resumeTagPathBeside(const std::string& path);
// True when the file name (no folder part) is one of the two above.
bool isResumeFileName(std::string_view name);

// What a partial's tag says, one a line: the manifest value its bytes belong to, the server's
// validator, and how many bytes of the partial were known good when the tag was written (a
// transfer that appends as it receives writes its starting length; the file may be longer).
struct ResumeTag {
  std::string value;
  std::string validator;
  uint64_t bytes = 0;
};
std::string resumeTagText(const ResumeTag& tag);
// nullopt for any text resumeTagText does not make.
std::optional<ResumeTag> parseResumeTag(const std::string& text);
// Where a "bytes FIRST-LAST/SIZE" Content-Range starts; nullopt for any other form.
std::optional<uint64_t> contentRangeStart(std::string_view contentRange);
// Whether `validator` can travel as an If-Range value: not empty, no control byte (CR, LF, ...)
// that would end the header line or start another.
inline bool isSendableValidator(std::string_view validator) {
  if (validator.empty()) return false;
  for (char c : validator)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  return true;
}
// The validator a later If-Range sends back: a strong ETag, else Last-Modified; "" for none (a
// weak tag never matches an If-Range) and for one that isSendableValidator refuses.
inline std::string resumeValidator(const std::string& etag, const std::string& lastModified) {
  const std::string& chosen = !etag.empty() && !etag.starts_with("W/") ? etag : lastModified;
  return isSendableValidator(chosen) ? chosen : "";
}
// Whether an answer with these headers continues the bytes kept under `sent` (the If-Range
// value): an entity tag must come back as the ETag, a date as the Last-Modified. A 206 for
// another validator is another file's rest.
inline bool answersValidator(const std::string& sent, const std::string& etag, const std::string& lastModified) {
  if (!isSendableValidator(sent)) return false;
  return sent.front() == '"' ? etag == sent : lastModified == sent;
}

// Bytes a temp name adds to its destination's name at most: ".", ".part" and 20 digits. A name
// longer than the file system's limit minus these can be stored by no atomic write.
inline constexpr size_t kTempNameExtraBytes = 1 + 5 + 20;

}  // namespace launcher::formats
