/*
 * Reads a whole file as raw bytes through a string stream; an empty file gives an empty string,
 * not nothing.
 */
#include "read_file.h"

#include <fstream>
#include <sstream>

namespace launcher::mirror {

std::optional<std::string> readWholeFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return ss.str();
}

}  // namespace launcher::mirror
