#include "launcher/launch/run/sha_list_source.h"

#include "launcher/formats/signed_envelope.h"
#include "launcher/launch/core/url_path.h"
#include "launcher/launch/trust/signed_documents.h"

namespace launcher::launch {

namespace {

// As long as the manifest's own requests.
constexpr int kListTimeout = 30;

}  // namespace

std::string shaListUrl(const std::string& versionFolderUrl, const std::string& manifestName) {
  return versionFolderUrl + encodeUrlPath(formats::shaListName(manifestName));
}

void ShaListSource::fetch(Request request, Done done) {
  life_ = std::make_unique<LifeToken>();
  request_ = std::move(request);
  done_ = std::move(done);
  envelope_.clear();
  // The envelope first: a file that is no envelope costs no list transfer.
  const std::string url = shaListUrl(request_.versionFolderUrl, request_.manifestName) + ".sig";
  auto http = requests_.create(platform::HttpMethod::Get, url,
                               life_->guard([this](const platform::HttpEvent& event, platform::HttpRequest& req) {
                                 onEnvelope(event, req);
                               }));
  if (!http) {
    services_.loop.post(life_->guard([this, url] { refuse(url, "missing"); }));
    return;
  }
  http->setTimeout(kListTimeout);
  http->setMaxBodyBytes(static_cast<int64_t>(formats::kMaxEnvelopeBytes));
  http->start();
}

void ShaListSource::onEnvelope(const platform::HttpEvent& event, platform::HttpRequest& http) {
  if (!RequestGroup::isLast(event, http)) return;
  if (event.kind != platform::HttpEventKind::Completed || http.statusCode() != 200) {
    refuse(http.url(), "missing");
    return;
  }
  envelope_ = std::string(http.responseText());
  if (!formats::parseEnvelope(envelope_)) {
    refuse(http.url(), "unreadable");
    return;
  }
  const std::string url = shaListUrl(request_.versionFolderUrl, request_.manifestName);
  auto list = requests_.create(platform::HttpMethod::Get, url,
                               life_->guard([this](const platform::HttpEvent& e, platform::HttpRequest& req) {
                                 onList(e, req);
                               }));
  if (!list) {
    refuse(url, "missing");
    return;
  }
  list->setTimeout(kListTimeout);
  list->setMaxBodyBytes(static_cast<int64_t>(formats::kMaxShaListBytes));
  list->start();
}

void ShaListSource::onList(const platform::HttpEvent& event, platform::HttpRequest& http) {
  if (!RequestGroup::isLast(event, http)) return;
  if (event.kind != platform::HttpEventKind::Completed || http.statusCode() != 200) {
    refuse(http.url(), "missing");
    return;
  }
  const std::string text = http.responseText();
  const ExpectedDocument expected{formats::shaListName(request_.manifestName), request_.resversion, request_.locale};
  const auto refusal =
      signedDocumentRefusal(request_.publicKeyHex, text, envelope_, expected, services_.clock().wallSeconds());
  if (refusal) {
    refuse(http.url() + ".sig", *refusal);
    return;
  }
  auto list = formats::parseShaList(text);
  if (!list) {
    refuse(http.url(), "unreadable");
    return;
  }
  const Done done = std::move(done_);
  done(std::make_shared<const formats::ShaList>(std::move(*list)), {});
}

void ShaListSource::refuse(const std::string& url, std::string reason) {
  const Done done = std::move(done_);
  done(nullptr, {url, std::move(reason)});
}

}  // namespace launcher::launch
