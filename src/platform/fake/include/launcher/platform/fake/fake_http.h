#pragma once
// HttpClient for tests of request logic on the manual clock. It records every request as a value
// a test can compare whole, lets the test deliver notifications by hand, and can answer by rule
// after a delay on the EventLoop. Main thread only.

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "launcher/engine/event_loop.h"
#include "launcher/platform/http.h"

namespace launcher::platform {

// What the code under test asked for, and what happened to the request.
struct FakeHttpRecord {
  HttpMethod method = HttpMethod::Get;
  std::string url;
  std::vector<std::string> headers;
  std::string body;
  int timeout = 0;
  int acceptEncoding = 0;
  int64_t maxBodyBytes = 0;
  bool followRedirects = true;
  bool bodySink = false;  // the body went to a sink (setBodySink), which the fake feeds as the real client does
  bool started = false;
  bool cancelled = false;
  // Names of the notifications that reached the handler, in order.
  std::vector<std::string> delivered;
  // Notifications that were due after cancel() or after the last notification ("completed" or
  // "failed") and were therefore not delivered.
  int dropped = 0;

  bool operator==(const FakeHttpRecord&) const = default;
};
std::ostream& operator<<(std::ostream& out, const FakeHttpRecord& record);
inline void PrintTo(const FakeHttpRecord& record, std::ostream* out) { *out << record; }

// The error code of a request whose completed body was longer than its setMaxBodyBytes: such an
// answer arrives as "failed" with HttpError::TooLarge, as the real client ends it.
inline constexpr int kFakeBodyTooLarge = static_cast<int>(HttpError::TooLarge);

// The error code of a transfer a resource reply cuts, as a dropped connection ends it.
inline constexpr int kFakeCutTransfer = static_cast<int>(HttpError::Truncated);

// How a scripted rule answers.
struct FakeHttpReply {
  enum class Kind { Completed, Failed, Other, Never, Resource, Redirect };
  Kind kind = Kind::Never;
  int status = 0;
  std::string body;
  int errorCode = 0;
  std::string name;  // for Other
  std::string location;  // for Redirect
  // Progress notifications sent before the answer, one per `delay` step.
  int progressCount = 0;
  // Header lines ("Name: value") of the answer. A Failed reply with a 2xx status is an answer
  // cut after `partial`, which a body sink then gets.
  std::vector<std::string> headers;
  std::string partial;
  // Resource: the request's "Range: bytes=N-" is honoured (under "If-Range" only while it names
  // `etag`) unless ignoreRanges; `cutAfter` >= 0 cuts the answer after that many body bytes.
  std::string etag;
  int64_t cutAfter = -1;
  bool ignoreRanges = false;
  // A resource served this fast (bytes per second, after the rule's delay); 0: at once. A body
  // that needs longer than the request's time-out ends "failed" (HttpError::Timeout) at the
  // time-out, with the bytes that arrived by then.
  double bytesPerSecond = 0;

  static FakeHttpReply completed(int status, std::string body);
  static FakeHttpReply failed(int errorCode);
  static FakeHttpReply other(std::string name, int errorCode);
  static FakeHttpReply never();
  // A redirect (`status`, Location `location`), followed as the real client follows it: under
  // isAllowedRedirect the rules answer `location` in its place, otherwise the request fails
  // (HttpError::RefusedScheme); without following it is delivered as it is.
  static FakeHttpReply redirect(int status, std::string location);
  // `body` served as a mirror serves a file: 206 with Content-Range for a range it can satisfy,
  // 416 with "bytes */size" from the size on, else 200 with the whole body; ETag on every answer.
  static FakeHttpReply resource(std::string body, std::string etag, int64_t cutAfter = -1);
  // The reply a resource gives to a request with these header lines.
  FakeHttpReply answerTo(const std::vector<std::string>& requestHeaders) const;
};

struct FakeHttpRule {
  std::string urlContains;  // "" matches every URL
  FakeHttpReply reply;
  double delay = 0.1;       // seconds on the loop's clock between start and each notification
  int times = -1;           // how many requests the rule answers; -1 for every one
};

class FakeHttpClient final : public HttpClient {
 public:
  // The loop must outlive the client.
  explicit FakeHttpClient(engine::EventLoop& loop);
  ~FakeHttpClient() override;

  std::shared_ptr<HttpRequest> createRequest(HttpMethod method, const std::string& url,
                                             HttpRequest::Handler handler) override;

  // Every request created, in creation order; index i is request i below.
  const std::vector<FakeHttpRecord>& records() const;
  size_t count() const { return records().size(); }
  // Index of the newest request whose URL contains `part`.
  std::optional<size_t> findLast(const std::string& part) const;
  // The request object, while it is alive.
  std::shared_ptr<HttpRequest> request(size_t index) const;

  // Hand delivery. Each returns true when the handler ran; false when the request was never
  // started, does not exist, was cancelled or has had its last notification (the last two count
  // the drop in the record).
  bool deliverProgress(size_t index, int64_t bytesReceived, int64_t bytesTotal = -1);
  bool deliverCompleted(size_t index, int status, std::string body);
  bool deliverFailed(size_t index, int errorCode);
  bool deliverOther(size_t index, const std::string& name, int errorCode);

  // Rules are tried in order when a request starts; the first that matches and is not used up
  // schedules its answer. A request no rule matches waits for hand delivery.
  void addRule(FakeHttpRule rule);
  void clearRules();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace launcher::platform
