#include "launcher/launch/run/entry_fetch.h"

#include "launcher/launch/run/deltas.h"

namespace launcher::launch {

EntryFetch::EntryFetch(Services& services, EntryRequest request, std::function<void()> beforeStore, Ended ended)
    : services_(services),
      request_(std::move(request)),
      beforeStore_(std::move(beforeStore)),
      ended_(std::move(ended)) {}

void EntryFetch::start(Services& services, RequestGroup& requests, PartialDownloads& partials, EntryRequest request,
                       std::function<void()> beforeStore, Ended ended) {
  auto self = std::shared_ptr<EntryFetch>(
      new EntryFetch(services, std::move(request), std::move(beforeStore), std::move(ended)));
  self->startedAt_ = services.clock().wallSeconds();
  self->body_ = FileFetch::create(partials, self->request_.fetch);
  auto http = requests.create(platform::HttpMethod::Get, self->request_.url,
                              [self](const platform::HttpEvent& event, platform::HttpRequest& req) {
                                const std::shared_ptr<EntryFetch> fetch = self;  // the cancel drops the handler
                                fetch->onEvent(event, req);
                              });
  http->setTimeout(self->request_.timeoutSeconds);
  // The whole body's limit also for a resumed request: a server that ignores the range sends it all.
  http->setMaxBodyBytes(self->request_.maxBodyBytes);
  const EntryRequest& r = self->request_;
  self->body_->startOn(*http, [&services, &r](uint64_t from) {
    platform::Trace::Fields fields{{"path", r.path}, {"from", static_cast<double>(from)}};
    if (r.delta) fields.emplace_back("delta", true);
    services.trace.record("resume", fields);
  });
}

void EntryFetch::onEvent(const platform::HttpEvent& event, platform::HttpRequest& request) {
  using Kind = platform::HttpEventKind;
  if (event.kind == Kind::Progress || (event.kind == Kind::Other && request.errorCode() == 0)) return;
  EntryEnd end;
  end.delta = request_.delta.has_value();
  if (end.delta) end.deltaSize = request_.delta->deltaSize;
  end.status = request.statusCode();
  if (event.kind == Kind::Completed) {
    end.outcome = onCompleted(request);
    // A 416 answers the range, not the file: it is fetched whole again.
    end.rangeRefused = end.outcome == EntryOutcome::Status && body_->resumeFrom() > 0 && end.status == 416;
  } else {
    body_->failed(request);
    // A delta longer than the index says (stopped by the store or by the body limit) would come
    // back the same; a file's body limit is the line's fault like any dropped transfer.
    const bool stopped =
        body_->storeFailed() || (end.delta && request.error() == platform::HttpError::TooLarge);
    if (!stopped) {
      end.outcome = EntryOutcome::Dropped;
      end.failureNotification = event.kind == Kind::Failed;
    } else {
      end.outcome = !end.delta || body_->outOfSpace() ? body_->storeFailure() : EntryOutcome::BadDelta;
    }
  }
  end.responseLength = request.responseLength();
  end.elapsedSeconds = services_.clock().wallSeconds() - startedAt_;
  // The attempt ends here: the request is let go before its end is handed on.
  request.cancel();
  ended_(end);
}

EntryOutcome EntryFetch::onCompleted(const platform::HttpRequest& request) {
  const int status = request.statusCode();
  if (status != 200 && !(body_->resumeFrom() > 0 && status == 206)) {
    body_->refused(request);
    return EntryOutcome::Status;
  }
  if (request_.delta) {
    const EntryOutcome fetched = body_->complete(request);
    return fetched == EntryOutcome::Stored ? rebuild() : fetched;
  }
  // The old file is kept first when the run keeps the release it replaces.
  if (beforeStore_) beforeStore_();
  return body_->complete(request);
}

EntryOutcome EntryFetch::rebuild() {
  const std::string& deltaPath = body_->storedAt();
  if (beforeStore_) beforeStore_();
  const auto body = services_.files.openReader(deltaPath);
  const EntryOutcome outcome =
      body ? rebuildFromDelta(services_.files, services_.patcher, request_.rebuilds, *request_.delta,
                              request_.rebuilt, *body)
           : EntryOutcome::NotStored;
  services_.files.removeFile(deltaPath);
  return outcome;
}

}  // namespace launcher::launch
