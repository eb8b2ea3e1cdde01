#include "launcher/platform/desktop/curl_http.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <functional>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "launcher/formats/temp_name.h"
#include "launcher/platform/desktop/atomic_file.h"
#include "launcher/platform/desktop/file_offset.h"

namespace launcher::platform {

namespace {

// curl drops a "Name:" line with nothing after the colon (that form removes a header); "Name;"
// is how it sends the header with an empty value.
std::string curlHeaderLine(const std::string& line) {
  const size_t colon = line.find(':');
  if (colon == std::string::npos || colon == 0) return line;
  if (line.find_first_not_of(" \t", colon + 1) != std::string::npos) return line;
  return line.substr(0, colon) + ";";
}

// curl's results as the launcher tells them apart.
HttpError errorOf(CURLcode result) {
  switch (result) {
    case CURLE_OK:
      return HttpError::None;
    case CURLE_OPERATION_TIMEDOUT:
      return HttpError::Timeout;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return HttpError::CannotResolve;
    case CURLE_COULDNT_CONNECT:
      return HttpError::CannotConnect;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
      return HttpError::Untrusted;
    case CURLE_FILESIZE_EXCEEDED:
      return HttpError::TooLarge;
    case CURLE_GOT_NOTHING:
      return HttpError::NoAnswer;
    case CURLE_PARTIAL_FILE:
      return HttpError::Truncated;
    case CURLE_FAILED_INIT:
      return HttpError::Setup;
    case CURLE_UNSUPPORTED_PROTOCOL:
      return HttpError::RefusedScheme;
    default:
      return HttpError::Transport;
  }
}

void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

constexpr char kSpillPrefix[] = "http-";
// More than the most download workers a run may have.
constexpr long kKeptConnections = 80;

// Spill files of a process that ended without cleaning up (a crash, a kill) would stay forever.
void removeLeftoverSpills(const std::string& folder) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.size() == sizeof kSpillPrefix - 1 + 6 && name.rfind(kSpillPrefix, 0) == 0) {
      std::filesystem::remove(entry.path(), ec);
    }
  }
}

// Certificates of extra authorities, added to the trust store of every TLS connection beside the
// system's (CURLOPT_CAINFO would replace those).
class ExtraAuthorities {
 public:
  // Every certificate of the PEM text; empty when it holds none.
  static std::shared_ptr<const ExtraAuthorities> parse(const std::string& pem) {
    auto out = std::shared_ptr<ExtraAuthorities>(new ExtraAuthorities);
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (!bio) return out;
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) out->certs_.push_back(cert);
    BIO_free(bio);
    ERR_clear_error();  // the read that ends the loop leaves "no start line" behind
    return out;
  }
  ~ExtraAuthorities() {
    for (X509* c : certs_) X509_free(c);
  }
  ExtraAuthorities(const ExtraAuthorities&) = delete;
  ExtraAuthorities& operator=(const ExtraAuthorities&) = delete;

  bool empty() const { return certs_.empty(); }

  // CURLOPT_SSL_CTX_FUNCTION, on the background thread before each TLS handshake.
  static CURLcode addToContext(CURL*, void* sslCtx, void* self) {
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslCtx));
    for (X509* c : static_cast<const ExtraAuthorities*>(self)->certs_) X509_STORE_add_cert(store, c);
    ERR_clear_error();  // a certificate the store already holds is no failure
    return CURLE_OK;
  }

 private:
  ExtraAuthorities() = default;
  std::vector<X509*> certs_;
};

// A body that outgrew memory, in a temp file that disappears with this object.
class SpillFile {
 public:
  static std::unique_ptr<SpillFile> create(const std::string& folder) {
    std::string name = folder + "/" + kSpillPrefix + "XXXXXX";
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return nullptr;
    // Readable like any other saved file once it is linked into place.
    ::fchmod(fd, 0644);
    return std::unique_ptr<SpillFile>(new SpillFile(fd, std::move(name)));
  }
  ~SpillFile() {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  SpillFile(const SpillFile&) = delete;
  SpillFile& operator=(const SpillFile&) = delete;

  bool append(const char* data, size_t size) { return writeAll(fd_, data, size); }
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }

