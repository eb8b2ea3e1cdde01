#include "launcher/platform/desktop/file_preferences.h"

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <vector>

#include "launcher/formats/line_escape.h"
#include "launcher/platform/desktop/desktop_files.h"
#include "launcher/platform/temp_name.h"

namespace launcher::platform {

namespace {

constexpr const char* kHeader = "# launcher preferences v1";

bool unescapeInto(std::string_view text, std::string* out) {
  auto value = formats::unescapeLineText(text);
  if (value) *out = std::move(*value);
  return value.has_value();
}

// A process killed during a flush leaves the flush's temp file beside the store. Only this store
// writes such names, and it has not written yet.
void removeLeftoverFlushes(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash);
  const std::string ownPrefix = "." + (slash == std::string::npos ? path : path.substr(slash + 1)) + ".";
  // A listing cut by an error still names leftovers of ours; any others wait for the next start.
  for (const auto& entry : listFolder(folder)) {
    if (entry.name.starts_with(ownPrefix) && isTempFileName(entry.name)) ::unlink((folder + "/" + entry.name).c_str());
  }
}

}  // namespace

FilePreferences::FilePreferences(std::string path) : path_(std::move(path)) {
  removeLeftoverFlushes(path_);
  std::ifstream in(path_, std::ios::binary);
  if (!in) return;
  std::string line;
  if (!std::getline(in, line) || line != kHeader) return;  // not ours: start from the defaults
  // Lines collect in a local map that replaces values_ only after the last one parsed, so each
  // early return leaves values_ empty.
  std::map<std::string, std::string> read;
  while (std::getline(in, line)) {
    size_t tab = line.find('\t');
    std::string key, value;
    // The first raw tab ends the key, so escapeLineText must leave no raw tab in a key and no
    // newline in either part.
    if (tab == std::string::npos || !unescapeInto(line.substr(0, tab), &key) || !unescapeInto(line.substr(tab + 1), &value))
      return;  // a corrupt file gives the defaults, never half of it
    // A key that occurs twice keeps its later value.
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
  for (const auto& [k, v] : values_) out << formats::escapeLineText(k) << '\t' << formats::escapeLineText(v) << '\n';
  // On failure values_ is untouched, so a later flush can try again with the same content.
  return atomicReplace(path_, out.str());
}

}  // namespace launcher::platform
