#include "launcher/launch/run/manifest_source.h"

#include <algorithm>
#include <memory>

#include "launcher/formats/signed_envelope.h"
#include "launcher/launch/core/url_path.h"
#include "launcher/launch/trust/signed_documents.h"
#include "launcher/platform/inflate.h"

namespace launcher::launch {

namespace {

const char* const kTitle = "更新提示";
const char* const kMirrorsExhausted = "連接資原始伺服器失敗,請檢查您的網路。";
const std::vector<std::string> kRetryButtons = {"重試", "退出"};
constexpr int kExitButton = 2;
constexpr int kManifestTimeout = 30;
constexpr double kFrame = 1.0 / 30;
constexpr double kManifestRetry = 1;

}  // namespace

ManifestSource::ManifestSource(Services& services, UpdaterHooks& hooks, RequestGroup& requests, Delay later,
                               Events events, const RunInputs& inputs, const LifeToken& life)
    : services_(services),
      hooks_(hooks),
      requests_(requests),
      later_(std::move(later)),
      events_(std::move(events)),
      inputs_(inputs),
      life_(life),
      shaLists_(services, requests) {}

void ManifestSource::attempt() {
  const int64_t startedAt = services_.clock().wallSeconds();
  ++mirrorIndex_;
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
  shaList_.reset();
  baseUrl_ = inputs_.mirrors[static_cast<size_t>(mirrorIndex_ - 1)] + "/" + encodeUrlPath(inputs_.resourceVersion) + "/";
  if (inputs_.verification == Verification::On) {
    fetchEnvelope();
  } else {
    fetchManifest(RunLimits::kMaxManifestBytes,
                  [this, startedAt](const platform::HttpEvent& event, platform::HttpRequest& req) {
                    onManifestEvent(event, req, startedAt);
                  });
  }
  events_.attemptStarted();
}

void ManifestSource::fetchManifest(int64_t maxBytes, platform::HttpRequest::Handler handler) {
  auto request =
      requests_.create(platform::HttpMethod::Get, baseUrl_ + encodeUrlPath(inputs_.manifestName), std::move(handler));
  request->setTimeout(kManifestTimeout);
  request->setMaxBodyBytes(maxBytes);
  request->start();
}

void ManifestSource::retry(platform::HttpRequest& request) {
  later_(kManifestRetry, [this] { attempt(); });
  request.cancel();
}

void ManifestSource::onManifestEvent(const platform::HttpEvent& event, platform::HttpRequest& request,
                                     int64_t startedAt) {
  if (event.kind != platform::HttpEventKind::Completed) {
    if (RequestGroup::isLast(event, request)) retry(request);
    return;
  }
  if (request.statusCode() != 200) {
    retry(request);
    return;
  }
  const int64_t elapsed = std::max<int64_t>(1, services_.clock().wallSeconds() - startedAt);
  if (inputs_.verification == Verification::BadKey) {
    services_.trace.record("bad_public_key", {});
    retry(request);
    return;
  }
  accept(request.responseText(), request.responseLength(), elapsed, request);
}

void ManifestSource::accept(std::string_view manifest, int64_t length, int64_t elapsed,
                            platform::HttpRequest& request) {
  if (!acceptText(manifest, length, elapsed)) retry(request);
}

bool ManifestSource::acceptText(std::string_view manifest, int64_t length, int64_t elapsed) {
  const double speed = std::max(1.0, static_cast<double>(length) / static_cast<double>(elapsed));
  auto text = platform::inflateWhole(manifest, static_cast<size_t>(RunLimits::kMaxManifestBytes));
  // Not a manifest: the mirror is as good as unreachable.
  if (!text) return false;
  events_.fetched(*text, speed);
  return true;
}

void ManifestSource::fetchShaList(const std::string& manifest, int64_t elapsed) {
  auto body = std::make_shared<const std::string>(manifest);
  shaLists_.fetch({baseUrl_, inputs_.manifestName, inputs_.resourceVersion, inputs_.locale, inputs_.publicKeyHex},
                  [this, body, elapsed](std::shared_ptr<const formats::ShaList> list, ShaListSource::Refusal refusal) {
                    if (!list) {
                      // A mirror whose files nothing vouches for is no better than a badly signed one.
                      services_.trace.record("bad_signature", {{"url", refusal.url}, {"reason", refusal.reason}});
                      later_(kManifestRetry, [this] { attempt(); });
                      return;
                    }
                    shaList_ = std::move(list);
                    if (!acceptText(*body, static_cast<int64_t>(body->size()), elapsed))
                      later_(kManifestRetry, [this] { attempt(); });
                  });
}

void ManifestSource::fetchEnvelope() {
  auto request = requests_.create(
      platform::HttpMethod::Get,
      baseUrl_ + encodeUrlPath(inputs_.manifestName + std::string(formats::kSizedEnvelopeSuffix)),
      [this](const platform::HttpEvent& event, platform::HttpRequest& req) { onEnvelopeEvent(event, req); });
  request->setTimeout(kManifestTimeout);
  request->setMaxBodyBytes(static_cast<int64_t>(formats::kMaxEnvelopeBytes));
  request->start();
}

void ManifestSource::onEnvelopeEvent(const platform::HttpEvent& event, platform::HttpRequest& request) {
  if (!RequestGroup::isLast(event, request)) return;
  std::string reason = "missing";
  if (event.kind == platform::HttpEventKind::Completed && request.statusCode() == 200) {
    const ExpectedDocument expected{inputs_.manifestName, inputs_.resourceVersion, inputs_.locale};
    formats::EnvelopeFields fields;
    const auto refusal = envelopeRefusal(inputs_.publicKeyHex, request.responseText(), expected,
                                         services_.clock().wallSeconds(), &fields);
    if (refusal) {
      reason = *refusal;
    } else if (!fields.size) {
      reason = "unsized";
    } else if (*fields.size > RunLimits::kMaxManifestBytes) {
      reason = "size";
    } else if (isRollback(services_.prefs, inputs_.publicKeyHex, inputs_.resourceVersion, inputs_.channel)) {
      reason = "rollback";
    } else {
      fetchSignedManifest(request.url(), std::move(fields));
      return;
    }
  }
  // Without a valid envelope the mirror's manifest is worth nothing: on to the next mirror, its
  // manifest never asked for.
  services_.trace.record("bad_signature", {{"url", request.url()}, {"reason", reason}});
  retry(request);
}

void ManifestSource::fetchSignedManifest(std::string envelopeUrl, formats::EnvelopeFields fields) {
  const int64_t startedAt = services_.clock().wallSeconds();
  // One byte past the signed size is enough to know the body is not the signed one; a size of 0
  // still sets a limit (0 would be none).
  const int64_t limit = std::max<int64_t>(1, *fields.size);
  fetchManifest(limit, [this, startedAt, envelopeUrl = std::move(envelopeUrl), fields = std::move(fields)](
                           const platform::HttpEvent& event, platform::HttpRequest& req) {
    onSignedManifestEvent(event, req, envelopeUrl, fields, startedAt);
  });
}

void ManifestSource::onSignedManifestEvent(const platform::HttpEvent& event, platform::HttpRequest& request,
                                           const std::string& envelopeUrl, const formats::EnvelopeFields& fields,
                                           int64_t startedAt) {
  if (!RequestGroup::isLast(event, request)) return;
  std::string reason;
  if (event.kind == platform::HttpEventKind::Completed && request.statusCode() == 200) {
    const std::string manifest = request.responseText();
    if (static_cast<int64_t>(manifest.size()) != *fields.size) {
      reason = "size";
    } else if (formats::sha256Hex(manifest) != fields.sha256Hex) {
      reason = "digest";
    } else {
      recordAccepted(services_.prefs, inputs_.publicKeyHex, inputs_.resourceVersion, inputs_.channel);
      const int64_t elapsed = std::max<int64_t>(1, services_.clock().wallSeconds() - startedAt);
      fetchShaList(manifest, elapsed);
      return;
    }
  } else if (event.kind == platform::HttpEventKind::Failed && request.error() == platform::HttpError::TooLarge) {
    // The body went past the signed size: cut there, the rest never read.
    reason = "size";
  }
  if (!reason.empty()) services_.trace.record("bad_signature", {{"url", envelopeUrl}, {"reason", reason}});
  retry(request);
}

}  // namespace launcher::launch
