#pragma once
// Fetches one run's remote manifest: mirrors in list order, 30 s per attempt, 1 s between
// attempts, the mirrors-exhausted alert after a pass. With a public key an attempt first fetches
// the manifest's sized envelope and then reads no more of the manifest than the size it signs,
// and then the manifest's SHA-256 list (sha_list_source.h), all part of the attempt.
// Main thread only.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "launcher/formats/signed_envelope.h"
#include "launcher/launch/core/life_token.h"
#include "launcher/launch/core/request_group.h"
#include "launcher/launch/core/services.h"
#include "launcher/launch/run/run_inputs.h"
#include "launcher/launch/run/sha_list_source.h"
#include "launcher/launch/run/updater_hooks.h"
#include "launcher/launch/trust/signed_source.h"

namespace launcher::launch {

class ManifestSource {
 public:
  using Delay = std::function<void(double seconds, std::function<void()>)>;
  struct Events {
    // A manifest request has been started.
    std::function<void()> attemptStarted;
    // The inflated manifest, with the speed its fetch measured (bytes per second, at least 1).
    std::function<void(const std::string& text, double speed)> fetched;
  };

  // `inputs` and `life` (the run's token: alert answers are dropped once it ends) must outlive
  // the source; the next attempt takes the first mirror.
  ManifestSource(Services& services, UpdaterHooks& hooks, RequestGroup& requests, Delay later, Events events,
                 const RunInputs& inputs, const LifeToken& life);

  // One attempt at the next mirror, or the mirrors-exhausted alert after the last one.
  void attempt();

  // The base URL of the latest attempt ("mirror/resversion/"); the files of the run come from it.
  const std::string& baseUrl() const { return baseUrl_; }
  // 1-based mirror of the latest attempt; 0 before the first attempt of a pass.
  int mirrorIndex() const { return mirrorIndex_; }
  // With a key, the signed SHA-256 list of the manifest last fetched; nullptr without a key.
  const std::shared_ptr<const formats::ShaList>& shaList() const { return shaList_; }

 private:
  void onFetched(const SignedResult& result, platform::HttpRequest* last, const std::string& envelopeUrl);
  void retry(platform::HttpRequest* request);
  // Inflates and hands on the manifest; false when it is not one.
  bool acceptText(std::string_view manifest, int64_t length, int64_t elapsed);
  void fetchShaList(const std::string& manifest, int64_t elapsed);

  Services& services_;
  UpdaterHooks& hooks_;
  RequestGroup& requests_;
  Delay later_;
  Events events_;
  const RunInputs& inputs_;
  int mirrorIndex_ = 0;
  std::string baseUrl_;
  const LifeToken& life_;
  SignedSource signed_;
  ShaListSource shaLists_;
  std::shared_ptr<const formats::ShaList> shaList_;
};

}  // namespace launcher::launch
