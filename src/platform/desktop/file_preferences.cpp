#include "launcher/platform/desktop/file_preferences.h"

#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <vector>

#include "launcher/platform/desktop/desktop_files.h"
#include "launcher/platform/temp_name.h"

namespace platform {

namespace {

constexpr const char* kHeader = "# launcher preferences v1";

std::string escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

bool unescape(const std::string& s, std::string* out) {
  out->clear();
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\') {
      *out += s[i];
      continue;
    }
    if (++i >= s.size()) return false;
    switch (s[i]) {
      case '\\': *out += '\\'; break;
      case 't': *out += '\t'; break;
      case 'n': *out += '\n'; break;
      case 'r': *out += '\r'; break;
      default: return false;
    }
  }
  return true;
}

// A process killed during a flush leaves the flush's temp file beside the store. Only this store
// writes such names, and it has not written yet.
void removeLeftoverFlushes(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash);
  const std::string ownPrefix = "." + (slash == std::string::npos ? path : path.substr(slash + 1)) + ".";
  DIR* d = ::opendir(folder.c_str());
  if (!d) return;
  std::vector<std::string> leftovers;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name.starts_with(ownPrefix) && isTempFileName(name)) leftovers.push_back(folder + "/" + std::string(name));
  }
  ::closedir(d);
  for (const auto& leftover : leftovers) ::unlink(leftover.c_str());
}

}  // namespace

FilePreferences::FilePreferences(std::string path) : path_(std::move(path)) {
  removeLeftoverFlushes(path_);
  std::ifstream in(path_, std::ios::binary);
  if (!in) return;
  std::string line;
  if (!std::getline(in, line) || line != kHeader) return;  // not ours: start from the defaults
  std::map<std::string, std::string> read;
  while (std::getline(in, line)) {
    size_t tab = line.find('\t');
    std::string key, value;
    if (tab == std::string::npos || !unescape(line.substr(0, tab), &key) || !unescape(line.substr(tab + 1), &value))
      return;  // a corrupt file gives the defaults, never half of it
    read[key] = value;
  }
  values_ = std::move(read);
}

std::string FilePreferences::getString(const std::string& key, const std::string& defaultValue) const {
  auto it = values_.find(key);
  return it == values_.end() ? defaultValue : it->second;
}

void FilePreferences::setString(const std::string& key, const std::string& value) { values_[key] = value; }

void FilePreferences::remove(const std::string& key) { values_.erase(key); }

bool FilePreferences::flush() {
  std::ostringstream out;
  out << kHeader << '\n';
  for (const auto& [k, v] : values_) out << escape(k) << '\t' << escape(v) << '\n';
  return atomicReplace(path_, out.str());
}

}  // namespace platform
