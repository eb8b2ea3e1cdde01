#include "launcher/launch/run/removals.h"

#include <algorithm>

#include "launcher/formats/signed_envelope.h"
#include "launcher/launch/core/text.h"
#include "launcher/launch/core/url_path.h"
#include "launcher/launch/run/deltas.h"
#include "launcher/launch/trust/signed_documents.h"

namespace launcher::launch {

namespace {

// The list is small and read before the first file: a slow mirror costs the run little.
constexpr int kListTimeout = 10;
constexpr int64_t kMaxEnvelopeBytes = 1024;

}  // namespace

bool removalsAnnounced(const platform::Globals& globals, const std::string& resversion) {
  const platform::Value& resource = globals.get("RESOURCE");
  if (!resource.isTable() || resversion.empty()) return false;
  const platform::Value& xarg = resource.asTable()->field("xarg");
  if (!xarg.isTable()) return false;
  const platform::Value& removals = xarg.asTable()->field("removals");
  if (!removals.isText()) return false;
  const auto versions = split(removals.asText(), ",");
  return versions && std::find(versions->begin(), versions->end(), resversion) != versions->end();
}

void RemovalListSource::get(const std::string& url, int64_t maxBytes,
                            std::function<void(bool ok, std::string body)> then) {
  auto http = requests_.create(platform::HttpMethod::Get, url,
                               life_.guard([then](const platform::HttpEvent& event, platform::HttpRequest& req) {
                                 if (!RequestGroup::isLast(event, req)) return;
                                 const bool ok = event.kind == platform::HttpEventKind::Completed &&
                                                 req.statusCode() == 200;
                                 then(ok, ok ? std::string(req.responseText()) : std::string());
                               }));
  if (!http) {
    services_.loop.post(life_.guard([then] { then(false, ""); }));
    return;
  }
  http->setTimeout(kListTimeout);
  http->setMaxBodyBytes(maxBytes);
  http->start();
}

void RemovalListSource::fetch(Request request, Done done) {
  const std::string name = request.manifestName + std::string(formats::kRemovalListSuffix);
  const std::string url = request.versionFolderUrl + encodeUrlPath(name);
  get(url, static_cast<int64_t>(formats::kMaxRemovalListBytes),
      [this, request, name, url, done](bool ok, std::string list) {
        if (!ok) return refuse("missing", done);
        const auto accept = [this, done](const std::string& text) {
          auto entries = formats::parseRemovalList(text);
          if (!entries) return refuse("unreadable", done);
          services_.trace.record("removal_list", {{"entries", static_cast<double>(entries->size())}});
          done(std::move(*entries));
        };
        if (request.publicKeyHex.empty()) return accept(list);
        get(url + ".sig", kMaxEnvelopeBytes,
            [this, request, name, list = std::move(list), accept, done](bool ok, std::string envelope) {
              if (!ok) return refuse("unsigned", done);
              const ExpectedDocument expected{name, request.resversion, request.locale};
              if (signedDocumentRefusal(request.publicKeyHex, list, envelope, expected,
                                        services_.clock().wallSeconds()))
                return refuse("signature", done);
              accept(list);
            });
      });
}

void RemovalListSource::refuse(const char* reason, const Done& done) {
  services_.trace.record("removal_list", {{"reason", reason}});
  done({});
}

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
