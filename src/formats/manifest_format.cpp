/*
 * Cuts and builds manifest entries of the form path@md5_size, and tells which paths can stand in
 * one.
 */
#include "launcher/formats/manifest_format.h"

namespace launcher::formats {

EntryParts cutEntry(std::string_view entry) {
  const size_t at = entry.find('@');
  if (at == std::string_view::npos) return {entry, {}};
  // The value ends at a second '@', so "a@b@c" gives "a" and "b".
  const std::string_view rest = entry.substr(at + 1);
  return {entry.substr(0, at), rest.substr(0, rest.find('@'))};
}

std::string entryValue(std::string_view md5, uint64_t size) {
  return std::string(md5) + "_" + std::to_string(size);
}

std::string entryText(std::string_view path, std::string_view md5, uint64_t size) {
  return std::string(path) + "@" + entryValue(md5, size);
}

bool canCarryPath(std::string_view path) {
  // The explicit length 5 keeps the NUL in the set.
  return path.find_first_of(std::string_view("@\r\n\\\0", 5)) == std::string_view::npos;
}

bool isCompressedKind(std::string_view path) {
  // Without a dot the whole path is compared, so "lua" itself matches.
  const size_t dot = path.rfind('.');
  const std::string_view ext = dot == std::string_view::npos ? path : path.substr(dot + 1);
  return ext == "lua" || ext == "txt" || ext == "plist";
}

}  // namespace launcher::formats
