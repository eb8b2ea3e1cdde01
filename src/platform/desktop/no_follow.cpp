#include "launcher/platform/desktop/no_follow.h"

#include <fcntl.h>
#include <unistd.h>

#include <string_view>

namespace launcher::platform {

namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

OpenedParent plainParent(const std::string& path) {
  const size_t slash = path.rfind('/');
  OpenedParent out;
  out.name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (out.name.empty()) return out;
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  out.fd = ::open(folder.c_str(), kFolderFlags);
  return out;
}

}  // namespace

OpenedParent openParentNoFollow(const std::string& root, const std::string& path) {
  if (root.empty() || root.back() != '/' || path.compare(0, root.size(), root) != 0) return plainParent(path);
  std::string_view rest = std::string_view(path).substr(root.size());
  const size_t last = rest.rfind('/');
  OpenedParent out;
  out.name = std::string(last == std::string_view::npos ? rest : rest.substr(last + 1));
  if (out.name.empty() || out.name == "." || out.name == "..") return {};
  int fd = ::open(root.c_str(), kFolderFlags);
  std::string_view folders = last == std::string_view::npos ? std::string_view() : rest.substr(0, last);
  while (fd >= 0 && !folders.empty()) {
    const size_t slash = folders.find('/');
    const std::string component(folders.substr(0, slash));
    folders = slash == std::string_view::npos ? std::string_view() : folders.substr(slash + 1);
    if (component.empty() || component == ".") continue;
    const int next = component == ".." ? -1 : ::openat(fd, component.c_str(), kFolderFlags | O_NOFOLLOW);
    ::close(fd);
    fd = next;
  }
  out.fd = fd;
  return out;
}

}  // namespace launcher::platform
