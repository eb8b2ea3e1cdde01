#include "launcher/launch/run/sha_list_source.h"

#include "launcher/formats/signed_envelope.h"
#include "launcher/launch/core/url_path.h"

namespace launcher::launch {

namespace {

// As long as the manifest's own requests.
constexpr int kListTimeout = 30;

}  // namespace

std::string shaListUrl(const std::string& versionFolderUrl, const std::string& manifestName) {
  return versionFolderUrl + encodeUrlPath(formats::shaListName(manifestName));
}

void ShaListSource::fetch(Request request, Done done) {
  // A new token: the `done` of a fetch under way is never called.
  life_ = std::make_unique<LifeToken>();
  SignedFetch f;
  f.documentUrl = shaListUrl(request.versionFolderUrl, request.manifestName);
  f.envelopeUrl = f.documentUrl + ".sig";
  f.keys = request.publicKeyHex;
  f.expected = {formats::shaListName(request.manifestName), request.resversion, request.locale};
  // The envelope first: a file that is no envelope costs no list transfer.
  f.order = SignedFetch::Order::EnvelopeFirst;
  f.timeoutSeconds = kListTimeout;
  f.maxDocumentBytes = static_cast<int64_t>(formats::kMaxShaListBytes);
  const std::string listUrl = f.documentUrl, envelopeUrl = f.envelopeUrl;
  signed_.fetch(std::move(f), life_->guard([listUrl, envelopeUrl, done = std::move(done)](
                                               const SignedResult& result, platform::HttpRequest*) {
    if (!result.accepted()) {
      done(nullptr, {result.step == SignedResult::Step::Document ? listUrl : envelopeUrl, result.reason});
      return;
    }
    auto list = formats::parseShaList(result.document);
    if (!list) {
      done(nullptr, {listUrl, "unreadable"});
      return;
    }
    done(std::make_shared<const formats::ShaList>(std::move(*list)), {});
  }));
}

}  // namespace launcher::launch