 private:
  SpillFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::string path_;
};

// The header lines of one answer as name and value.
using ResponseHeaders = std::vector<std::pair<std::string, std::string>>;

std::string headerValue(const ResponseHeaders& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (k.size() == name.size() && std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        }))
      return v;
  }
  return "";
}

struct Body final : BodyReader {
  std::string memory;
  std::unique_ptr<SpillFile> spill;  // set once the body outgrew memory; memory is then empty
  int64_t length = 0;

  // Calls `piece` with the body in order; false when reading the spill file failed.
  bool forEachPiece(const Sink& piece, uint64_t from = 0) const override {
    if (!spill) return from <= memory.size() && piece(std::string_view(memory).substr(static_cast<size_t>(from)));
    char buf[64 * 1024];
    off_t offset = 0;
    if (!toFileOffset(from, &offset)) return false;
    for (;;) {
      const ssize_t n = ::pread(spill->fd(), buf, sizeof buf, offset);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return false;
      if (n == 0) return true;
      if (!piece(std::string_view(buf, static_cast<size_t>(n)))) return false;
      offset += n;
    }
  }
};

// Written by the background thread, read on the main thread for progress notifications.
struct ProgressCell {
  std::atomic<int64_t> received{0};
  std::atomic<int64_t> total{-1};
  // Set while the request is named in the ProgressMailbox and not yet read.
  std::atomic<bool> pending{false};
  // Set on the main thread when the request's body sink refused a piece: the transfer stops at
  // its next piece.
  std::atomic<bool> sinkRefused{false};
};

// A piece of a body that goes to a sink, carried to the main thread; the first of an answer
// carries its status and headers for BodySink::begin.
struct BodyPiece {
  uint64_t id = 0;
  bool first = false;
  int status = 0;
  ResponseHeaders headers;
  std::string bytes;
};

// Sink bodies beyond this many bytes wait on the main thread to take them: the background thread
// holds its transfers until it has.
constexpr size_t kMaxQueuedBodyBytes = size_t{8} << 20;

// What the background thread hands the main thread: requests with progress it has not read, and
// the pieces of bodies that go to sinks, which the main thread writes, so the background thread
// writes no file of a sink's. Handed over once per turn of the background thread: one delivery at
// most waits on the loop for the whole client, and it reads the latest counters when it runs, so
// a fast body costs a wake-up of the loop per turn at most, not one per piece.
struct ProgressMailbox {
  std::mutex mu;
  std::condition_variable taken;  // the main thread took the pieces, or the client is closing
  std::vector<uint64_t> ids;      // each request once (ProgressCell::pending)
  std::vector<BodyPiece> pieces;
  // Bytes of pieces queued or taken but not yet written by their sinks: what the background
  // thread waits on, so the pieces held never pass kMaxQueuedBodyBytes.
  size_t queuedBytes = 0;
  bool waiting = false;  // the background thread waits for queuedBytes to drop
  bool posted = false;   // a delivery waits on the loop
  bool closed = false;  // the client is going away: no piece is taken any more
};

// What a finished transfer hands to the main thread.
struct Outcome {
  int status = 0;
  int errorCode = 0;  // an HttpError, translated from curl's result once
  Body body;
  ResponseHeaders headers;
};

// A transfer as the background thread owns it, from curl_multi_add_handle to its end.
struct Transfer {
  uint64_t id = 0;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  std::string spillFolder;
  int64_t spillThreshold = 0;
  int64_t maxBody = 0;  // 0: no limit
  Body body;
  bool tooLarge = false;
  // An error answer (not 2xx) longer than the limit: read no further, deliver its status.
  bool errorBodyCut = false;
  std::shared_ptr<ProgressCell> progress;
  // The background thread's list of requests that made progress this turn.
  std::vector<uint64_t>* progressed = nullptr;
  std::shared_ptr<const ExtraAuthorities> authorities;  // null: the system's alone
  ResponseHeaders answerHeaders;  // of the latest answer
  // Whether the body goes to a sink (HttpRequest::setBodySink) instead of `body`: its pieces go
  // to the main thread through `queueBody`, which false when the client is closing.
  bool hasSink = false;
  std::function<bool(BodyPiece)> queueBody;
  bool sinkAsked = false;   // the answer whose body arrives has been handed over
  bool sinkStopped = false; // the sink refused a piece, or the client closed

