/*
 * Supplies the parts of the file and HTTP interfaces that need no platform calls of their own. The
 * default Files methods, except linkFile, are built on readFile and the existence checks, so an
 * implementation overrides them only where it can do better; beside them stand the redirect rule
 * and the mapping of error codes.
 */
#include "launcher/platform/files.h"

#include <cctype>

#include "launcher/platform/http.h"

namespace launcher::platform {

Files::ReadResult Files::readFileResult(const std::string& path) const {
  if (auto content = readFile(path)) return {ReadStatus::Read, std::move(*content)};
  // The cause is looked up only after the read failed; a folder counts as there, so it gives
  // Unreadable.
  const bool there = isFileExist(path) || isDirectoryExist(path);
  return {there ? ReadStatus::Unreadable : ReadStatus::NotFound, {}};
}

namespace {
// `scheme` must be given in lower case, as only the URL's letters are folded.
bool hasScheme(std::string_view url, std::string_view scheme) {
  if (url.size() < scheme.size()) return false;
  for (size_t i = 0; i < scheme.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) return false;
  return true;
}
}  // namespace

// A redirect may go from http to https but not back, and a target with another scheme, or none, is
// refused.
bool isAllowedRedirect(std::string_view from, std::string_view to) {
  if (hasScheme(to, "https://")) return true;
  return hasScheme(to, "http://") && !hasScheme(from, "https://");
}

HttpError HttpRequest::error() const {
  const int code = errorCode();
  if (code == 0) return HttpError::None;
  // Codes from 1 through Sink map directly; negative or larger ones become Transport.
  if (code > 0 && code <= static_cast<int>(HttpError::Sink)) return static_cast<HttpError>(code);
  return HttpError::Transport;
}

std::unique_ptr<BodyReader> Files::openReader(const std::string& path) const {
  auto content = readFile(path);
  if (!content) return nullptr;
  return std::make_unique<OwnedTextBody>(std::move(*content));
}

namespace {

class HeldFile final : public MappedFile {
 public:
  explicit HeldFile(std::string content) : content_(std::move(content)) {}
  std::string_view bytes() const override { return content_; }

 private:
  std::string content_;
};

}  // namespace

std::unique_ptr<MappedFile> Files::mapFile(const std::string& path) const {
  auto content = readFile(path);
  if (!content) return nullptr;
  return std::make_unique<HeldFile>(std::move(*content));
}

Files::LinkResult Files::linkFile(const std::string&, const std::string&) { return LinkResult::Unsupported; }

std::optional<uint64_t> Files::fileSize(const std::string& path) const {
  if (!isFileExist(path)) return std::nullopt;
  auto content = readFile(path);
  if (!content) return std::nullopt;
  return content->size();
}

}  // namespace launcher::platform
