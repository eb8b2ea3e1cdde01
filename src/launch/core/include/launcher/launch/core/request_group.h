#pragma once
// The one owner of a component's in-flight HTTP requests. A request made through the group stays
// held from its creation until it has delivered its last notification or was cancelled through
// the group. When the group goes away it either cancels what is still in flight, so no handler
// ever runs on an owner that is gone, or lets it run to its end (fire-and-forget requests whose
// handlers touch nothing of the owner). Main thread only.

#include <memory>
#include <string>
#include <unordered_map>

#include "launcher/platform/http.h"

namespace launcher::launch {

class RequestGroup {
 public:
  enum class AtEnd { Cancel, LetFinish };
  explicit RequestGroup(platform::HttpClient& http, AtEnd atEnd = AtEnd::Cancel);
  ~RequestGroup();
  RequestGroup(const RequestGroup&) = delete;
  RequestGroup& operator=(const RequestGroup&) = delete;

  // Whether a request sends nothing after `event`: completion, failure, or another kind whose
  // error code is not 0.
  static bool isLast(const platform::HttpEvent& event, const platform::HttpRequest& request);

  // A request, not yet started; with AtEnd::Cancel its handler runs only while the group lives.
  // The group lets go of it once the handler of its last notification has returned. Null when
  // the client gives none.
  std::shared_ptr<platform::HttpRequest> create(platform::HttpMethod method, const std::string& url,
                                                platform::HttpRequest::Handler handler);
  // Cancels `request` and lets go of it; safe from inside its own handler.
  void cancel(platform::HttpRequest& request);
  // Requests held now.
  size_t size() const { return live_->size(); }

 private:
  using Live = std::unordered_map<const platform::HttpRequest*, std::shared_ptr<platform::HttpRequest>>;
  platform::HttpClient& http_;
  AtEnd atEnd_;
  std::shared_ptr<Live> live_ = std::make_shared<Live>();
};

}  // namespace launcher::launch