  ~Transfer() {
    if (easy) curl_easy_cleanup(easy);
    curl_slist_free_all(headers);
  }

  size_t store(const char* data, size_t size) {
    if (maxBody > 0 && body.length + static_cast<int64_t>(size) > maxBody) {
      long status = 0;
      curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
      // The limit is about the content asked for; a 404 page longer than a small file still
      // tells its status.
      (status >= 200 && status < 300 ? tooLarge : errorBodyCut) = true;
      return 0;
    }
    if (hasSink) return toSink(data, size);
    if (!body.spill && body.length + static_cast<int64_t>(size) > spillThreshold) {
      body.spill = SpillFile::create(spillFolder);
      if (!body.spill || !body.spill->append(body.memory.data(), body.memory.size())) return 0;
      std::string().swap(body.memory);
    }
    if (body.spill) {
      if (!body.spill->append(data, size)) return 0;
    } else {
      body.memory.append(data, size);
    }
    body.length += static_cast<int64_t>(size);
    reportProgress();
    return size;
  }

  size_t toSink(const char* data, size_t size) {
    BodyPiece piece;
    piece.id = id;
    if (!sinkAsked) {
      long status = 0;
      curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
      sinkAsked = true;
      piece.first = true;
      piece.status = static_cast<int>(status);
      piece.headers = answerHeaders;
    }
    piece.bytes.assign(data, size);
    if (progress->sinkRefused.load() || !queueBody(std::move(piece))) {
      sinkStopped = true;
      return 0;
    }
    body.length += static_cast<int64_t>(size);
    reportProgress();
    return size;
  }

  void reportProgress() {
    curl_off_t total = -1;
    if (curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &total) == CURLE_OK) {
      progress->total.store(total);
    }
    progress->received.store(body.length);
    if (!progress->pending.exchange(true)) progressed->push_back(id);
  }

  static size_t onBody(char* data, size_t size, size_t count, void* self) {
    return static_cast<Transfer*>(self)->store(data, size * count);
  }

  // One header line; a status line starts the headers of a new answer (a redirect, a 100).
  static size_t onHeader(char* data, size_t size, size_t count, void* self) {
    auto& headers = static_cast<Transfer*>(self)->answerHeaders;
    std::string_view line(data, size * count);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.rfind("HTTP/", 0) == 0) {
      headers.clear();
    } else if (const size_t colon = line.find(':'); colon != std::string_view::npos && colon > 0) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    return size * count;
  }
};

class CurlRequest;

}  // namespace

// Main-thread state of the client. Requests and queued deliveries hold it weakly, so once the
// client is gone they find nothing to deliver to.
struct CurlHttpClient::Core {
  Core(engine::EventLoop& l, std::string folder, CurlHttpOptions o)
      : loop(l), tempFolder(std::move(folder)), options(o) {}
  engine::EventLoop& loop;
  std::string tempFolder;
  CurlHttpOptions options;
  std::shared_ptr<const ExtraAuthorities> authorities;  // null: the system's alone
  std::string setupError;
  Worker* worker = nullptr;
  uint64_t nextId = 0;
  // Started requests that have not yet delivered their last notification nor been cancelled.
  std::unordered_map<uint64_t, std::shared_ptr<CurlRequest>> active;

  void deliverProgress(ProgressMailbox& mailbox);
  // Hands the pieces the background thread queued to their requests' sinks.
  void feedSinks(ProgressMailbox& mailbox);
  void deliverOutcome(uint64_t id, const std::shared_ptr<Outcome>& outcome);
};

