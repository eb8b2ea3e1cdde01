/*
 * Finds a resource manifest that the run can use by trying the mirrors in order. An attempt sets
 * the mirror's version folder, fetches the manifest and hands its inflated text and speed to the
 * `fetched` event. With verification on, the SHA-256 list from the same folder must arrive first.
 * A failed step schedules the next attempt, which moves on to the next mirror; after the last one
 * the player chooses between another pass and leaving.
 */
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
// Alert buttons count from 1, so 2 is the second of kRetryButtons.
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
      signed_(services, requests),
      shaLists_(services, requests) {}

void ManifestSource::attempt() {
  // The index is 1-based and moves before use: with two mirrors the third attempt finds 3 > 2 and
  // shows the alert. Reset to 0, it becomes 1 on the next attempt, the first mirror again.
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
  // A list belongs to one mirror's manifest; the previous attempt's must not stay beside the next
  // one.
  shaList_.reset();
  baseUrl_ = inputs_.mirrors[static_cast<size_t>(mirrorIndex_ - 1)] + "/" + encodeUrlPath(inputs_.resourceVersion) + "/";
  SignedFetch f;
  f.documentUrl = baseUrl_ + encodeUrlPath(inputs_.manifestName);
  f.envelopeUrl = baseUrl_ + encodeUrlPath(inputs_.manifestName + std::string(formats::kSizedEnvelopeSuffix));
  f.timeoutSeconds = kManifestTimeout;
  f.maxDocumentBytes = RunLimits::kMaxManifestBytes;
  if (inputs_.verification == Verification::On) {
    f.keys = inputs_.publicKeyHex;
    f.expected = {inputs_.manifestName, inputs_.resourceVersion, inputs_.locale};
    // Without a valid sized envelope the mirror's manifest is worth nothing: on to the next
    // mirror, its manifest never asked for.
    f.order = SignedFetch::Order::EnvelopeFirst;
    f.sized = true;
    f.vetEnvelope = [this](const formats::EnvelopeFields&) -> std::optional<std::string> {
      if (isRollback(services_.prefs, inputs_.publicKeyHex, inputs_.resourceVersion, inputs_.channel)) return "rollback";
      return std::nullopt;
    };
  }
  // Copied out because `f` is moved into the fetch, while a refusal still has to name the
  // envelope.
  const std::string envelopeUrl = f.envelopeUrl;
  signed_.fetch(std::move(f), [this, envelopeUrl](const SignedResult& result, platform::HttpRequest* last) {
    onFetched(result, last, envelopeUrl);
  });
  // Comes after baseUrl_ is set: the updater's handler fetches the delta index from that folder.
  events_.attemptStarted();
}

void ManifestSource::retry(platform::HttpRequest* request) {
  later_(kManifestRetry, [this] { attempt(); });
  if (request) request->cancel();
}

void ManifestSource::onFetched(const SignedResult& result, platform::HttpRequest* last,
                               const std::string& envelopeUrl) {
  const bool isSigned = inputs_.verification == Verification::On;
  if (!result.accepted()) {
    // A manifest that merely failed to arrive is no signature fault.
    if (isSigned && result.step != SignedResult::Step::Document)
      services_.trace.record("bad_signature", {{"url", envelopeUrl}, {"reason", result.reason}});
    retry(last);
    return;
  }
  // At least one second, so a transfer within the same second, or a clock set back, never makes
  // acceptText divide by zero or less.
  const int64_t elapsed = std::max<int64_t>(1, services_.clock().wallSeconds() - result.documentStartedAt);
  if (isSigned) {
    // Recorded before the SHA-256 list is asked for, so the version stays recorded even if this
    // mirror then fails on its list.
    recordAccepted(services_.prefs, inputs_.publicKeyHex, inputs_.resourceVersion, inputs_.channel);
    fetchShaList(result.document, elapsed);
    return;
  }
  // An unusable key refuses even a manifest that arrived, so the mirrors are used up and the alert
  // follows.
  if (inputs_.verification == Verification::BadKey) {
    services_.trace.record("bad_public_key", {});
    retry(last);
    return;
  }
  if (!acceptText(result.document, result.documentLength, elapsed)) retry(last);
}

bool ManifestSource::acceptText(std::string_view manifest, int64_t length, int64_t elapsed) {
  // Bytes per second of the body as served, not as inflated, and at least 1: 300000 bytes in 2
  // seconds give 150000.
  const double speed = std::max(1.0, static_cast<double>(length) / static_cast<double>(elapsed));
  auto text = platform::inflateWhole(manifest, static_cast<size_t>(RunLimits::kMaxManifestBytes));
  // Not a manifest: the mirror is as good as unreachable.
  if (!text) return false;
  events_.fetched(*text, speed);
  return true;
}

void ManifestSource::fetchShaList(const std::string& manifest, int64_t elapsed) {
  // The list arrives in a later callback, so the manifest is kept in a shared copy until then.
  // `elapsed` was measured before, which keeps the list's transfer out of the speed.
  auto body = std::make_shared<const std::string>(manifest);
  shaLists_.fetch({{baseUrl_, inputs_.manifestName, inputs_.resourceVersion, inputs_.locale, inputs_.publicKeyHex},
                   inputs_.compressedShaList},
                  [this, body, elapsed](std::shared_ptr<const formats::ShaList> list, ShaListSource::Refusal refusal) {
                    if (!list) {
                      // A mirror whose files nothing vouches for is no better than a badly signed one.
                      services_.trace.record("bad_signature", {{"url", refusal.url}, {"reason", refusal.reason}});
                      later_(kManifestRetry, [this] { attempt(); });
                      return;
                    }
                    // Set before acceptText, since the `fetched` event can lead straight to the
                    // download runner, which takes the list from here.
                    shaList_ = std::move(list);
                    if (!acceptText(*body, static_cast<int64_t>(body->size()), elapsed))
                      later_(kManifestRetry, [this] { attempt(); });
                  });
}

}  // namespace launcher::launch
