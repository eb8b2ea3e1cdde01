#pragma once
// A body read piece by piece, in order: an HTTP response that may live in memory or in a spill
// file, or any text. The reader can be read more than once. Main thread, like its owner.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace launcher::platform {

class BodyReader {
 public:
  using Sink = std::function<bool(std::string_view piece)>;
  virtual ~BodyReader() = default;
  // Calls `sink` with the pieces in order, from `offset` bytes in (a store that resumes a partial
  // file skips what it already holds). Stops when the sink returns false. False when a piece could
  // not be read or the sink stopped; true at the end.
  virtual bool forEachPiece(const Sink& sink, uint64_t offset = 0) const = 0;
};

// A body held as text elsewhere, which must outlive the reader.
class TextBody final : public BodyReader {
 public:
  explicit TextBody(std::string_view text) : text_(text) {}
  bool forEachPiece(const Sink& sink, uint64_t offset = 0) const override {
    if (offset > text_.size()) return false;
    return sink(text_.substr(static_cast<size_t>(offset)));
  }

 private:
  std::string_view text_;
};

// A body that owns its text.
class OwnedTextBody final : public BodyReader {
 public:
  explicit OwnedTextBody(std::string text) : text_(std::move(text)) {}
  bool forEachPiece(const Sink& sink, uint64_t offset = 0) const override {
    return TextBody(text_).forEachPiece(sink, offset);
  }

 private:
  std::string text_;
};

}  // namespace launcher::platform