// The background thread and its multi handle. The main thread talks to it only through the
// command lists under `mu_` and curl_multi_wakeup.
class CurlHttpClient::Worker {
 public:
  Worker(engine::EventLoop& loop, std::weak_ptr<Core> core) : loop_(loop), core_(std::move(core)) {
    multi_ = curl_multi_init();
    // Concurrent requests to an HTTP/2 host become streams of one connection.
    curl_multi_setopt(multi_, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
    // Idle connections kept for reuse. The default follows the number of transfers under way,
    // which drops between the workers' steps and would close kept HTTP/1.1 connections.
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, kKeptConnections);
    // The multi shares connections but not TLS sessions: without the share each new easy handle
    // would do a full handshake on every new connection. Only the background thread uses it.
    share_ = curl_share_init();
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    thread_ = std::thread([this] { run(); });
  }
  ~Worker() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopping_ = true;
    }
    {
      // A transfer waiting for the main thread to take its pieces waits no more.
      std::lock_guard<std::mutex> lock(mailbox_->mu);
      mailbox_->closed = true;
    }
    mailbox_->taken.notify_all();
    curl_multi_wakeup(multi_);
    thread_.join();
    curl_multi_cleanup(multi_);
    curl_share_cleanup(share_);
  }

  void add(std::unique_ptr<Transfer> transfer) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      adds_.push_back(std::move(transfer));
    }
    curl_multi_wakeup(multi_);
  }

  void cancel(uint64_t id) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      cancels_.push_back(id);
    }
    curl_multi_wakeup(multi_);
  }

  int64_t connections() const { return connections_.load(); }
  const std::shared_ptr<ProgressMailbox>& mailbox() const { return mailbox_; }
  int64_t bodyBytes() const { return bodyBytes_.load(); }

 private:
  void run() {
    for (;;) {
      std::vector<std::unique_ptr<Transfer>> adds;
      std::vector<uint64_t> cancels;
      bool stop;
      {
        std::lock_guard<std::mutex> lock(mu_);
        adds.swap(adds_);
        cancels.swap(cancels_);
        stop = stopping_;
      }
      if (stop) break;
      // Adds first, so a request cancelled right after start() is found and dropped.
      for (auto& t : adds) begin(std::move(t));
      for (uint64_t id : cancels) drop(id);
      int stillRunning = 0;
      curl_multi_perform(multi_, &stillRunning);
      // Before the outcomes, so a request's progress never comes after its end.
      handOverProgress();
      collectFinished();
      curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }
    for (auto& [id, t] : running_) curl_multi_remove_handle(multi_, t->easy);
    running_.clear();
  }

  // The requests that made progress this turn go to the mailbox; the loop is woken only when
  // no delivery waits there already.
  void handOverProgress() {
    if (progressed_.empty()) return;
    std::lock_guard<std::mutex> lock(mailbox_->mu);
    mailbox_->ids.insert(mailbox_->ids.end(), progressed_.begin(), progressed_.end());
    progressed_.clear();
    postDeliveryLocked();
  }

  // With the mailbox's lock held: one delivery waits on the loop.
  void postDeliveryLocked() {
    if (mailbox_->posted) return;
    mailbox_->posted = true;
    loop_.post([core = core_, mailbox = mailbox_] {
      if (auto c = core.lock()) c->deliverProgress(*mailbox);
    });
  }

  // A piece for a sink joins the mailbox, after the main thread has taken enough of the earlier
  // ones. False when the client is closing.
  bool queueBody(BodyPiece piece) {
    std::unique_lock<std::mutex> lock(mailbox_->mu);
    if (mailbox_->queuedBytes >= kMaxQueuedBodyBytes && !mailbox_->closed) {
      postDeliveryLocked();
      mailbox_->waiting = true;
      // Until half is taken, so a sink that keeps up with the line wakes this thread seldom.
      mailbox_->taken.wait(lock, [this] { return mailbox_->closed || mailbox_->queuedBytes <= kMaxQueuedBodyBytes / 2; });
      mailbox_->waiting = false;
    }
    if (mailbox_->closed) return false;
    mailbox_->queuedBytes += piece.bytes.size();
    mailbox_->pieces.push_back(std::move(piece));
    return true;
  }

  void begin(std::unique_ptr<Transfer> t) {
    // Set here rather than on the main thread, so the share is never touched from two threads.
    curl_easy_setopt(t->easy, CURLOPT_SHARE, share_);
    t->progressed = &progressed_;
    if (t->hasSink) t->queueBody = [this](BodyPiece piece) { return queueBody(std::move(piece)); };
    if (curl_multi_add_handle(multi_, t->easy) != CURLM_OK) {
      post(std::move(t), CURLE_FAILED_INIT);  // reported as HttpError::Setup
      return;
    }
    const uint64_t id = t->id;
    running_.emplace(id, std::move(t));
  }

  void drop(uint64_t id) {
    auto it = running_.find(id);
    if (it == running_.end()) return;
    curl_multi_remove_handle(multi_, it->second->easy);
    running_.erase(it);
  }

  void collectFinished() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      // The message dies with remove_handle; take what is needed first.
      CURL* easy = msg->easy_handle;
      const CURLcode result = msg->data.result;
      Transfer* raw = nullptr;
      curl_easy_getinfo(easy, CURLINFO_PRIVATE, &raw);
      curl_multi_remove_handle(multi_, easy);
      auto node = running_.extract(raw->id);
      if (node.empty()) continue;
      post(std::move(node.mapped()), result);
    }
  }

  // The one place where a curl result becomes the request's error code.
  static int errorCodeFor(const Transfer& t, CURLcode result) {
    if (result == CURLE_OK || t.errorBodyCut) return 0;
    if (t.tooLarge) return static_cast<int>(HttpError::TooLarge);
    if (t.sinkStopped) return static_cast<int>(HttpError::Sink);
    return static_cast<int>(errorOf(result));
  }

  void post(std::unique_ptr<Transfer> t, CURLcode result) {
    auto outcome = std::make_shared<Outcome>();
    long status = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    long opened = 0;
    if (curl_easy_getinfo(t->easy, CURLINFO_NUM_CONNECTS, &opened) == CURLE_OK) connections_ += opened;
    curl_off_t received = 0;
    if (curl_easy_getinfo(t->easy, CURLINFO_SIZE_DOWNLOAD_T, &received) == CURLE_OK) bodyBytes_ += received;
    outcome->status = static_cast<int>(status);
    outcome->errorCode = errorCodeFor(*t, result);
    outcome->headers = std::move(t->answerHeaders);
    if (outcome->errorCode == 0) outcome->body = std::move(t->body);
    // The sink took the bytes; the count stays for responseLength().
    if (t->hasSink) outcome->body.length = t->body.length;
    const uint64_t id = t->id;
    t.reset();
    loop_.post([core = core_, id, outcome] {
      if (auto c = core.lock()) c->deliverOutcome(id, outcome);
    });
  }

  engine::EventLoop& loop_;
  std::weak_ptr<Core> core_;
  CURLM* multi_ = nullptr;
  CURLSH* share_ = nullptr;
  std::mutex mu_;
  std::vector<std::unique_ptr<Transfer>> adds_;
  std::vector<uint64_t> cancels_;
  bool stopping_ = false;
  std::unordered_map<uint64_t, std::unique_ptr<Transfer>> running_;  // background thread only
  std::vector<uint64_t> progressed_;                                   // background thread only
  std::shared_ptr<ProgressMailbox> mailbox_ = std::make_shared<ProgressMailbox>();
  std::atomic<int64_t> connections_{0};
  std::atomic<int64_t> bodyBytes_{0};
  std::thread thread_;
};

