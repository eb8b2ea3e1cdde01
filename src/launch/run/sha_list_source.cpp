#include "launcher/launch/run/sha_list_source.h"

#include "launcher/formats/signed_envelope.h"
#include "launcher/launch/core/url_path.h"
#include "launcher/launch/run/sha_list_body.h"

namespace launcher::launch {

namespace {

// As long as the manifest's own requests.
constexpr int kListTimeout = 30;

}  // namespace

std::string shaListUrl(const std::string& versionFolderUrl, const std::string& manifestName, bool compressed) {
  return versionFolderUrl +
         encodeUrlPath(compressed ? formats::compressedShaListName(manifestName) : formats::shaListName(manifestName));
}

void ShaListSource::fetch(Request request, Done done) {
  // A new token: the `done` of a fetch under way is never called.
  life_ = std::make_unique<LifeToken>();
  const bool compressed = request.compressed;
  const std::string name =
      compressed ? formats::compressedShaListName(request.manifestName) : formats::shaListName(request.manifestName);
  SignedFetch f;
  f.documentUrl = shaListUrl(request.versionFolderUrl, request.manifestName, compressed);
  f.envelopeUrl = f.documentUrl + std::string(compressed ? formats::kSizedEnvelopeSuffix : formats::kEnvelopeSuffix);
  f.keys = request.publicKeyHex;
  f.expected = {name, request.resversion, request.locale};
  // The envelope first: a file that is no envelope costs no list transfer. Compressed, like the
  // manifest: the envelope verified first and the body read no further than the size it signs.
  f.order = SignedFetch::Order::EnvelopeFirst;
  f.sized = compressed;
  f.timeoutSeconds = kListTimeout;
  f.maxDocumentBytes = static_cast<int64_t>(formats::kMaxShaListBytes);
  const std::string listUrl = f.documentUrl, envelopeUrl = f.envelopeUrl;
  signed_.fetch(std::move(f), life_->guard([listUrl, envelopeUrl, compressed, done = std::move(done)](
                                               const SignedResult& result, platform::HttpRequest*) {
    if (!result.accepted()) {
      // As for the manifest: a refusal under the envelope (a body past its size included) names it.
      done(nullptr, {result.step == SignedResult::Step::Document ? listUrl : envelopeUrl, result.reason});
      return;
    }
    auto list = readShaListBody(result.document, compressed);
    if (!list) {
      done(nullptr, {listUrl, "unreadable"});
      return;
    }
    done(std::make_shared<const formats::ShaList>(std::move(*list)), {});
  }));
}

}  // namespace launcher::launch
