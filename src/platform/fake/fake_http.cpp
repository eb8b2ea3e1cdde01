/*
 * Answers HTTP requests from memory and logs what was asked, so callers can run without a network.
 * The client keeps one record and one weak request pointer per created request at the same index,
 * and requests reach that shared State through a weak pointer that expires with the client.
 * Starting a request matches its URL against the rules and queues the reply on the event loop;
 * without a match it waits for a manual delivery. Both ways end in State::deliver, which applies
 * the answer, feeds the sink, logs the event and then calls the handler.
 */
#include "launcher/platform/fake/fake_http.h"

#include <algorithm>
#include <map>
#include <set>

namespace launcher::platform {

namespace {

const char* methodName(HttpMethod m) { return m == HttpMethod::Post ? "POST" : "GET"; }

class FakeRequest;

}  // namespace

struct FakeHttpClient::State {
  explicit State(engine::EventLoop& l) : loop(l) {}
  engine::EventLoop& loop;
  std::vector<FakeHttpRecord> records;
  // Weak, so a request that is dropped without being started goes away; the index matches records.
  std::vector<std::weak_ptr<FakeRequest>> requests;
  // Started requests that are neither finished nor cancelled, kept alive as a real client does.
  std::map<size_t, std::shared_ptr<FakeRequest>> inFlight;
  std::vector<FakeHttpRule> rules;
  std::set<engine::TimerId> timers;

  bool deliver(size_t index, const HttpEvent& event, const std::function<void(FakeRequest&)>& apply);
  void applyRules(size_t index);
  // Rules for `url` answer request `index` (its own URL, or where a redirect sent it).
  void applyRules(size_t index, const std::string& url, int redirects);
  void schedule(double delay, std::function<void(State&)> fn);
};

namespace {

class FakeRequest final : public HttpRequest, public std::enable_shared_from_this<FakeRequest> {
 public:
  FakeRequest(std::weak_ptr<FakeHttpClient::State> state, size_t index, HttpMethod method, std::string url,
              Handler handler)
      : state_(std::move(state)), index_(index), method_(method), url_(std::move(url)), handler_(std::move(handler)) {}

  // This and the setters down to setMaxBodyBytes write to the shared record, which applyRules and
  // deliver read later; once the client is gone they do nothing.
  void addHeader(const std::string& line) override {
    if (auto* r = record()) r->headers.push_back(line);
  }
  void setBody(std::string body) override {
    if (auto* r = record()) r->body = std::move(body);
  }
  void setTimeout(int seconds) override {
    if (auto* r = record()) r->timeout = seconds;
  }
  void setFollowRedirects(bool follow) override {
    if (auto* r = record()) r->followRedirects = follow;
  }
  void setAcceptEncoding(int option) override {
    if (auto* r = record()) r->acceptEncoding = option;
  }
  void setMaxBodyBytes(int64_t bytes) override {
    if (auto* r = record()) r->maxBodyBytes = bytes;
  }
  // The record notes only that a sink was set; the request itself holds it.
  void setBodySink(std::shared_ptr<BodySink> sink) override {
    if (auto* r = record()) r->bodySink = sink != nullptr;
    sink_ = std::move(sink);
  }
  bool hasSink() const { return sink_ != nullptr; }
  // Hands the answer's body (a cut one's part) to the sink as the real client does: begin() at
  // the first byte, then pieces. False when the sink refused a piece.
  bool feedSink() {
    // A complete answer wins over a cut one, and fed_ limits this to one run, so the second pass
    // through deliver after a refusal sends nothing twice.
    const std::string& bytes = hasResponse_ ? response_ : partial_;
    if (!sink_ || bytes.empty() || fed_) return true;
    fed_ = true;
    const auto header = [this](std::string_view name) { return responseHeader(name); };
    // A sink that declines at begin() gets no pieces, yet this is no failure.
    if (!sink_->begin(status_, header)) return true;
    constexpr size_t kPiece = 16 * 1024;
    for (size_t at = 0; at < bytes.size(); at += kPiece) {
      if (!sink_->write(std::string_view(bytes).substr(at, kPiece))) return false;
    }
    return true;
  }

  void start() override {
    auto state = state_.lock();
    auto* r = record();
    if (!state || !r || r->started || r->cancelled) return;
    r->started = true;
    // From here the client keeps the request alive, so the caller may let go of it.
    state->inFlight[index_] = shared_from_this();
    state->applyRules(index_);
  }