namespace {

class CurlRequest final : public HttpRequest, public std::enable_shared_from_this<CurlRequest> {
 public:
  CurlRequest(std::weak_ptr<CurlHttpClient::Core> core, uint64_t id, HttpMethod method, std::string url,
              Handler handler)
      : core_(std::move(core)), id_(id), method_(method), url_(std::move(url)), handler_(std::move(handler)) {}

  void addHeader(const std::string& line) override { headers_.push_back(line); }
  void setBody(std::string body) override { body_ = std::move(body); }
  void setTimeout(int seconds) override { timeout_ = std::max(0, seconds); }
  void setAcceptEncoding(int option) override { acceptEncoding_ = option; }
  void setFollowRedirects(bool follow) override { followRedirects_ = follow; }
  void setMaxBodyBytes(int64_t bytes) override { maxBody_ = std::max<int64_t>(0, bytes); }
  void setBodySink(std::shared_ptr<BodySink> sink) override { sink_ = std::move(sink); }

  void start() override {
    if (started_ || cancelled_) return;
    auto core = core_.lock();
    if (!core || !core->worker) return;
    started_ = true;
    auto transfer = makeTransfer(*core);
    if (!transfer) {
      // No easy handle: report it like any other transport failure, on the loop.
      auto outcome = std::make_shared<Outcome>();
      outcome->errorCode = static_cast<int>(HttpError::Setup);
      core->active[id_] = shared_from_this();
      core->loop.post([weak = core_, id = id_, outcome] {
        if (auto c = weak.lock()) c->deliverOutcome(id, outcome);
      });
      return;
    }
    core->active[id_] = shared_from_this();
    core->worker->add(std::move(transfer));
  }

