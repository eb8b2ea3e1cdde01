#pragma once
// The one fetch of a signed document and its envelope (formats/signed_envelope.h): the manifest,
// its SHA-256 list, the delta index and the server configuration all come through here, so the
// order of the two requests, their caps and time-outs, the checks and the key-chain retry are
// written once. What a refusal means (a trace, a retry, the next mirror) stays with the caller.
// Main thread only; every handler runs on the main thread.

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "launcher/formats/signed_envelope.h"
#include "launcher/launch/core/life_token.h"
#include "launcher/launch/core/request_group.h"
#include "launcher/launch/core/services.h"
#include "launcher/launch/trust/signed_documents.h"

namespace launcher::launch {

// A document beside a version's manifest on the mirror the run took it from (the SHA-256 list,
// the delta index, the removal list), signed like the manifest for its version and locale.
struct VersionDocumentRequest {
  std::string versionFolderUrl;  // the manifest's "mirror/resversion/"
  std::string manifestName;
  std::string resversion;
  std::string locale;
  std::string publicKeyHex;  // empty: unsigned
};

struct SignedFetch {
  enum class Order {
    DocumentFirst,  // the document, then (with keys) its envelope
    EnvelopeFirst,  // the envelope, then the document: a file that is no envelope costs no transfer
  };
  std::string documentUrl;
  std::string envelopeUrl;
  // The trusted keys (a list, key_rotation.h); empty: the document alone, unchecked.
  std::string keys;
  ExpectedDocument expected;
  Order order = Order::DocumentFirst;
  // EnvelopeFirst only: the envelope is verified before the document is asked for, must sign a
  // size of at most maxDocumentBytes, and no more of the document than that size is read.
  // Without it the envelope is only read before, and checked with the document.
  bool sized = false;
  int timeoutSeconds = 0;                  // per request; 0: the client's own
  std::optional<int> acceptEncoding;       // the document's, when set
  int64_t maxDocumentBytes = 0;            // 0: no cap
  int64_t maxEnvelopeBytes = static_cast<int64_t>(formats::kMaxEnvelopeBytes);
  // The document's progress notifications past this many cancel it ("stalled"); 0: no limit.
  int maxProgress = 0;
  // Sized only: one more word on the verified envelope before the document is asked for (a
  // reason refuses it).
  std::function<std::optional<std::string>(const formats::EnvelopeFields&)> vetEnvelope;
  // DocumentFirst: an envelope that reads but verifies under no trusted key sends for the key
  // chain at this URL (once per URL without its query for the source's life), rotations applied,
  // and the pair checked again under the keys then trusted. Empty: no key chain.
  std::string keyChainUrl;
  // DocumentFirst: an envelope that names another document ("digest") sends once for the pair
  // envelope at this URL (formats/signed_envelope.h), which accepts the document when it names
  // its digest: the publisher replaces a document and its envelope with two renames, and a
  // reader between them holds one of each. Asked for only then; a refusal stays "digest".
  // Empty: none.
  std::string pairEnvelopeUrl;
};

struct SignedResult {
  enum class Step {
    Accepted,   // `document` holds the bytes (checked under the keys, or unchecked without keys)
    Document,   // the document's request failed or was not answered with 200
    Envelope,   // the envelope's request failed, was not answered with 200, or is no envelope
    Signature,  // the envelope refuses the document (or, sized, the document its size)
  };
  Step step = Step::Document;
  std::string document;
  // Why not: "missing" (a request failed or was not 200), "stalled" (too many progress
  // notifications), "unreadable" (no envelope), "unsized", or a reason of signedDocumentRefusal
  // and of vetEnvelope.
  std::string reason;
  platform::HttpEventKind lastEvent = platform::HttpEventKind::Completed;  // of the last request
  int64_t documentLength = 0;     // the document's responseLength() when it completed
  int64_t documentStartedAt = 0;  // wall seconds when the document was asked for
  bool accepted() const { return step == Step::Accepted; }
};

class SignedSource {
 public:
  // `last` is the request the result is about, still inside its handler (the caller may cancel
  // it); null when the client gave no request.
  using Done = std::function<void(const SignedResult& result, platform::HttpRequest* last)>;

  SignedSource(Services& services, RequestGroup& requests) : services_(services), requests_(requests) {}
  SignedSource(const SignedSource&) = delete;
  SignedSource& operator=(const SignedSource&) = delete;

  // `done` runs once, after fetch returned, from the handler of the last request (or a posted
  // call when the client gave none). Fetches run side by side; none outlives the source.
  void fetch(SignedFetch fetch, Done done);

 private:
  struct Run;
  void fetchDocument(const std::shared_ptr<Run>& run, int64_t limit);
  void fetchEnvelope(const std::shared_ptr<Run>& run);
  void onDocument(const std::shared_ptr<Run>& run, const platform::HttpEvent& event, platform::HttpRequest& http);
  void onEnvelope(const std::shared_ptr<Run>& run, const platform::HttpEvent& event, platform::HttpRequest& http);
  void check(const std::shared_ptr<Run>& run, platform::HttpRequest& last);
  bool fetchKeyChain(const std::shared_ptr<Run>& run);
  bool fetchPairEnvelope(const std::shared_ptr<Run>& run);
  void finish(const std::shared_ptr<Run>& run, SignedResult::Step step, std::string reason,
              platform::HttpRequest* last);
  std::shared_ptr<platform::HttpRequest> create(const std::string& url, const std::shared_ptr<Run>& run,
                                                void (SignedSource::*on)(const std::shared_ptr<Run>&,
                                                                         const platform::HttpEvent&,
                                                                         platform::HttpRequest&));

  Services& services_;
  RequestGroup& requests_;
  std::set<std::string> keyChainsAsked_;  // without their query
  LifeToken life_;
};

// The envelope URL of a document: ".sig" after its path, before any query; `suffix` for
// another envelope beside it (the pair envelope's).
std::string envelopeUrlOf(const std::string& documentUrl, std::string_view suffix = formats::kEnvelopeSuffix);

}  // namespace launcher::launch
