/*
 * Deletes files that a new version has dropped. The list is fetched and parsed, stripped of paths
 * the manifest still names, then applied to the disk and the index in memory. A list that can't be
 * used counts as empty, so the run goes on without removals.
 */
#include "launcher/launch/run/removals.h"

#include <algorithm>

#include "launcher/launch/core/text.h"
#include "launcher/launch/core/url_path.h"
#include "launcher/launch/run/deltas.h"

namespace launcher::launch {

namespace {

// The list is small and read before the first file: a slow mirror costs the run little.
constexpr int kListTimeout = 10;
constexpr int64_t kMaxEnvelopeBytes = 1024;

}  // namespace

void RemovalListSource::fetch(Request request, Done done) {
  const std::string name = request.manifestName + std::string(formats::kRemovalListSuffix);
  SignedFetch f;
  f.documentUrl = request.versionFolderUrl + encodeUrlPath(name);
  f.envelopeUrl = envelopeUrlOf(f.documentUrl);
  f.keys = request.publicKeyHex;
  f.expected = {name, request.resversion, request.locale};
  f.timeoutSeconds = kListTimeout;
  f.maxDocumentBytes = static_cast<int64_t>(formats::kMaxRemovalListBytes);
  f.maxEnvelopeBytes = kMaxEnvelopeBytes;
  signed_.fetch(std::move(f), [this, done = std::move(done)](const SignedResult& result, platform::HttpRequest*) {
    switch (result.step) {
      case SignedResult::Step::Document:
        return refuse("missing", done);
      case SignedResult::Step::Envelope:
        return refuse("unsigned", done);
      case SignedResult::Step::Signature:
        return refuse("signature", done);
      case SignedResult::Step::Accepted:
        break;
    }
    auto entries = formats::parseRemovalList(result.document);
    if (!entries) return refuse("unreadable", done);
    services_.trace.record("removal_list", {{"entries", static_cast<double>(entries->size())}});
    // A valid list without entries looks the same to the caller as a refused one; only the trace
    // tells them apart.
    done(std::move(*entries));
  });
}

void RemovalListSource::refuse(const char* reason, const Done& done) {
  services_.trace.record("removal_list", {{"reason", reason}});
  done({});
}

std::vector<formats::RemovalEntry> removalsBeyond(std::vector<formats::RemovalEntry> list, const Md5View& manifest) {
  // A path the manifest still names belongs to the new version: of a and b, with b in the
  // manifest, only a stays listed.
  std::erase_if(list, [&manifest](const formats::RemovalEntry& e) { return manifest.find(e.path) != nullptr; });
  return list;
}

// Changes `local` in memory only; the caller must write the index. A path listed twice is skipped
// the second time, its entry being gone.
std::vector<std::string> applyRemovals(const std::vector<formats::RemovalEntry>& list, Md5Map& local, FileStore& store,
                                       const std::function<void(const std::string&)>& beforeRemove) {
  std::vector<std::string> removed;
  for (const auto& entry : list) {
    if (!isSafeRelativePath(entry.path)) continue;
    const auto held = local.find(entry.path);
    // Another value in the index means the device holds other content than the list retires.
    if (held == local.end() || held->second != entry.value) continue;
    const std::string target = store.downloadPath() + entry.path;
    // The MD5 is the part before the first underscore: "ab_12" gives "ab", and a value without one
    // is taken whole.
    const std::string md5 = entry.value.substr(0, entry.value.find('_'));
    if (!fileHasMd5(store.files(), target, md5)) continue;
    if (beforeRemove) beforeRemove(entry.path);
    // A file that can't be removed keeps its index entry, so the index still accounts for it.
    if (!store.removeFile(target)) continue;
    local.erase(held);
    removed.push_back(entry.path);
  }
  return removed;
}

}  // namespace launcher::launch