  void cancel() override {
    if (cancelled_) return;
    auto self = shared_from_this();  // the client's map may hold the last reference
    cancelled_ = true;
    outcome_.reset();
    failed_.reset();
    handler_ = nullptr;
    auto core = core_.lock();
    if (!core) return;
    if (started_ && !finished_ && core->worker) core->worker->cancel(id_);
    core->active.erase(id_);
  }

  // The client is going away: nothing will be delivered, so the handler (which may hold this
  // request through its owner) is released now. Main thread.
  void abandon() {
    cancelled_ = true;
    handler_ = nullptr;
  }

  const std::string& url() const override { return url_; }
  HttpMethod method() const override { return method_; }
  int errorCode() const override { return errorCode_; }
  int statusCode() const override { return status_; }

  std::string responseText() const override {
    std::string out;
    if (!outcome_) return out;
    out.reserve(static_cast<size_t>(outcome_->body.length));
    outcome_->body.forEachPiece([&out](std::string_view piece) {
      out.append(piece);
      return true;
    });
    return out;
  }

  int64_t responseLength() const override { return outcome_ ? outcome_->body.length : 0; }

  const BodyReader* responseBody() const override { return outcome_ && !sink_ ? &outcome_->body : nullptr; }
  std::string responseHeader(std::string_view name) const override {
    const Outcome* answer = outcome_ ? outcome_.get() : failed_.get();
    return answer ? headerValue(answer->headers, name) : "";
  }

  // Main thread: a piece of this request's body for its sink. A refused piece stops the transfer
  // (at its next piece on the background thread) and makes its end "failed" (HttpError::Sink).
  void feedSink(const BodyPiece& piece) {
    if (cancelled_ || finished_ || !sink_ || sinkRefused_) return;
    if (piece.first) {
      sinkTakes_ = sink_->begin(piece.status, [&piece](std::string_view name) { return headerValue(piece.headers, name); });
    }
    if (!sinkTakes_ || piece.bytes.empty() || sink_->write(piece.bytes)) return;
    sinkRefused_ = true;
    progress_->sinkRefused.store(true);
  }

  // Main thread, from the loop.
  void deliverProgress() {
    progress_->pending.store(false);
    if (cancelled_ || finished_) return;
    HttpEvent event;
    event.kind = HttpEventKind::Progress;
    event.name = "progress";
    event.bytesReceived = progress_->received.load();
    event.bytesTotal = progress_->total.load();
    // A notification posted while the previous one was being read carries nothing new.
    if (event.bytesReceived == lastProgressDelivered_) return;
    lastProgressDelivered_ = event.bytesReceived;
    invoke(event);
  }

  void deliverOutcome(std::shared_ptr<Outcome> outcome) {
    if (cancelled_ || finished_) return;
    finished_ = true;
    status_ = outcome->status;
    // A sink that refused the last piece does so after the transfer ended well.
    errorCode_ = sinkRefused_ ? static_cast<int>(HttpError::Sink) : outcome->errorCode;
    HttpEvent event;
    event.bytesReceived = outcome->body.length;
    event.bytesTotal = progress_->total.load();
    if (errorCode_ == 0) {
      event.kind = HttpEventKind::Completed;
      event.name = "completed";
      outcome_ = std::move(outcome);
    } else {
      event.kind = HttpEventKind::Failed;
      event.name = "failed";
      failed_ = std::move(outcome);
    }
    invoke(event);
    // Release the handler so captures of this request do not keep it alive forever.
    handler_ = nullptr;
  }

