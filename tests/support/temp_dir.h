#pragma once
#include <filesystem>
#include <string>

namespace launcher::testing_support {

// A fresh folder under the system temp folder, removed with its content at scope end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  // The folder path, ending with "/".
  std::string path() const { return path_.string() + "/"; }
  std::string file(const std::string& rel) const { return path() + rel; }

 private:
  std::filesystem::path path_;
};

void writeText(const std::string& path, const std::string& data);
std::string readText(const std::string& path);

}  // namespace launcher::testing_support