  void cancel() override {
    // Clearing handler_ or the inFlight entry may release the last other reference, so this one
    // keeps the object alive until the end.
    auto self = shared_from_this();
    auto state = state_.lock();
    auto* r = record();
    if (!state || !r || r->cancelled) return;
    r->cancelled = true;
    handler_ = nullptr;
    state->inFlight.erase(index_);
  }

  const std::string& url() const override { return url_; }
  HttpMethod method() const override { return method_; }
  int errorCode() const override { return errorCode_; }
  int statusCode() const override { return status_; }
  std::string responseText() const override { return response_; }
  int64_t responseLength() const override { return static_cast<int64_t>(response_.size()); }

  // Null until a response is set, and also when the body goes to a sink.
  const BodyReader* responseBody() const override { return hasResponse_ && !sink_ ? &body_ : nullptr; }
  // Names compare without regard to case: asking for "etag" on "ETag: abc" finds the colon at 4,
  // the length of the name, and gives "abc". A missing header and an empty value both give an
  // empty string.
  std::string responseHeader(std::string_view name) const override {
    for (const auto& line : answerHeaders_) {
      const size_t colon = line.find(':');
      if (colon == std::string::npos || colon != name.size()) continue;
      bool same = true;
      for (size_t i = 0; i < colon && same; ++i)
        same = std::tolower(static_cast<unsigned char>(line[i])) == std::tolower(static_cast<unsigned char>(name[i]));
      if (same) return line.substr(line.find_first_not_of(' ', colon + 1) == std::string::npos
                                       ? line.size()
                                       : line.find_first_not_of(' ', colon + 1));
    }
    return "";
  }

  void invoke(const HttpEvent& event) {
    Handler handler = handler_;  // a copy: the handler may cancel, which clears handler_
    if (handler) handler(event, *this);
  }
  void releaseHandler() { handler_ = nullptr; }

  bool finished = false;
  void setResponse(int status, std::string body) {
    status_ = status;
    response_ = std::move(body);
    body_ = TextBody(response_);
    hasResponse_ = true;
  }
  void setError(int code) { errorCode_ = code; }
  void setAnswerHeaders(std::vector<std::string> headers) { answerHeaders_ = std::move(headers); }
  // A 2xx answer cut after `partial`.
  void setCut(int status, std::string partial, int code) {
    status_ = status;
    errorCode_ = code;
    partial_ = std::move(partial);
  }

 private:
  // Looked up afresh each time, because createRequest may move the records in memory.
  FakeHttpRecord* record() const {
    auto state = state_.lock();
    if (!state || index_ >= state->records.size()) return nullptr;
    return &state->records[index_];
  }