 private:
  void invoke(const HttpEvent& event) {
    // A copy: the handler may cancel this request, which clears handler_.
    Handler handler = handler_;
    if (handler) handler(event, *this);
  }

  int64_t effectiveMaxBody(const CurlHttpOptions& options) const {
    if (maxBody_ > 0 && options.maxBodyBytes > 0) return std::min(maxBody_, options.maxBodyBytes);
    return maxBody_ > 0 ? maxBody_ : options.maxBodyBytes;
  }

  std::unique_ptr<Transfer> makeTransfer(CurlHttpClient::Core& core) {
    auto t = std::make_unique<Transfer>();
    t->easy = curl_easy_init();
    if (!t->easy) return nullptr;
    t->id = id_;
    t->spillFolder = core.tempFolder;
    t->spillThreshold = std::max<int64_t>(0, core.options.spillThresholdBytes);
    t->maxBody = effectiveMaxBody(core.options);
    t->progress = progress_;
    t->authorities = core.authorities;
    t->hasSink = sink_ != nullptr;

    CURL* e = t->easy;
    curl_easy_setopt(e, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::onBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    // What was asked over TLS never comes over plain http (isAllowedRedirect).
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, isAllowedRedirect(url_, "http://") ? "http,https" : "https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, followRedirects_ ? 1L : 0L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    if (t->authorities) {
      curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &ExtraAuthorities::addToContext);
      curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, t->authorities.get());
    }
    // An https request to a host whose connection is still being set up waits to share it
    // (HTTP/2) instead of opening one more. Never for http://, where curl would then queue the
    // requests on one HTTP/1.1 connection instead of opening one each.
    if (url_.rfind("https://", 0) == 0) curl_easy_setopt(e, CURLOPT_PIPEWAIT, 1L);
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 128L * 1024);
    curl_easy_setopt(e, CURLOPT_USERAGENT, "launcher");

    const int timeout = timeout_ > 0 ? timeout_ : std::max(0, core.options.defaultTimeoutSeconds);
    curl_easy_setopt(e, CURLOPT_TIMEOUT, static_cast<long>(timeout));
    // A request's own time-out covers the whole transfer, connection set-up included.
    int connectTimeout = timeout_ > 0 ? timeout_ : std::max(0, core.options.connectTimeoutSeconds);
    if (timeout > 0 && (connectTimeout == 0 || connectTimeout > timeout)) connectTimeout = timeout;
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT, static_cast<long>(connectTimeout));
    // The body limit is enforced as the body arrives (Transfer::store), not from Content-Length,
    // so an error answer longer than the limit still delivers its status.
    if (core.options.lowSpeedBytesPerSecond > 0 && core.options.lowSpeedSeconds > 0) {
      curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(core.options.lowSpeedBytesPerSecond));
      curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(core.options.lowSpeedSeconds));
    }
    // "" lets curl offer and decode every encoding it was built with.
    if (acceptEncoding_ == 1) curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");

    if (method_ == HttpMethod::Post) {
      curl_easy_setopt(e, CURLOPT_POST, 1L);
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_.size()));
      curl_easy_setopt(e, CURLOPT_COPYPOSTFIELDS, body_.c_str());
    } else {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    }

    bool hasExpect = false;
    for (const auto& line : headers_) {
      t->headers = curl_slist_append(t->headers, curlHeaderLine(line).c_str());
      hasExpect = hasExpect || line.rfind("Expect:", 0) == 0;
    }
    // Waiting for "100 Continue" only adds a round trip for the small bodies sent here.
    if (method_ == HttpMethod::Post && !hasExpect) t->headers = curl_slist_append(t->headers, "Expect:");
    if (t->headers) curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headers);
    return t;
  }

  std::weak_ptr<CurlHttpClient::Core> core_;
  const uint64_t id_;
  const HttpMethod method_;
  const std::string url_;
  Handler handler_;
  std::vector<std::string> headers_;
  std::string body_;
  int timeout_ = 0;
  int acceptEncoding_ = 0;
  bool followRedirects_ = true;
  int64_t maxBody_ = 0;
  std::shared_ptr<BodySink> sink_;
  bool sinkTakes_ = false;    // the sink took the answer's body (BodySink::begin)
  bool sinkRefused_ = false;  // and then refused a piece
  bool started_ = false;
  bool cancelled_ = false;
  bool finished_ = false;
  int status_ = 0;
  int errorCode_ = 0;
  std::shared_ptr<ProgressCell> progress_ = std::make_shared<ProgressCell>();
  int64_t lastProgressDelivered_ = -1;
  std::shared_ptr<Outcome> outcome_;
  std::shared_ptr<Outcome> failed_;  // a failed transfer's answer: its headers
};

}  // namespace

