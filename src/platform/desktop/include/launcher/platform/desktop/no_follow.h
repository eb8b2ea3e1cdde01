#pragma once
// Opening the folder that holds a path below a trusted folder one component at a time, never
// following a symbolic link: a link planted inside the download folder (by a backup restore, a
// bug, another app on a shared card) cannot send a write outside it. POSIX; any thread.

#include <string>

namespace launcher::platform {

// The folder that holds `path`, opened for *at calls, and the name of `path` in it.
struct OpenedParent {
  int fd = -1;  // -1 when the folder could not be opened safely; the caller closes it otherwise
  std::string name;
};

// With `path` below `root` (both absolute; `root` ends with "/" and is trusted as it stands),
// opens each component between them with O_NOFOLLOW | O_DIRECTORY, so a component that is a
// link, or ".." , fails the whole open (fd -1). A `path` outside `root`, or an empty `root`, is
// opened as a plain path (links followed), as every other write of the process is. An empty
// name (the path ends with "/") also gives fd -1.
OpenedParent openParentNoFollow(const std::string& root, const std::string& path);

}  // namespace launcher::platform