  std::weak_ptr<FakeHttpClient::State> state_;
  size_t index_;
  HttpMethod method_;
  std::string url_;
  Handler handler_;
  int status_ = 0;
  int errorCode_ = 0;
  std::string response_;
  TextBody body_{{}};  // over response_
  bool hasResponse_ = false;
  std::vector<std::string> answerHeaders_;
  std::string partial_;
  std::shared_ptr<BodySink> sink_;
  bool fed_ = false;
};

// Other is not final: the request stays open after it.
bool isFinal(HttpEventKind kind) { return kind == HttpEventKind::Completed || kind == HttpEventKind::Failed; }

}  // namespace

// Returns true once an event has gone out, even if it was replaced by a failure; an event for a
// cancelled, finished or released request is counted as dropped instead.
bool FakeHttpClient::State::deliver(size_t index, const HttpEvent& event,
                                    const std::function<void(FakeRequest&)>& apply) {
  if (index >= records.size() || !records[index].started) return false;
  auto request = requests[index].lock();
  if (records[index].cancelled || !request || request->finished) {
    ++records[index].dropped;
    return false;
  }
  const int64_t limit = records[index].maxBodyBytes;
  // apply is skipped here, so the oversized body is not stored. A limit of 10 fails 11 bytes but
  // lets 10 through; zero or less means no limit.
  if (event.kind == HttpEventKind::Completed && limit > 0 && event.bytesReceived > limit) {
    // The real client stops reading at the limit and ends the request as failed.
    return deliver(index, {HttpEventKind::Failed, "failed", 0, -1},
                   [](FakeRequest& r) { r.setError(kFakeBodyTooLarge); });
  }
  apply(*request);
  if (isFinal(event.kind) && request->hasSink() && !request->feedSink()) {
    request->setError(static_cast<int>(HttpError::Sink));
    // A refused piece turns a completion into a failure; one already failing just takes the sink's
    // error code and goes on.
    if (event.kind == HttpEventKind::Completed) {
      return deliver(index, {HttpEventKind::Failed, "failed", event.bytesReceived, -1}, [](FakeRequest&) {});
    }
  }
  // Logged after those replacements, so the log shows the event the handler sees.
  records[index].delivered.push_back(event.name);
  if (isFinal(event.kind)) {
    // Set before the handler runs, so an event delivered from inside it is dropped; the local
    // shared pointer keeps the request alive after the erase.
    request->finished = true;
    inFlight.erase(index);
  }
  request->invoke(event);
  if (isFinal(event.kind)) request->releaseHandler();
  return true;
}

void FakeHttpClient::State::schedule(double delay, std::function<void(State&)> fn) {
  // The id is known only after scheduleAfter returns, so the callback shares a holder filled in
  // afterwards. This needs the loop not to run the callback inside scheduleAfter, or the id would
  // be erased before it is inserted.
  auto id = std::make_shared<engine::TimerId>(0);
  *id = loop.scheduleAfter(delay, [this, id, fn = std::move(fn)] {
    // The loop may outlive the client; the destructor cancels what is still queued.
    timers.erase(*id);
    fn(*this);
  });
  timers.insert(*id);
}

void FakeHttpClient::State::applyRules(size_t index) { applyRules(index, records[index].url, 0); }

void FakeHttpClient::State::applyRules(size_t index, const std::string& url, int redirects) {
  // The first matching rule with uses left answers, so order matters. A negative count does not
  // run out; with no match the request stays in flight.
  for (auto& rule : rules) {
    if (rule.times == 0 || url.find(rule.urlContains) == std::string::npos) continue;
    if (rule.times > 0) --rule.times;
    // A copy, so changes below leave the rule as it was. A Resource is worked out against the
    // request's headers into a completed or failed reply.
    FakeHttpReply reply =
        rule.reply.kind == FakeHttpReply::Kind::Resource ? rule.reply.answerTo(records[index].headers) : rule.reply;
    if (reply.kind == FakeHttpReply::Kind::Never) return;
    // With a delay of 0.5 and three progress events, they come at 0.5, 1.0 and 1.5 and the end at
    // 2.0.
    double endsAt = rule.delay * (reply.progressCount + 1);
    if (reply.bytesPerSecond > 0 && reply.kind == FakeHttpReply::Kind::Completed) {
      // A slow line: the body takes its time after the first byte, and the request's time-out
      // cuts what has not arrived by then.
      const double needs = static_cast<double>(reply.body.size()) / reply.bytesPerSecond;
      // For 1000 bytes at 100 per second, delay 1 and time-out 5, the end would be at 11, so the
      // request fails at 5 with the first 400 bytes.
      const int timeout = records[index].timeout;
      endsAt = rule.delay + needs;
      if (timeout > 0 && endsAt > timeout) {
        const double arrived = std::max(0.0, (timeout - rule.delay) * reply.bytesPerSecond);
        reply.kind = FakeHttpReply::Kind::Failed;
        reply.errorCode = static_cast<int>(HttpError::Timeout);
        reply.partial = reply.body.substr(0, static_cast<size_t>(arrived));
        reply.body.clear();
        endsAt = timeout;
      }
    }
    if (reply.kind == FakeHttpReply::Kind::Redirect && records[index].followRedirects) {
      constexpr int kMaxRedirects = 5;  // as the real client
      // Five hops are followed; a sixth, or a target that is not allowed, ends in RefusedScheme.
      const bool follows = redirects < kMaxRedirects && isAllowedRedirect(url, reply.location);
      schedule(rule.delay, [index, reply, follows, redirects](State& s) {
        if (follows) {
          s.applyRules(index, reply.location, redirects + 1);
          return;
        }
        s.deliver(index, {HttpEventKind::Failed, "failed", 0, -1},
                  [](FakeRequest& r) { r.setError(static_cast<int>(HttpError::RefusedScheme)); });
      });
      return;
    }
    const int64_t total = reply.kind == FakeHttpReply::Kind::Completed ? static_cast<int64_t>(reply.body.size()) : -1;
    // The received count is just the step number, not a share of the body.
    for (int i = 1; i <= reply.progressCount; ++i) {
      schedule(rule.delay * i, [index, i, total](State& s) {
        HttpEvent e{HttpEventKind::Progress, "progress", i, total};
        s.deliver(index, e, [](FakeRequest&) {});
      });
    }
    schedule(endsAt, [index, reply](State& s) {
      switch (reply.kind) {
        // Reached only when redirects are not followed: the caller gets the redirect's own status
        // and Location header.
        case FakeHttpReply::Kind::Redirect:
        case FakeHttpReply::Kind::Completed:
          s.deliver(index, {HttpEventKind::Completed, "completed", static_cast<int64_t>(reply.body.size()), -1},
                    [&](FakeRequest& r) {
                      r.setResponse(reply.status, reply.body);
                      r.setAnswerHeaders(reply.headers);
                    });
          break;
        case FakeHttpReply::Kind::Failed:
          s.deliver(index, {HttpEventKind::Failed, "failed", static_cast<int64_t>(reply.partial.size()), -1},
                    [&](FakeRequest& r) {
                      r.setCut(reply.status, reply.partial, reply.errorCode);
                      r.setAnswerHeaders(reply.headers);
                    });
          break;
        case FakeHttpReply::Kind::Other:
          s.deliver(index, {HttpEventKind::Other, reply.name, 0, -1},
                    [&](FakeRequest& r) { r.setError(reply.errorCode); });
          break;
        case FakeHttpReply::Kind::Never:
        case FakeHttpReply::Kind::Resource:
          break;
      }
    });
    return;
  }
}

FakeHttpReply FakeHttpReply::completed(int status, std::string body) {
  FakeHttpReply r;
  r.kind = Kind::Completed;
  r.status = status;
  r.body = std::move(body);
  return r;
}

FakeHttpReply FakeHttpReply::failed(int errorCode) {
  FakeHttpReply r;
  r.kind = Kind::Failed;
  r.errorCode = errorCode;
  return r;
}

FakeHttpReply FakeHttpReply::other(std::string name, int errorCode) {
  FakeHttpReply r;
  r.kind = Kind::Other;
  r.name = std::move(name);
  r.errorCode = errorCode;
  return r;
}

// Relies on a default-built reply being of kind Never.
FakeHttpReply FakeHttpReply::never() { return FakeHttpReply{}; }

FakeHttpReply FakeHttpReply::redirect(int status, std::string location) {
  FakeHttpReply r;
  r.kind = Kind::Redirect;
  r.status = status;
  r.headers = {"Location: " + location};
  r.location = std::move(location);
  return r;
}

// Only a template: answerTo shapes it for each request, and a negative cutAfter means no cut.
FakeHttpReply FakeHttpReply::resource(std::string body, std::string etag, int64_t cutAfter) {
  FakeHttpReply r;
  r.kind = Kind::Resource;
  r.body = std::move(body);
  r.etag = std::move(etag);
  r.cutAfter = cutAfter;
  return r;
}

FakeHttpReply FakeHttpReply::answerTo(const std::vector<std::string>& requestHeaders) const {
  // Header names must match exactly, case included, with ": " after them.
  const auto header = [&](std::string_view name) -> std::optional<std::string> {
    for (const auto& line : requestHeaders)
      if (line.rfind(std::string(name) + ": ", 0) == 0) return line.substr(name.size() + 2);
    return std::nullopt;
  };
  const auto size = static_cast<int64_t>(body.size());
  FakeHttpReply out = completed(200, body);
  out.headers = {"ETag: " + etag};
  out.bytesPerSecond = bytesPerSecond;
  const auto range = header("Range");
  const auto ifRange = header("If-Range");
  int64_t from = 0;
  // Only open-ended ranges are honoured, and only if If-Range is absent or equals the current tag;
  // otherwise the whole body goes out with 200. For a ten-byte body, "bytes=4-" gives 206, six
  // bytes and "bytes 4-9/10".
  if (range && !ignoreRanges && (!ifRange || *ifRange == etag) && range->rfind("bytes=", 0) == 0 &&
      range->back() == '-') {
    from = std::stoll(range->substr(6));
    if (from >= size) {
      out = completed(416, "range not satisfiable");
      out.headers = {"Content-Range: bytes */" + std::to_string(size)};
      return out;
    }
    out.status = 206;
    out.body = body.substr(static_cast<size_t>(from));
    out.headers.push_back("Content-Range: bytes " + std::to_string(from) + "-" + std::to_string(size - 1) + "/" +
                          std::to_string(size));
  }
  // Counts from the start of this answer, not of the resource: with ten bytes and a cut of 3, a
  // request from 4 gets bytes 4 to 6, and the next from 7 completes, as its three bytes are not
  // above the cut.
  if (cutAfter >= 0 && cutAfter < static_cast<int64_t>(out.body.size())) {
    out.kind = Kind::Failed;
    out.errorCode = kFakeCutTransfer;
    out.partial = out.body.substr(0, static_cast<size_t>(cutAfter));
    out.body.clear();
  }
  return out;
}

FakeHttpClient::FakeHttpClient(engine::EventLoop& loop) : state_(std::make_shared<State>(loop)) {}

FakeHttpClient::~FakeHttpClient() {
  // Queued callbacks hold a bare pointer to State, so they must be cancelled before it goes.
  for (auto id : state_->timers) state_->loop.cancel(id);
  // Moved out so that requests still in flight are let go after the client has given up State;
  // whatever their handlers release then finds the client absent.
  auto inFlight = std::move(state_->inFlight);
  state_.reset();
}

std::shared_ptr<HttpRequest> FakeHttpClient::createRequest(HttpMethod method, const std::string& url,
                                                           HttpRequest::Handler handler) {
  const size_t index = state_->records.size();
  FakeHttpRecord record;
  record.method = method;
  record.url = url;
  state_->records.push_back(std::move(record));
  auto request = std::make_shared<FakeRequest>(state_, index, method, url, std::move(handler));
  // The client holds only a weak pointer until start(), so the caller must keep the request until
  // then.
  state_->requests.push_back(request);
  return request;
}

const std::vector<FakeHttpRecord>& FakeHttpClient::records() const { return state_->records; }

std::optional<size_t> FakeHttpClient::findLast(const std::string& part) const {
  for (size_t i = state_->records.size(); i-- > 0;) {
    if (state_->records[i].url.find(part) != std::string::npos) return i;
  }
  return std::nullopt;
}

std::shared_ptr<HttpRequest> FakeHttpClient::request(size_t index) const {
  return index < state_->requests.size() ? state_->requests[index].lock() : nullptr;
}

bool FakeHttpClient::deliverProgress(size_t index, int64_t bytesReceived, int64_t bytesTotal) {
  return state_->deliver(index, {HttpEventKind::Progress, "progress", bytesReceived, bytesTotal}, [](FakeRequest&) {});
}

bool FakeHttpClient::deliverCompleted(size_t index, int status, std::string body) {
  const auto length = static_cast<int64_t>(body.size());
  return state_->deliver(index, {HttpEventKind::Completed, "completed", length, length},
                         [&](FakeRequest& r) { r.setResponse(status, std::move(body)); });
}

bool FakeHttpClient::deliverFailed(size_t index, int errorCode) {
  return state_->deliver(index, {HttpEventKind::Failed, "failed", 0, -1},
                         [&](FakeRequest& r) { r.setError(errorCode); });
}

bool FakeHttpClient::deliverOther(size_t index, const std::string& name, int errorCode) {
  return state_->deliver(index, {HttpEventKind::Other, name, 0, -1}, [&](FakeRequest& r) { r.setError(errorCode); });
}

void FakeHttpClient::addRule(FakeHttpRule rule) { state_->rules.push_back(std::move(rule)); }
// Answers already queued still arrive, as they hold their own copy of the reply.
void FakeHttpClient::clearRules() { state_->rules.clear(); }

std::ostream& operator<<(std::ostream& out, const FakeHttpRecord& r) {
  out << "{" << methodName(r.method) << " " << r.url;
  for (const auto& h : r.headers) out << " [" << h << "]";
  // Shows the full size but at most the first 80 bytes.
  if (!r.body.empty()) out << " body=" << r.body.size() << "B:" << r.body.substr(0, 80);
  out << " timeout=" << r.timeout << " accept-encoding=" << r.acceptEncoding;
  if (!r.followRedirects) out << " no-redirects";
  if (r.maxBodyBytes) out << " max-body=" << r.maxBodyBytes;
  if (r.bodySink) out << " sink";
  out << (r.started ? " started" : " not-started") << (r.cancelled ? " cancelled" : "");
  out << " delivered=[";
  for (size_t i = 0; i < r.delivered.size(); ++i) out << (i ? "," : "") << r.delivered[i];
  out << "] dropped=" << r.dropped;
  return out << "}";
}

}  // namespace launcher::platform
