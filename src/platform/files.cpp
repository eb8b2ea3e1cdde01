#include "launcher/platform/files.h"

#include "launcher/platform/http.h"

#include <algorithm>
#include <cctype>

#include "launcher/platform/digest.h"
#include "launcher/platform/inflate.h"

namespace launcher::platform {

Files::ReadResult Files::readFileResult(const std::string& path) const {
  if (auto content = readFile(path)) return {ReadStatus::Read, std::move(*content)};
  const bool there = isFileExist(path) || isDirectoryExist(path);
  return {there ? ReadStatus::Unreadable : ReadStatus::NotFound, {}};
}

Files::StoreResult Files::storeVerified(const BodyReader& body, const std::string& path, Decode decode,
                                        std::string_view expectedMd5Hex, int64_t maxBytes, uint64_t* storedBytes) {
  if (maxBytes < 0) return StoreResult::NotStored;
  std::unique_ptr<PendingFile> out = beginReplace(path);
  if (!out) return StoreResult::NotStored;
  const bool check = !expectedMd5Hex.empty();
  Md5 md5;
  const auto store = [&](std::string_view piece) {
    if (check) md5.update(piece);
    return out->write(piece);
  };
  if (decode == Decode::AsIs) {
    if (!body.forEachPiece([&](std::string_view piece) {
          return static_cast<int64_t>(out->size() + piece.size()) <= maxBytes && store(piece);
        }))
      return out->outOfSpace() ? StoreResult::NoSpace : StoreResult::NotStored;
  } else {
    StreamInflater inflater(static_cast<uint64_t>(maxBytes));
    // A read error leaves the inflater short of its end, which fails below.
    body.forEachPiece(
        [&](std::string_view piece) { return inflater.feed(piece, store) == StreamInflater::Status::NeedMore; });
    if (inflater.status() != StreamInflater::Status::Done)
      return out->outOfSpace() ? StoreResult::NoSpace : StoreResult::NotStored;
  }
  // Checked on the temp file's content before the rename; the pending file removes the temp.
  if (check && !sameMd5Hex(md5.hexDigest(), expectedMd5Hex)) return StoreResult::ContentMismatch;
  if (!out->commit()) return out->outOfSpace() ? StoreResult::NoSpace : StoreResult::NotStored;
  if (storedBytes) *storedBytes = out->size();
  return StoreResult::Stored;
}

namespace {
bool hasScheme(std::string_view url, std::string_view scheme) {
  if (url.size() < scheme.size()) return false;
  for (size_t i = 0; i < scheme.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) return false;
  return true;
}
}  // namespace

bool isAllowedRedirect(std::string_view from, std::string_view to) {
  if (hasScheme(to, "https://")) return true;
  return hasScheme(to, "http://") && !hasScheme(from, "https://");
}

HttpError HttpRequest::error() const {
  const int code = errorCode();
  if (code == 0) return HttpError::None;
  if (code > 0 && code <= static_cast<int>(HttpError::Sink)) return static_cast<HttpError>(code);
  return HttpError::Transport;
}

std::unique_ptr<BodyReader> Files::openReader(const std::string& path) const {
  auto content = readFile(path);
  if (!content) return nullptr;
  return std::make_unique<OwnedTextBody>(std::move(*content));
}

Files::LinkResult Files::linkFile(const std::string&, const std::string&) { return LinkResult::Unsupported; }

std::optional<uint64_t> Files::fileSize(const std::string& path) const {
  if (!isFileExist(path)) return std::nullopt;
  auto content = readFile(path);
  if (!content) return std::nullopt;
  return content->size();
}

int64_t saveThrough(Files& files, const BodyReader* body, const std::string& path, Files::Decode decode,
                    std::string_view expectedMd5Hex, int64_t maxBytes) {
  if (!body) return 0;
  uint64_t bytes = 0;
  switch (files.storeVerified(*body, path, decode, expectedMd5Hex, maxBytes, &bytes)) {
    case Files::StoreResult::Stored:
      return std::max<int64_t>(1, static_cast<int64_t>(bytes));
    case Files::StoreResult::ContentMismatch:
      return kSaveContentMismatch;
    case Files::StoreResult::NoSpace:
      return kSaveNoSpace;
    case Files::StoreResult::NotStored:
      return 0;
  }
  return 0;
}

}  // namespace launcher::platform
