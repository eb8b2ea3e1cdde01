#include "launcher/launch/run/removals.h"

#include "launcher/launch/run/deltas.h"

namespace launcher::launch {

std::vector<std::string> applyRemovals(const std::vector<formats::RemovalEntry>& list, const Md5View& manifest,
                                       Md5Map& local, FileStore& store,
                                       const std::function<void(const std::string&)>& beforeRemove) {
  std::vector<std::string> removed;
  for (const auto& entry : list) {
    if (manifest.find(entry.path) || !isSafeRelativePath(entry.path)) continue;
    const auto held = local.find(entry.path);
    if (held == local.end() || held->second != entry.value) continue;
    const std::string target = store.downloadPath() + entry.path;
    const std::string md5 = entry.value.substr(0, entry.value.find('_'));
    if (!fileHasMd5(store.files(), target, md5)) continue;
    if (beforeRemove) beforeRemove(entry.path);
    if (!store.removeFile(target)) continue;
    local.erase(held);
    removed.push_back(entry.path);
  }
  return removed;
}

}  // namespace launcher::launch
