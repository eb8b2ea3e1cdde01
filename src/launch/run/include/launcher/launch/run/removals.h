#pragma once
// Files a rollback took away (formats/removal_list.h): the run removes a listed file only where
// the device holds exactly what an earlier release of the mirror shipped under that name. Main
// thread only.

#include <functional>
#include <string>
#include <vector>

#include "launcher/formats/removal_list.h"
#include "launcher/launch/run/file_store.h"
#include "launcher/launch/run/manifest.h"

namespace launcher::launch {

// Removes from the download folder, and then from `local`, every listed file that the new
// manifest does not name, whose entry in `local` is the listed value and whose bytes on the disk
// still have the listed md5 (a file the game client rewrote stays). `beforeRemove(relative)` runs
// just before each removal (the release trial keeps the file). A path that is not a safe relative
// path, or a file that cannot be removed, stays where it is and in `local`. The paths removed, in
// the list's order.
std::vector<std::string> applyRemovals(const std::vector<formats::RemovalEntry>& list, const Md5View& manifest,
                                       Md5Map& local, FileStore& store,
                                       const std::function<void(const std::string&)>& beforeRemove);

}  // namespace launcher::launch
