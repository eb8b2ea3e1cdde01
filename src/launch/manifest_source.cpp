/*
 * Fetches the manifest of an update run, going through the mirrors in order until one delivers an
 * acceptable one. A downloaded body goes straight to inflating when verification is off; when it
 * is on, its signature is fetched and checked first. A failed step schedules the next mirror, and
 * after the last mirror the player chooses between starting over and quitting. The mirror index
 * and base URL are shared by the steps, so a signature is requested from the mirror that gave the
 * manifest.
 */
#include "launcher/launch/manifest_source.h"

#include <algorithm>
#include <memory>

#include "launcher/launch/signed_documents.h"
#include "launcher/launch/url_path.h"
#include "launcher/platform/inflate.h"

namespace launch {

namespace {

const char* const kTitle = "更新提示";
const char* const kMirrorsExhausted = "連接資原始伺服器失敗,請檢查您的網路。";
const std::vector<std::string> kRetryButtons = {"重試", "退出"};
// Buttons count from 1, so 2 is the second entry of kRetryButtons.
constexpr int kExitButton = 2;
constexpr int kManifestTimeout = 30;
constexpr double kFrame = 1.0 / 30;
constexpr double kManifestRetry = 1;
// A signature is 64 bytes; anything much longer is not one.
constexpr int64_t kMaxSignatureBytes = 1024;

}  // namespace

ManifestSource::ManifestSource(Services& services, UpdaterHooks& hooks, RequestGroup& requests, Delay later,
                               Events events, const RunInputs& inputs, const LifeToken& life)
    : services_(services),
      hooks_(hooks),
      requests_(requests),
      later_(std::move(later)),
      events_(std::move(events)),
      inputs_(inputs),
      life_(life) {}

void ManifestSource::attempt() {
  const int64_t startedAt = services_.clock().wallSeconds();
  ++mirrorIndex_;
  // The index counts from 1. With three mirrors, 1 to 3 are tried and 4 brings up the alert;
  // resetting to 0 makes a retry begin at the first mirror again. An empty list goes directly to
  // the alert.
  if (mirrorIndex_ > static_cast<int>(inputs_.mirrors.size())) {
    mirrorIndex_ = 0;
    hooks_.showAlert(kTitle, kMirrorsExhausted, kRetryButtons, life_.guard([this](int button) {
      if (button == kExitButton) {
        services_.native.endProcess();
        return;
      }
      later_(kFrame, [this] { attempt(); });
    }));
    return;
  }
  // The mirror is used as given, while the version and file name are encoded: a version "1 2" is
  // requested as "1%202".
  baseUrl_ = inputs_.mirrors[static_cast<size_t>(mirrorIndex_ - 1)] + "/" + encodeUrlPath(inputs_.resourceVersion) + "/";
  auto request = requests_.create(platform::HttpMethod::Get, baseUrl_ + encodeUrlPath(inputs_.manifestName),
                                  [this, startedAt](const platform::HttpEvent& event, platform::HttpRequest& req) {
                                    onManifestEvent(event, req, startedAt);
                                  });
  request->setTimeout(kManifestTimeout);
  request->setMaxBodyBytes(RunLimits::kMaxManifestBytes);
  request->start();
  events_.attemptStarted();
}

void ManifestSource::retry(platform::HttpRequest& request) {
  later_(kManifestRetry, [this] { attempt(); });
  request.cancel();
}

void ManifestSource::onManifestEvent(const platform::HttpEvent& event, platform::HttpRequest& request,
                                     int64_t startedAt) {
  if (event.kind != platform::HttpEventKind::Completed) {
    // Events that do not end the request are ignored; one that ends it without completing moves on
    // to the next mirror.
    if (RequestGroup::isLast(event, request)) retry(request);
    return;
  }
  if (request.statusCode() != 200) {
    retry(request);
    return;
  }
  // The clock counts whole seconds, so a quick download can measure 0, and a clock set back gives
  // less; at least 1 keeps the division in accept() valid. Taken before the signature is fetched,
  // whose time does not count.
  const int64_t elapsed = std::max<int64_t>(1, services_.clock().wallSeconds() - startedAt);
  switch (inputs_.verification) {
    case Verification::Off:
      accept(request.responseText(), request.responseLength(), elapsed, request);
      return;
    case Verification::BadKey:
      // An unusable key does not fall back to unverified manifests: each mirror is refused.
      services_.trace.record("bad_public_key", {});
      retry(request);
      return;
    case Verification::On:
      fetchSignature(request.responseText(), elapsed);
      return;
  }
}

void ManifestSource::accept(std::string_view manifest, int64_t length, int64_t elapsed,
                            platform::HttpRequest& request) {
  // Uses the bytes transferred, not the inflated size: 500000 bytes in 4 seconds give 125000 per
  // second.
  const double speed = std::max(1.0, static_cast<double>(length) / static_cast<double>(elapsed));
  // The size limit is applied again to the inflated text, because a small body can expand far
  // beyond it.
  auto text = platform::inflateWhole(manifest, static_cast<size_t>(RunLimits::kMaxManifestBytes));
  if (!text) {
    // Not a manifest: the mirror is as good as unreachable.
    retry(request);
    return;
  }
  events_.fetched(*text, speed);
}

void ManifestSource::fetchSignature(std::string manifest, int64_t elapsed) {
  // The callback runs after this function has returned, so it shares ownership of the manifest.
  auto body = std::make_shared<const std::string>(std::move(manifest));
  auto request = requests_.create(
      platform::HttpMethod::Get, baseUrl_ + encodeUrlPath(inputs_.manifestName + RunLimits::kSignatureSuffix),
      [this, body, elapsed](const platform::HttpEvent& event, platform::HttpRequest& req) {
        onSignatureEvent(event, req, *body, elapsed);
      });
  request->setTimeout(kManifestTimeout);
  request->setMaxBodyBytes(kMaxSignatureBytes);
  request->start();
}

void ManifestSource::onSignatureEvent(const platform::HttpEvent& event, platform::HttpRequest& request,
                                      const std::string& manifest, int64_t elapsed) {
  if (!RequestGroup::isLast(event, request)) return;
  std::string reason = "missing";
  if (event.kind == platform::HttpEventKind::Completed && request.statusCode() == 200) {
    const std::string& version = inputs_.resourceVersion;
    const ExpectedDocument expected{inputs_.manifestName, version, inputs_.locale};
    // The signature is checked over the manifest as downloaded, before inflating, and against the
    // expected name, version and locale.
    const auto refusal = signedDocumentRefusal(inputs_.publicKeyHex, manifest, request.responseText(), expected,
                                               services_.clock().wallSeconds());
    if (!refusal && isRollback(services_.prefs, inputs_.publicKeyHex, version)) {
      reason = "rollback";
    } else if (!refusal) {
      // Recorded after both checks pass, so a refused manifest cannot raise the version that later
      // rollback checks compare with.
      recordAccepted(services_.prefs, inputs_.publicKeyHex, version);
      accept(manifest, static_cast<int64_t>(manifest.size()), elapsed, request);
      return;
    } else {
      reason = *refusal;
    }
  }
  // Without a valid signature the mirror's manifest is worth nothing: on to the next mirror.
  services_.trace.record("bad_signature", {{"url", request.url()}, {"reason", reason}});
  retry(request);
}

}  // namespace launch
