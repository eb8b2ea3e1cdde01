#pragma once
// The launcher's device side for integration runs: the real clock, the real HTTP client and real
// files, with fakes for the rest. Each test adds the run loop it needs.

#include <memory>
#include <random>
#include <string>

#include "launch/updater_harness.h"
#include "launcher/launch/core/xml_util.h"
#include "launcher/launch/run/file_store.h"
#include "launcher/launch/run/updater.h"
#include "launcher/platform/desktop/curl_http.h"
#include "launcher/platform/desktop/desktop_files.h"
#include "launcher/platform/desktop/zstd_patcher.h"
#include "support/test_services.h"

namespace launcher::integration {

inline std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(rng());
  return out;
}

struct UpdateDevice {
  // With `publicKeyHex`, the run checks signatures and checksums.
  UpdateDevice(const std::string& downloadFolder, const std::string& scratch, const std::string& publicKeyHex = "")
      : files(scratch, downloadFolder),
        http(loop, scratch + "spill"),
        services(kit.useFiles(files).useHttp(http).usePatcher(patcher).services()),
        store(files, downloadFolder) {
    globals.set("DOWNLOAD_PATH", downloadFolder);
    globals.set("AppVersion", "1.0.5");
    globals.set("LOCALETYPE", "zh_TW");
    if (!publicKeyHex.empty()) globals.set(launch::Updater::kPublicKeySetting, publicKeyHex);
    files.addSearchPath(downloadFolder);
  }

  // RESOURCE naming these mirrors (comma-separated) and resource version.
  void setMirrors(const std::string& mirrors, const std::string& resversion) {
    auto resource = std::make_shared<platform::Table>();
    auto xarg = std::make_shared<platform::Table>();
    xarg->fields["resversion"] = resversion;
    resource->fields["xarg"] = platform::Value(xarg);
    resource->array.emplace_back(mirrors);
    globals.set("RESOURCE", platform::Value(resource));
  }

  // RESOURCE as the server-list reader leaves it, from a published document. False when the
  // document does not parse.
  bool applyServerList(const std::string& xml) {
    auto doc = launch::collect(xml);
    if (!doc.ok()) return false;
    for (const auto& item : doc.items)
      if (auto* e = std::get_if<launch::XmlElement>(&item); e && e->label == "resources")
        globals.set("RESOURCE", launch::toValue(*e));
    return true;
  }

  engine::RealClock clock;
  testing_support::TestServices kit{clock};
  engine::EventLoop& loop = kit.loop;
  engine::Director& director = kit.director;
  platform::Globals& globals = kit.globals;
  platform::Log& log = kit.log;
  platform::DesktopFiles files;
  platform::MemoryPreferences& prefs = kit.prefs;
  platform::FakeNative& native = kit.native;
  platform::FakeNetwork& network = kit.network;
  platform::CurlHttpClient http;
  platform::ZstdPatcher patcher;  // the deltas `mirror publish` makes
  platform::RecordingTrace& trace = kit.trace;
  launch::Services services;
  launch::FileStore store;
};

}  // namespace launcher::integration
