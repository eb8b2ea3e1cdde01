#pragma once
// The manifest format that the publisher writes and the launcher reads: entries
// path "@" md5 "_" size, separated by single carriage returns (a line feed is part of the text),
// none after the last; md5 is the hex MD5 of the content as stored, size the bytes served. Files of
// the compressed kinds are served as one zlib stream and stored inflated. Any thread; no state.

#include <cstdint>
#include <string>
#include <string_view>

namespace launcher::formats {

inline constexpr char kEntrySeparator = '\r';

// One entry cut at "@": the path before the first "@", the value up to the next "@" or the end
// (the whole entry is the path when it holds no "@").
struct EntryParts {
  std::string_view path;
  std::string_view value;
};
EntryParts cutEntry(std::string_view entry);

// md5 "_" size, the value of an entry.
std::string entryValue(std::string_view md5, uint64_t size);
// path "@" md5 "_" size.
std::string entryText(std::string_view path, std::string_view md5, uint64_t size);

// False when `path` holds a character an entry cannot carry: "@", a carriage return or line feed,
// a backslash or NUL.
bool canCarryPath(std::string_view path);

// Whether a file is served compressed: its extension (after the last ".") is "lua", "txt" or
// "plist".
bool isCompressedKind(std::string_view path);

}  // namespace launcher::formats
