/*
 * Fetches a document and, when keys are given, the envelope that vouches for it, then hands the
 * caller one result. A Run, shared by the callbacks of one fetch, carries the settings, the
 * partial result and the envelope from step to step. Without keys or in document-first order the
 * document is requested first; otherwise the envelope is, and in sized mode it is verified before
 * the document is asked for. Once both have arrived, check() judges them, and it may start a
 * further request for a key chain or a pair envelope before finish() reports the outcome.
 */
#include "launcher/launch/trust/signed_source.h"

#include <algorithm>

#include "launcher/formats/key_change.h"
#include "launcher/launch/trust/key_rotation.h"

namespace launcher::launch {

using platform::HttpEventKind;

// Each request callback holds the Run by shared_ptr, so it lives as long as a step may still need
// it. Its fetch settings change on the way: a fallback URL is cleared once used, and the keys are
// replaced after a key chain request.
struct SignedSource::Run {
  SignedFetch fetch;
  Done done;
  SignedResult result;
  std::string envelope;
  formats::EnvelopeFields fields;  // sized: the verified envelope's
  int progress = 0;
};

// The suffix goes on the path, ahead of the query: with the suffix ".x", "a/list.xml?v=3" becomes
// "a/list.xml.x?v=3".
std::string envelopeUrlOf(const std::string& documentUrl, std::string_view suffix) {
  const size_t query = documentUrl.find('?');
  if (query == std::string::npos) return documentUrl + std::string(suffix);
  return documentUrl.substr(0, query) + std::string(suffix) + documentUrl.substr(query);
}

void SignedSource::fetch(SignedFetch fetch, Done done) {
  auto run = std::make_shared<Run>();
  run->fetch = std::move(fetch);
  run->done = std::move(done);
  // Without keys there is nothing to check the document against, so the order setting is ignored
  // and no envelope is requested.
  if (run->fetch.keys.empty() || run->fetch.order == SignedFetch::Order::DocumentFirst) {
    fetchDocument(run, run->fetch.maxDocumentBytes);
  } else {
    fetchEnvelope(run);
  }
}

std::shared_ptr<platform::HttpRequest> SignedSource::create(
    const std::string& url, const std::shared_ptr<Run>& run,
    void (SignedSource::*on)(const std::shared_ptr<Run>&, const platform::HttpEvent&, platform::HttpRequest&)) {
  return requests_.create(platform::HttpMethod::Get, url,
                          life_.guard([this, run, on](const platform::HttpEvent& event, platform::HttpRequest& req) {
                            (this->*on)(run, event, req);
                          }));
}

void SignedSource::fetchDocument(const std::shared_ptr<Run>& run, int64_t limit) {
  const SignedFetch& f = run->fetch;
  run->result.documentStartedAt = services_.clock().wallSeconds();
  auto http = create(f.documentUrl, run, &SignedSource::onDocument);
  if (!http) {
    // Posted rather than called directly, so that done does not run while the caller is still
    // inside fetch().
    services_.loop.post(life_.guard([this, run] { finish(run, SignedResult::Step::Document, "missing", nullptr); }));
    return;
  }
  if (f.timeoutSeconds > 0) http->setTimeout(f.timeoutSeconds);
  if (f.acceptEncoding) http->setAcceptEncoding(*f.acceptEncoding);
  if (limit > 0) http->setMaxBodyBytes(limit);
  http->start();
}

void SignedSource::fetchEnvelope(const std::shared_ptr<Run>& run) {
  const SignedFetch& f = run->fetch;
  auto http = create(f.envelopeUrl, run, &SignedSource::onEnvelope);
  if (!http) {
    services_.loop.post(life_.guard([this, run] { finish(run, SignedResult::Step::Envelope, "missing", nullptr); }));
    return;
  }
  if (f.timeoutSeconds > 0) http->setTimeout(f.timeoutSeconds);
  http->setMaxBodyBytes(f.maxEnvelopeBytes);
  http->start();
}

void SignedSource::onDocument(const std::shared_ptr<Run>& run, const platform::HttpEvent& event,
                              platform::HttpRequest& http) {
  const SignedFetch& f = run->fetch;
  // The count is raised before the comparison, so maxProgress is the number of progress events
  // allowed: with 100, the 101st ends the fetch. A value of 0 turns the check off.
  if (event.kind == HttpEventKind::Progress && f.maxProgress > 0 && ++run->progress > f.maxProgress) {
    // A body that trickles in forever holds the attempt: cut it.
    requests_.cancel(http);
    finish(run, SignedResult::Step::Document, "stalled", &http);
    return;
  }
  if (!RequestGroup::isLast(event, http)) return;
  run->result.lastEvent = event.kind;
  if (event.kind != HttpEventKind::Completed || http.statusCode() != 200) {
    // Only in this mode did the body limit come from a verified envelope, so only here does an
    // oversized body count as a signature refusal. Otherwise it is a document that could not be
    // had.
    const bool sized = f.sized && !f.keys.empty() && f.order == SignedFetch::Order::EnvelopeFirst;
    if (sized && event.kind == HttpEventKind::Failed && http.error() == platform::HttpError::TooLarge) {
      // The body went past the signed size: cut there, the rest never read.
      finish(run, SignedResult::Step::Signature, "size", &http);
      return;
    }
    finish(run, SignedResult::Step::Document, "missing", &http);
    return;
  }
  run->result.document = http.responseText();
  run->result.documentLength = http.responseLength();
  if (f.keys.empty()) {
    finish(run, SignedResult::Step::Accepted, "", &http);
  } else if (f.order == SignedFetch::Order::DocumentFirst) {
    fetchEnvelope(run);
  } else {
    check(run, http);
  }
}

void SignedSource::onEnvelope(const std::shared_ptr<Run>& run, const platform::HttpEvent& event,
                              platform::HttpRequest& http) {
  if (!RequestGroup::isLast(event, http)) return;
  run->result.lastEvent = event.kind;
  if (event.kind != HttpEventKind::Completed || http.statusCode() != 200) {
    finish(run, SignedResult::Step::Envelope, "missing", &http);
    return;
  }
  run->envelope = http.responseText();
  const SignedFetch& f = run->fetch;
  if (f.order == SignedFetch::Order::DocumentFirst) {
    check(run, http);
    return;
  }
  // The envelope is only parsed here, which saves asking for a document that an unreadable one
  // could not vouch for. Its signature is judged in check(), once the document is there.
  if (!f.sized) {
    if (!formats::parseEnvelope(run->envelope)) {
      finish(run, SignedResult::Step::Envelope, "unreadable", &http);
      return;
    }
    fetchDocument(run, f.maxDocumentBytes);
    return;
  }
  // Each later test runs only if nothing has refused yet, so the first reason is the one reported,
  // and the size is read only after it is known to be present. The fields filled in here are what
  // check() later compares the document with.
  std::optional<std::string> refusal =
      envelopeRefusal(f.keys, run->envelope, f.expected, services_.clock().wallSeconds(), &run->fields);
  if (!refusal && !run->fields.size) refusal = "unsized";
  if (!refusal && f.maxDocumentBytes > 0 && *run->fields.size > f.maxDocumentBytes) refusal = "size";
  if (!refusal && f.vetEnvelope) refusal = f.vetEnvelope(run->fields);
  if (refusal) {
    finish(run, SignedResult::Step::Signature, *refusal, &http);
    return;
  }
  // One byte past the signed size is enough to know the body is not the signed one; a size of 0
  // still sets a limit (0 would be none).
  fetchDocument(run, std::max<int64_t>(1, *run->fields.size));
}

// May run twice for one fetch, since fetchKeyChain() calls it again from its callback. When a
// fallback request has been started it returns without finishing, and that request's callback
// takes over.
void SignedSource::check(const std::shared_ptr<Run>& run, platform::HttpRequest& last) {
  const SignedFetch& f = run->fetch;
  const std::string& document = run->result.document;
  std::optional<std::string> refusal;
  // The lengths are compared first, so a body of the wrong size is never hashed.
  if (f.sized && f.order == SignedFetch::Order::EnvelopeFirst) {
    // The envelope was verified before the document was asked for.
    if (static_cast<int64_t>(document.size()) != *run->fields.size) {
      refusal = "size";
    } else if (formats::sha256Hex(document) != run->fields.sha256Hex) {
      refusal = "digest";
    }
  } else {
    refusal = signedDocumentRefusal(f.keys, document, run->envelope, f.expected, services_.clock().wallSeconds());
  }
  if (!refusal) {
    finish(run, SignedResult::Step::Accepted, "", &last);
    return;
  }
  // Signed, but by no key the device trusts: the publisher may have moved to a new one.
  if (*refusal == "invalid" && fetchKeyChain(run)) return;
  // The envelope does not match this document's digest. In document-first order a pair envelope is
  // tried against the document already held; in the other order the refusal is final.
  if (*refusal == "digest" && f.order == SignedFetch::Order::DocumentFirst && fetchPairEnvelope(run)) return;
  finish(run, SignedResult::Step::Signature, *refusal, &last);
}

// Returns true once a request is under way whose callback will finish the run; false tells check()
// to finish with the refusal it already has.
bool SignedSource::fetchPairEnvelope(const std::shared_ptr<Run>& run) {
  // A copy, because the field is cleared below while the address is still needed for the request
  // and the trace.
  const std::string url = run->fetch.pairEnvelopeUrl;
  if (url.empty()) return false;
  run->fetch.pairEnvelopeUrl.clear();  // once per fetch
  auto request = requests_.create(
      platform::HttpMethod::Get, url,
      life_.guard([this, run, url](const platform::HttpEvent& event, platform::HttpRequest& req) {
        if (!RequestGroup::isLast(event, req)) return;
        run->result.lastEvent = event.kind;
        const SignedFetch& f = run->fetch;
        if (event.kind == HttpEventKind::Completed && req.statusCode() == 200 &&
            !pairEnvelopeRefusal(f.keys, run->result.document, req.responseText(), f.expected,
                                 services_.clock().wallSeconds())) {
          services_.trace.record("envelope_pair", {{"url", platform::Value(url)}});
          finish(run, SignedResult::Step::Accepted, "", &req);
          return;
        }
        // Whatever went wrong with the pair envelope, the reason reported is the "digest" refusal
        // that led here.
        finish(run, SignedResult::Step::Signature, "digest", &req);
      }));
  if (!request) return false;
  if (run->fetch.timeoutSeconds > 0) request->setTimeout(run->fetch.timeoutSeconds);
  request->setMaxBodyBytes(run->fetch.maxEnvelopeBytes);
  request->start();
  return true;
}

bool SignedSource::fetchKeyChain(const std::shared_ptr<Run>& run) {
  const std::string& url = run->fetch.keyChainUrl;
  // The set is keyed by the address without its query, so "k.txt?a=1" and "k.txt?a=2" count as one
  // chain. An address already in the set is not asked again, and the caller's "invalid" refusal
  // then stands.
  if (url.empty() || !keyChainsAsked_.insert(url.substr(0, url.find('?'))).second) return false;
  auto request = requests_.create(
      platform::HttpMethod::Get, url,
      life_.guard([this, run](const platform::HttpEvent& event, platform::HttpRequest& req) {
        if (!RequestGroup::isLast(event, req)) return;
        const int64_t now = services_.clock().wallSeconds();
        // Stands unless a body arrives; then the outcome's own refusal replaces it, and an empty
        // one means there is nothing to trace.
        std::string refusal = "missing";
        if (event.kind == HttpEventKind::Completed && req.statusCode() == 200) {
          const KeyChainOutcome outcome = followKeyChain(services_.globals, services_.prefs, req.responseText(), now);
          for (const auto& r : outcome.rotations)
            services_.trace.record("key_rotated", {{"from", platform::Value(r.from)}, {"to", platform::Value(r.to)}});
          refusal = outcome.refusal;
        }
        if (!refusal.empty())
          services_.trace.record("key_change_refused",
                                 {{"url", platform::Value(req.url())}, {"reason", platform::Value(refusal)}});
        // Once more under the keys trusted now; a second "invalid" is final.
        SignedFetch& f = run->fetch;
        // The keys are read again and the check repeated even if the chain was missing or refused,
        // so the run still ends through check(). With the URL cleared, fetchKeyChain() returns
        // false on that pass, which rules out a loop.
        f.keys = trustedKeys(services_.globals, services_.prefs);
        f.keyChainUrl.clear();
        run->result.lastEvent = event.kind;
        check(run, req);
      }));
  if (!request) return false;
  request->setTimeout(kKeyChainTimeoutSeconds);
  request->setMaxBodyBytes(static_cast<int64_t>(formats::kMaxKeyChainBytes));
  request->start();
  return true;
}

void SignedSource::finish(const std::shared_ptr<Run>& run, SignedResult::Step step, std::string reason,
                          platform::HttpRequest* last) {
  // Makes done run at most once: events that arrive after the run has ended, such as those of a
  // cancelled request, stop here.
  if (!run->done) return;
  run->result.step = step;
  run->result.reason = std::move(reason);
  // A document whose envelope could not be had is dropped, but one refused at the Signature step
  // stays in the result. Callers must therefore look at the step before using the document.
  if (step != SignedResult::Step::Accepted && step != SignedResult::Step::Signature) run->result.document.clear();
  // Moved out and cleared before the call, so a finish() reached from inside done returns at the
  // guard above.
  const Done done = std::move(run->done);
  run->done = nullptr;
  done(run->result, last);
}

}  // namespace launcher::launch
