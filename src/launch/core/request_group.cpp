#include "launcher/launch/core/request_group.h"

namespace launcher::launch {

RequestGroup::RequestGroup(platform::HttpClient& http, AtEnd atEnd) : http_(http), atEnd_(atEnd) {}

RequestGroup::~RequestGroup() {
  // Letting finish: the client keeps each started request alive to its last notification, and
  // its handler still runs; the table goes with the group, so no request holds itself through it.
  if (atEnd_ == AtEnd::LetFinish) return;
  auto live = std::move(*live_);
  live_->clear();
  for (auto& [key, request] : live) request->cancel();
}

bool RequestGroup::isLast(const platform::HttpEvent& event, const platform::HttpRequest& request) {
  switch (event.kind) {
    case platform::HttpEventKind::Completed:
    case platform::HttpEventKind::Failed:
      return true;
    case platform::HttpEventKind::Other:
      return request.errorCode() != 0;
    case platform::HttpEventKind::Progress:
      return false;
  }
  return false;
}

std::shared_ptr<platform::HttpRequest> RequestGroup::create(platform::HttpMethod method, const std::string& url,
                                                            platform::HttpRequest::Handler handler) {
  std::weak_ptr<Live> weak = live_;
  const bool letFinish = atEnd_ == AtEnd::LetFinish;
  auto request = http_.createRequest(
      method, url,
      [weak, letFinish, handler = std::move(handler)](const platform::HttpEvent& event, platform::HttpRequest& req) {
        // Held for the call: the handler may destroy the group's owner.
        auto live = weak.lock();
        if (!live && !letFinish) return;
        const bool last = isLast(event, req);
        handler(event, req);
        if (last && live) live->erase(&req);
      });
  if (request) live_->emplace(request.get(), request);
  return request;
}

void RequestGroup::cancel(platform::HttpRequest& request) {
  request.cancel();
  live_->erase(&request);
}

}  // namespace launcher::launch