void CurlHttpClient::Core::feedSinks(ProgressMailbox& mailbox) {
  std::vector<BodyPiece> pieces;
  {
    std::lock_guard<std::mutex> lock(mailbox.mu);
    pieces.swap(mailbox.pieces);
  }
  for (BodyPiece& piece : pieces) {
    auto it = active.find(piece.id);
    if (it != active.end()) {  // else cancelled meanwhile
      auto request = it->second;
      request->feedSink(piece);
    }
    // Each piece leaves memory as it is written, and lets the background thread go on.
    const size_t bytes = piece.bytes.size();
    std::string().swap(piece.bytes);
    std::lock_guard<std::mutex> lock(mailbox.mu);
    mailbox.queuedBytes -= bytes;
    if (mailbox.waiting && mailbox.queuedBytes <= kMaxQueuedBodyBytes / 2) mailbox.taken.notify_all();
  }
}

void CurlHttpClient::Core::deliverProgress(ProgressMailbox& mailbox) {
  std::vector<uint64_t> ids;
  {
    std::lock_guard<std::mutex> lock(mailbox.mu);
    ids.swap(mailbox.ids);
    mailbox.posted = false;
  }
  // The pieces first: a request's progress never comes before the bytes it counts.
  feedSinks(mailbox);
  for (uint64_t id : ids) {
    auto it = active.find(id);
    if (it == active.end()) continue;  // cancelled or ended meanwhile
    auto request = it->second;         // survives a cancel from inside the handler
    request->deliverProgress();
  }
}

void CurlHttpClient::Core::deliverOutcome(uint64_t id, const std::shared_ptr<Outcome>& outcome) {
  // Every piece of the body reaches the sink before its end.
  if (worker) feedSinks(*worker->mailbox());
  auto it = active.find(id);
  if (it == active.end()) return;
  auto request = it->second;
  active.erase(it);
  request->deliverOutcome(outcome);
}

CurlHttpClient::CurlHttpClient(engine::EventLoop& loop, std::string tempFolder, CurlHttpOptions options) {
  initCurlOnce();
  while (tempFolder.size() > 1 && tempFolder.back() == '/') tempFolder.pop_back();
  std::error_code ec;
  std::filesystem::create_directories(tempFolder, ec);
  removeLeftoverSpills(tempFolder);
  core_ = std::make_shared<Core>(loop, std::move(tempFolder), options);
  if (!options.extraCaPem.empty()) {
    auto authorities = ExtraAuthorities::parse(options.extraCaPem);
    if (authorities->empty()) {
      core_->setupError = "the extra certificate authorities hold no PEM certificate";
    } else {
      core_->authorities = std::move(authorities);
    }
  }
  worker_ = std::make_unique<Worker>(loop, core_);
  core_->worker = worker_.get();
}

CurlHttpClient::~CurlHttpClient() {
  core_->worker = nullptr;
  worker_.reset();
  // Handlers are released here, on the main thread, also of requests their owners still hold;
  // queued deliveries find the core gone.
  auto active = std::move(core_->active);
  for (auto& [id, request] : active) request->abandon();
  core_.reset();
}

std::shared_ptr<HttpRequest> CurlHttpClient::createRequest(HttpMethod method, const std::string& url,
                                                           HttpRequest::Handler handler) {
  return std::make_shared<CurlRequest>(core_, ++core_->nextId, method, url, std::move(handler));
}

const std::string& CurlHttpClient::setupError() const { return core_->setupError; }

int64_t CurlHttpClient::connectionsOpened() const { return worker_->connections(); }

int64_t CurlHttpClient::bodyBytesReceived() const { return worker_->bodyBytes(); }

}  // namespace launcher::platform
