#pragma once
// Asynchronous HTTP client. Requests are created and driven on the main thread; every
// notification, and every call of a body sink, is delivered on the main thread between other
// work, one at a time, through the EventLoop the client was built with: a client's own threads
// touch no file the launcher stores. After cancel() a request delivers nothing more.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "launcher/platform/body.h"

namespace launcher::platform {

enum class HttpMethod { Get, Post };

// Takes a request's body piece by piece as it arrives (HttpRequest::setBodySink). Called on the
// main thread, one call at a time and in order (the curl client hands the pieces over from its
// transfer thread; a sink that falls behind holds the transfers back); the request's
// notifications come after the calls they follow. A body that has no byte (an empty answer)
// never reaches the sink.
class BodySink {
 public:
  virtual ~BodySink() = default;
  // The answer whose body begins: its status and its headers (`header` finds one by name, without
  // regard to case; "" when absent). True takes its body; false drops it (an error page). Main
  // thread.
  virtual bool begin(int status, const std::function<std::string(std::string_view name)>& header) = 0;
  // One piece of a taken body. False stops the transfer, which then ends "failed" with
  // HttpError::Sink (also when the piece was its last); the sink itself knows why. Main thread.
  virtual bool write(std::string_view piece) = 0;
};

// The notification kinds the launcher tells apart. Other carries everything else (for example a
// state change) and comes only from clients that have such notifications (the curl client sends
// none); the request's errorCode() says whether it reports a failure. A Progress tells the count
// when it is delivered: a client may fold many pieces into one, so their number says nothing of
// the body's pieces.
enum class HttpEventKind { Progress, Completed, Failed, Other };

// Why a transfer failed, as errorCode() reports it. A client translates its own codes once; a
// code outside this list reads as Transport.
enum class HttpError {
  None = 0,
  Timeout,        // past the request's time-out
  CannotResolve,  // the host name did not resolve
  CannotConnect,  // no connection to the host
  Untrusted,      // TLS: the peer's certificate or name was not trusted
  TooLarge,       // the body passed the accepted size
  NoAnswer,       // the connection closed before any response
  Truncated,      // the body ended before its announced length
  Setup,          // the client could not set the transfer up
  RefusedScheme,  // the URL or a redirect named a scheme not allowed (see isAllowedRedirect)
  Transport,      // any other transport failure
  Sink,           // the body sink refused a piece (the store failed, not the network)
};

struct HttpEvent {
  HttpEventKind kind = HttpEventKind::Other;
  std::string name;          // "progress", "completed", "failed", or the other kind's name
  int64_t bytesReceived = 0; // body bytes so far (progress)
  int64_t bytesTotal = -1;   // Content-Length when known
};

// Whether a redirect from `from` to `to` may be followed: only to an http or https URL, and from
// https only to https, so what was asked over TLS never comes over plain http. Any thread.
bool isAllowedRedirect(std::string_view from, std::string_view to);

// Main thread, every method; the handler is called there too.
class HttpRequest {
 public:
  using Handler = std::function<void(const HttpEvent&, HttpRequest&)>;
  virtual ~HttpRequest() = default;

  // Set-up, before start(). A header is one "Name: value" line, sent even when the value is
  // empty; headers are sent in the order added.
  virtual void addHeader(const std::string& line) = 0;
  virtual void setBody(std::string body) = 0;
  // Seconds for the whole transfer, connection set-up included; 0 keeps the client's default.
  // Past it the request ends with "failed".
  virtual void setTimeout(int seconds) = 0;
  // 1 asks for every content encoding the client can decode; 0 for none.
  virtual void setAcceptEncoding(int option) = 0;
  // Whether a redirect answer is followed (the default) or delivered as it is, so headers such as
  // keys never travel to the host a redirect names. A redirect that isAllowedRedirect refuses
  // ends the request with "failed" (HttpError::RefusedScheme).
  virtual void setFollowRedirects(bool follow) { (void)follow; }
  // Largest body accepted (after decoding); a longer response ends with "failed". 0 keeps the
  // client's limit. An implementation without limits may ignore it.
  virtual void setMaxBodyBytes(int64_t bytes) { (void)bytes; }
  // Where the body goes as it arrives, instead of the request's memory (see BodySink): the
  // caller stores it, so the client writes no file of its own. Before start(). A request with a
  // sink has no responseBody() or responseText(); responseLength() still counts.
  // The sink is called on the main thread (BodySink).
  virtual void setBodySink(std::shared_ptr<BodySink> sink) = 0;
  virtual void start() = 0;
  // Stops the transfer and releases it; no notification follows. Safe to call more than once.
  virtual void cancel() = 0;

  virtual const std::string& url() const = 0;
  virtual HttpMethod method() const = 0;
  // 0 while nothing failed; a non-zero transport error code after a failure or a time-out.
  virtual int errorCode() const = 0;
  // errorCode() read as an HttpError.
  HttpError error() const;
  // The response status code; 0 before a response arrived.
  virtual int statusCode() const = 0;
  // The body (decoded if the server used a content encoding). Large bodies live in a temp file;
  // responseText() then reads it into memory, so callers of big files give a body sink instead.
  virtual std::string responseText() const = 0;
  virtual int64_t responseLength() const = 0;

  // The body as responseText() gives it, for reading piece by piece; null before completion and
  // after cancel(). Valid while the request lives.
  virtual const BodyReader* responseBody() const = 0;

  // A header of the answer (the last one, after redirects), its name matched without regard to
  // case; "" when absent or before an answer began. Kept after "failed", so a cut answer still
  // tells its validator (ETag, Last-Modified) and Content-Range.
  virtual std::string responseHeader(std::string_view name) const {
    (void)name;
    return "";
  }
};

// Main thread, every method.
class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // The request is not started; the caller sets it up and calls start(). The client keeps a
  // started request alive until it has delivered its last notification or been cancelled.
  virtual std::shared_ptr<HttpRequest> createRequest(HttpMethod method, const std::string& url,
                                                     HttpRequest::Handler handler) = 0;
};

}  // namespace launcher::platform
