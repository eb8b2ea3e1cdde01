/*
 * Gives tests a private folder and whole-file binary reads and writes.
 */
#include "support/temp_dir.h"

#include <fstream>
#include <random>
#include <sstream>

namespace launcher::testing_support {

TempDir::TempDir() {
  std::random_device rd;
  for (;;) {
    auto p = std::filesystem::temp_directory_path() / ("lt-" + std::to_string(rd()));
    // False means the name is already taken, so another random number is tried.
    if (std::filesystem::create_directory(p)) {
      path_ = p;
      return;
    }
  }
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code form keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

void writeText(const std::string& path, const std::string& data) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

// A file that cannot be opened reads as "", just like an empty one.
std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace launcher::testing_support
