/*
 * Runs the curl-backed HTTP client against loopback servers and checks the events, status, error
 * and body that each request reports. A typical test puts files on the mirror server with
 * serveFile, shapes its answers with setFaults, starts a request with fetch or begin, and reads
 * the recorded events from the Exchange. Transfers progress on the client's own thread, while
 * handlers run when the test runs the event loop, so a test can hold deliveries back by not
 * running it. Tests that need other limits replace the fixture's client before they start a
 * request. RawListener stands in for the mirror where a test needs a stalled connect or the exact
 * request bytes.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <random>

#include "http_test_support.h"
#include "support/compression.h"

namespace launcher::http_testing {
namespace {

using platform::HttpEventKind;
using platform::HttpMethod;
using platform::HttpRequest;
using testing_support::writeText;

namespace fs = std::filesystem;


// The same seed gives the same bytes, so a failure repeats. Whole 8-byte words are filled, so when
// n is not a multiple of 8 the last n % 8 bytes stay zero: n = 20 gives 16 random bytes and 4
// zeros. Random content also keeps a body from looking right when its pieces are swapped or lost.
std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  for (size_t i = 0; i + 8 <= n; i += 8) {
    const uint64_t v = rng();
    std::memcpy(&s[i], &v, 8);
  }
  return s;
}

// The lines differ only in their number, so the text compresses to a small fraction of its size.
// The cap test depends on that: its compressed form has to fit under half the plain length.
std::string tipsText() {
  std::string s;
  for (int i = 0; i < 4000; ++i) s += "tip " + std::to_string(i) + ": collect all the things\n";
  return s;
}

// Counts the direct entries of the folder, without descending into subfolders. A folder that does
// not exist counts as 0, so callers can check for no spill files whether or not the client ever
// created it.
size_t filesIn(const std::string& folder) {
  if (!fs::exists(folder)) return 0;
  return static_cast<size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

using CurlHttpTest = LoopbackFixture;

// Counts the posts that wake the loop (on the posting thread) and lets the main thread wait,
// without running the loop, for the post that finds the client's finished transfers at `bytes`
// body bytes. The transfer thread adds a transfer's bytes just before it posts its outcome and
// hands over progress before outcomes, so that post is the outcome of the transfer that made up
// the count, and nothing of the transfers counted is posted after it. Installed before any
// request starts, removed once nothing posts any more.
class PostWatch {
 public:
  // The hook shares ownership of the state, so a call on a posting thread does not depend on this
  // object's address. The client is held by reference and must outlive the hook, so a test must
  // not replace it while the watch exists.
  PostWatch(engine::EventLoop& loop, const platform::CurlHttpClient& http, int64_t bytes)
      : loop_(loop), state_(std::make_shared<State>()) {
    loop_.setWakeHook([state = state_, &http, bytes] {
      std::lock_guard<std::mutex> lock(state->mu);
      ++state->posts;
      // Only the first post that finds the count at the mark is recorded. Posts after it still
      // raise the counter but leave the recorded number alone.
      if (!state->reached && http.bodyBytesReceived() >= bytes) state->reached = state->posts;
      state->changed.notify_all();
    });
  }
  ~PostWatch() { loop_.setWakeHook(nullptr); }
  // The posts up to and including that outcome; 0 when it did not come within 10 s.
  int waitForOutcome() {
    std::unique_lock<std::mutex> lock(state_->mu);
    // The predicate is checked before waiting, so an outcome posted before this call is not
    // missed, and spurious wake-ups or earlier posts do not end the wait.
    state_->changed.wait_for(lock, std::chrono::seconds(10), [this] { return state_->reached != 0; });
    return state_->reached;
  }

 private:
  // Everything here is guarded by mu, since the hook writes it on the posting thread while the
  // test thread reads it.
  struct State {
    std::mutex mu;
    std::condition_variable changed;
    int posts = 0;
    int reached = 0;
  };
  engine::EventLoop& loop_;
  std::shared_ptr<State> state_;
};

TEST_F(CurlHttpTest, EveryHttpStatusArrivesAsCompletedWithThatStatus) {
  serveFile("serverlist/arealist_x_1.0.5.xml", "<areas/>");
  setFaults(R"([{"prefix": "/not-modified", "status": 304}, {"prefix": "/broken", "status": 500}])");
  struct Case {
    std::string path;
    int status;
    std::string body;
  };
  // An HTTP error status is still a finished exchange: 304, 404 and 500 must arrive as completed
  // with HttpError::None, and failed is kept for transport errors and limits. The first path also
  // carries a query string, which the server must leave out when it looks up the file.
  const Case cases[] = {
      {"/serverlist/arealist_x_1.0.5.xml?_t=1700000000", 200, "<areas/>"},
      {"/not-modified/x", 304, ""},
      {"/missing.xml", 404, "not found\n"},
      {"/broken/x", 500, "status 500\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto ex = fetch(c.path, [](HttpRequest& r) { r.setAcceptEncoding(1); });
    EXPECT_EQ(ex->last(), "completed");
    EXPECT_EQ(ex->request->statusCode(), c.status);
    EXPECT_EQ(ex->request->error(), platform::HttpError::None);
    EXPECT_EQ(ex->request->responseText(), c.body);
    EXPECT_EQ(ex->request->responseLength(), static_cast<int64_t>(c.body.size()));
  }
}

// The query differs on each round, so reuse must go by host and not by URL. Both ends are counted:
// the server's accepted connections and the client's own tally must each be 1 after six requests.
TEST_F(CurlHttpTest, SequentialRequestsToOneHostReuseOneConnection) {
  serveFile("a.txt", "a");
  for (int i = 0; i < 6; ++i) {
    auto ex = fetch("/a.txt?n=" + std::to_string(i));
    ASSERT_EQ(ex->last(), "completed");
  }
  EXPECT_EQ(server->connectionsAccepted(), 1);
  EXPECT_EQ(http->connectionsOpened(), 1);
}

TEST_F(CurlHttpTest, ParallelRequestsAllCompleteAndTheirConnectionsAreKeptForLater) {
  // Each file is filled with its own letter, so a body delivered to the wrong request would show.
  // At 2,000,000 bytes per second, 200,000 bytes take about 0.1 s, long enough for the five
  // transfers to overlap.
  for (int i = 0; i < 5; ++i) serveFile("f" + std::to_string(i), std::string(200000, static_cast<char>('a' + i)));
  setFaults(R"([{"prefix": "/f", "bytes_per_second": 2000000}])");
  std::vector<std::shared_ptr<Exchange>> round;
  for (int i = 0; i < 5; ++i) round.push_back(begin("/f" + std::to_string(i)));
  ASSERT_TRUE(pumpUntil(loop, [&] {
    return std::all_of(round.begin(), round.end(), [](auto& ex) { return ex->finished(); });
  }, 5));
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(round[i]->request->responseText(), std::string(200000, static_cast<char>('a' + i)));
  }
  const int64_t opened = server->connectionsAccepted();
  // One connection would mean the requests were queued behind each other. The exact number is not
  // fixed here, since the claim is just that some ran at the same time.
  EXPECT_GE(opened, 2) << "the transfers ran side by side";
  for (int i = 0; i < 3; ++i) ASSERT_EQ(fetch("/f0")->last(), "completed");
  EXPECT_EQ(server->connectionsAccepted(), opened) << "later requests reuse the kept connections";
}

TEST_F(CurlHttpTest, SixteenConnectionsOfAFastLaneRoundAreAllKeptForTheNext) {
  constexpr int kParallel = 16;
  for (int i = 0; i < kParallel; ++i) serveFile("f" + std::to_string(i), std::string(300000, static_cast<char>('a' + i)));
  // 300,000 bytes at 1,000,000 per second keep each transfer busy for about 0.3 s, so no
  // connection falls idle early enough to serve a second request of the same round.
  setFaults(R"([{"prefix": "/f", "bytes_per_second": 1000000}])");
  // An ASSERT inside this lambda returns from the lambda and not from the test, so the checks
  // after each round still run when one fails.
  const auto round = [&] {
    std::vector<std::shared_ptr<Exchange>> all;
    for (int i = 0; i < kParallel; ++i) all.push_back(begin("/f" + std::to_string(i)));
    ASSERT_TRUE(pumpUntil(loop, [&] {
      return std::all_of(all.begin(), all.end(), [](auto& ex) { return ex->finished(); });
    }, 10));
    for (const auto& ex : all) ASSERT_EQ(ex->last(), "completed");
  };
  round();
  const int64_t opened = server->connectionsAccepted();
  EXPECT_EQ(opened, kParallel) << "the transfers ran side by side";
  // The second round needs all 16 connections at once. If the client kept fewer idle ones than
  // that, the server would see new connections and its count would rise above the first round's.
  round();
  EXPECT_EQ(server->connectionsAccepted(), opened) << "idle connections were closed between the rounds";
}

TEST_F(CurlHttpTest, AClientGoingAwayReleasesTheHandlersOfRequestsStillInFlight) {
  serveFile("slow.xml", "<areas/>");
  setFaults(R"([{"prefix": "/slow.xml", "delay_ms": 3000}])");
  // The owner's usual shape: the handler holds the request it belongs to.
  auto holder = std::make_shared<std::shared_ptr<platform::HttpRequest>>();
  *holder = http->createRequest(platform::HttpMethod::Get, url("/slow.xml"),
                                [holder](const platform::HttpEvent&, platform::HttpRequest&) {});
  // A weak pointer lets the test watch the request's lifetime without prolonging it.
  std::weak_ptr<platform::HttpRequest> request = *holder;
  (*holder)->start();
  // This drops just the test's reference. The handler still owns a copy of the holder, which owns
  // the request, which owns the handler, so the cycle lives on until the client releases the
  // handler.
  holder.reset();
  pumpFor(loop, 0.1);
  ASSERT_FALSE(request.expired()) << "in flight, the client holds it";
  // The server's answer is still almost 3 s away, so the request is destroyed in flight. The
  // client has to break the ownership cycle itself, because no final event will come to do it.
  http.reset();
  EXPECT_TRUE(request.expired()) << "the request and its handler outlived the client";
}

TEST_F(CurlHttpTest, ATransferPastItsTimeOutFails) {
  serveFile("slow.xml", "<areas/>");
  setFaults(R"([{"prefix": "/slow.xml", "delay_ms": 3000}])");
  const auto began = std::chrono::steady_clock::now();
  auto ex = fetch("/slow.xml", [](HttpRequest& r) { r.setTimeout(1); });
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  EXPECT_EQ(ex->last(), "failed");
  EXPECT_EQ(ex->request->error(), platform::HttpError::Timeout);
  EXPECT_EQ(ex->count(HttpEventKind::Completed), 0);
  // The 1 s limit must be what ends the transfer. Below 0.9 s something else failed it, and near 3
  // s the delayed answer would have arrived; the upper bound of 2.5 s leaves room for a slow
  // machine.
  EXPECT_GE(took, 0.9);
  EXPECT_LT(took, 2.5);
}

TEST_F(CurlHttpTest, TheClientDefaultTimeOutAppliesWhenTheRequestSetsNone) {
  // The new client takes over the fixture's pointer before any request exists, so fetch below goes
  // through the one with the 1 s default.
  http = std::make_unique<platform::CurlHttpClient>(loop, scratch.file("spill"),
                                                    platform::CurlHttpOptions{.defaultTimeoutSeconds = 1});
  serveFile("slow.xml", "<areas/>");
  setFaults(R"([{"prefix": "/slow.xml", "delay_ms": 3000}])");
  auto ex = fetch("/slow.xml");
  EXPECT_EQ(ex->last(), "failed");
  EXPECT_EQ(ex->request->error(), platform::HttpError::Timeout);
}

TEST_F(CurlHttpTest, NothingArrivesAfterCancel) {
  serveFile("big.bin", randomBytes(400000, 1));
  serveFile("small.txt", "s");
  // 400,000 bytes at 400,000 per second last about 1 s, so both requests for this file are
  // cancelled while the server is still sending.
  setFaults(R"([{"prefix": "/big.bin", "bytes_per_second": 400000}])");

  // A cancelled transfer counts no bytes: the client's first finished byte is the small one's.
  PostWatch watch(loop, *http, 1);
  // Cancelled at once, before any byte can have arrived.
  auto early = begin("/big.bin");
  early->request->cancel();
  // Cancelled while its completion already waits on the loop: the loop is not run meanwhile.
  auto late = begin("/small.txt");
  // Waiting on the watch leaves the loop untouched. Pumping here instead would deliver the
  // completion and there would be nothing left for cancel to hold back.
  ASSERT_NE(watch.waitForOutcome(), 0) << "the completion was posted";
  late->request->cancel();
  late->request->cancel();  // twice is harmless
  // Cancelled from its first progress notification, mid-transfer.
  auto mid = std::make_shared<Exchange>();
  mid->request = http->createRequest(HttpMethod::Get, url("/big.bin"), [mid](const platform::HttpEvent& e, HttpRequest& r) {
    mid->events.push_back(e);
    r.cancel();
  });
  mid->request->start();

  // Running for 1.5 s goes past the roughly 1 s the large body would have needed, so a late
  // progress or completion event would be seen.
  pumpFor(loop, 1.5);
  EXPECT_TRUE(early->events.empty());
  EXPECT_TRUE(late->events.empty());
  // The body had fully arrived before the cancel, yet it must read as empty afterwards: cancel
  // drops the response as well as the pending event.
  EXPECT_EQ(late->request->responseText(), "");
  // Cancelling from inside the handler lets the event being handled finish and suppresses the
  // rest, hence exactly one.
  ASSERT_EQ(mid->events.size(), 1u);
  EXPECT_EQ(mid->last(), "progress");
  EXPECT_EQ(filesIn(scratch.file("spill")), 0u);
}

TEST_F(CurlHttpTest, ALargeBodySpillsToDiskAndReadsBackByteExact) {
  const std::string data = randomBytes(8u << 20, 2);
  serveFile("res/big.bin", data);
  auto ex = fetch("/res/big.bin");
  ASSERT_EQ(ex->last(), "completed");
  EXPECT_EQ(ex->request->responseLength(), static_cast<int64_t>(data.size()));
  EXPECT_EQ(filesIn(scratch.file("spill")), 1u) << "the body lives in a temp file";

  const int progress = ex->count(HttpEventKind::Progress);
  EXPECT_GE(progress, 1);
  int64_t previous = 0;
  for (const auto& e : ex->events) {
    if (e.kind != HttpEventKind::Progress) continue;
    // Starting from 0, each progress event must report more than the one before, so neither an
    // empty notification nor a repeated count is accepted.
    EXPECT_GT(e.bytesReceived, previous);
    EXPECT_EQ(e.bytesTotal, static_cast<int64_t>(data.size()));
    previous = e.bytesReceived;
  }

  // Comparing inside EXPECT_TRUE keeps a failure from printing two 8 MiB strings, which EXPECT_EQ
  // would do.
  EXPECT_TRUE(ex->request->responseText() == data);

  // Reading the body back leaves the spill file in place. It is the cancel of the finished request
  // that removes it.
  ex->request->cancel();
  EXPECT_EQ(filesIn(scratch.file("spill")), 0u) << "cancel releases the spilled body";
}

// Takes a 200's body and counts it; called on the client's thread.
struct CountingSink final : platform::BodySink {
  // Refusing any status but 200 keeps an error page's bytes out of the count.
  bool begin(int status, const std::function<std::string(std::string_view)>&) override { return status == 200; }
  bool write(std::string_view piece) override {
    bytes += piece.size();
    ++pieces;
    return true;
  }
  // The client's thread writes these counters while the test thread reads them, so they are
  // atomic.
  std::atomic<uint64_t> bytes{0};
  std::atomic<int> pieces{0};
};

TEST_F(CurlHttpTest, ThePiecesOfEveryTransferWaitOnTheLoopAsOneHandOffThatReadsTheLatestCounts) {
  // The loop is not run while the bodies arrive: all their pieces' progress must wake it once,
  // beside one wake-up per finished transfer, and then tell each request its final count.
  constexpr int kRequests = 4;
  const std::string data = randomBytes(3u << 20, 7);
  // The mark is the sum of all bodies, 4 * 3,145,728 = 12,582,912 bytes, so it is reached when the
  // last transfer finishes and not before. The watch is installed ahead of the first request so
  // that no post goes uncounted.
  PostWatch watch(loop, *http, static_cast<int64_t>(kRequests * data.size()));
  std::vector<std::shared_ptr<Exchange>> exchanges;
  std::vector<std::shared_ptr<CountingSink>> sinks;
  for (int i = 0; i < kRequests; ++i) {
    serveFile("p" + std::to_string(i), data);
    // Half go to a sink, half to the request's own memory and spill file.
    auto sink = i % 2 == 0 ? std::make_shared<CountingSink>() : nullptr;
    sinks.push_back(sink);
    exchanges.push_back(begin("/p" + std::to_string(i), [&sink](HttpRequest& r) {
      if (sink) r.setBodySink(sink);
    }));
  }
  // Every piece came before the last outcome, so the posts up to it are all there are.
  EXPECT_EQ(watch.waitForOutcome(), kRequests + 1) << "one for the progress of all, one per outcome";

  ASSERT_TRUE(pumpUntil(loop, [&] {
    return std::all_of(exchanges.begin(), exchanges.end(), [](auto& ex) { return ex->finished(); });
  }, 5));
  const auto size = static_cast<int64_t>(data.size());
  for (int i = 0; i < kRequests; ++i) {
    SCOPED_TRACE("request " + std::to_string(i) + (sinks[i] ? " with a sink" : " in memory"));
    const auto& events = exchanges[i]->events;
    // However many pieces arrived, the handler sees one progress event and one completion, because
    // the loop did not run until everything had been received.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].kind, HttpEventKind::Progress);
    EXPECT_EQ(events[0].bytesReceived, size) << "the latest count, read when the loop ran";
    EXPECT_EQ(events[0].bytesTotal, size);
    EXPECT_EQ(events[1].kind, HttpEventKind::Completed);
    EXPECT_EQ(events[1].bytesReceived, size);
    EXPECT_EQ(exchanges[i]->request->responseLength(), size);
    if (sinks[i]) {
      EXPECT_EQ(sinks[i]->bytes.load(), data.size());
      // Many pieces reached the sink while a single progress event was delivered, which shows that
      // the events were merged and not that the body came in one block.
      EXPECT_GT(sinks[i]->pieces.load(), 10) << "the body came in many pieces";
    } else {
      EXPECT_TRUE(exchanges[i]->request->responseText() == data);
    }
  }
}

TEST_F(CurlHttpTest, ASpilledBodyOnAnotherFileSystemReadsBackWhole) {
  struct stat shm {}, dest {};
  // The test means something only when the two folders are on different devices, where a plain
  // rename between them fails. Without /dev/shm, or when both share a device, it is skipped.
  if (::stat("/dev/shm", &shm) != 0 || ::stat(scratch.path().c_str(), &dest) != 0 || shm.st_dev == dest.st_dev) {
    GTEST_SKIP() << "needs /dev/shm on a file system of its own";
  }
  const std::string spill = "/dev/shm/" + fs::path(scratch.path()).parent_path().filename().string() + "-spill";
  // The threshold of 1000 bytes makes the 300,000-byte body spill, so the file count below must be
  // 1.
  http = std::make_unique<platform::CurlHttpClient>(loop, spill, platform::CurlHttpOptions{.spillThresholdBytes = 1000});
  const std::string data = randomBytes(300000, 5);
  serveFile("res/a.bin", data);
  auto ex = fetch("/res/a.bin");
  ASSERT_EQ(ex->last(), "completed");
  EXPECT_EQ(filesIn(spill), 1u);
  EXPECT_TRUE(ex->request->responseText() == data);
  ex->request->cancel();
  EXPECT_EQ(filesIn(spill), 0u);
  // The folder lies outside the scratch directory, so the test has to remove it itself.
  fs::remove_all(spill);
}

TEST_F(CurlHttpTest, SpillFilesLeftByAnEarlierProcessAreRemovedAtStart) {
  // The fixture's client goes first, so the planted files are met by a client that is just
  // starting, as after a restart.
  http.reset();
  writeText(scratch.file("spill/http-a1B2c3"), "left over");
  // This name shares the http- prefix but not the shape of the other one, which has six letters
  // and digits after it. Start-up cleaning must go by the whole name and leave this file alone.
  writeText(scratch.file("spill/http-notmine.txt"), "kept");
  http = std::make_unique<platform::CurlHttpClient>(loop, scratch.file("spill"), platform::CurlHttpOptions{});
  EXPECT_FALSE(fs::exists(scratch.file("spill/http-a1B2c3")));
  EXPECT_TRUE(fs::exists(scratch.file("spill/http-notmine.txt")));
}

TEST_F(CurlHttpTest, GzipContentEncodingIsDecodedOnlyWhenAskedFor) {
  const std::string text = tipsText();
  serveFile("tips.txt", text);
  // The compressed copy lies beside the plain file under the .gz name, for requests that accept
  // the encoding.
  serveFile("tips.txt.gz", testing_support::compressedStream(text, 31));
  auto decoded = fetch("/tips.txt", [](HttpRequest& r) { r.setAcceptEncoding(1); });
  ASSERT_EQ(decoded->last(), "completed");
  EXPECT_TRUE(decoded->request->responseText() == text);
  // The length is that of the decoded text and not the number of compressed bytes received.
  EXPECT_EQ(decoded->request->responseLength(), static_cast<int64_t>(text.size()));

  auto plain = fetch("/tips.txt", [](HttpRequest& r) { r.setAcceptEncoding(0); });
  EXPECT_TRUE(plain->request->responseText() == text) << "without the option the server sends it uncompressed";
}

TEST_F(CurlHttpTest, ABodyAboveTheCapFails) {
  const std::string text = tipsText();
  serveFile("list.xml", text);
  serveFile("packed.xml", text);
  serveFile("packed.xml.gz", testing_support::compressedStream(text, 31));
  struct Case {
    const char* name;
    std::string path;
    int64_t cap;
    std::string expected;
  };
  const int64_t n = static_cast<int64_t>(text.size());
  // With n the length of the text, a cap of n - 1 is one byte too small and a cap of n just fits,
  // so the limit is inclusive. The n / 2 case shows that the cap applies to the decoded bytes,
  // since the compressed ones alone would pass.
  const Case cases[] = {
      {"declared length above the cap", "/list.xml", n - 1, "failed"},
      {"decoded body above the cap, compressed one below", "/packed.xml", n / 2, "failed"},
      {"body exactly at the cap", "/list.xml", n, "completed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ex = fetch(c.path, [&](HttpRequest& r) {
      r.setAcceptEncoding(1);
      r.setMaxBodyBytes(c.cap);
    });
    EXPECT_EQ(ex->last(), c.expected);
    if (c.expected == "failed") {
      EXPECT_EQ(ex->request->error(), platform::HttpError::TooLarge);
    }
  }
}

TEST_F(CurlHttpTest, AnEndlessBodyStopsAtTheCapAndAnErrorPageAboveItStillTellsItsStatus) {
  serveFile("res/a.png", std::string(1000, 'p'));
  // The endless fault applies once, so the second request for the same path gets the real
  // 1000-byte file and can show that a body equal to the cap is accepted.
  setFaults(R"([{"prefix": "/res/a.png", "endless": true, "times": 1},
                {"prefix": "/res/gone.png", "status": 404}])");
  const auto endless = fetch("/res/a.png", [](HttpRequest& r) { r.setMaxBodyBytes(1000); });
  EXPECT_EQ(endless->last(), "failed");
  EXPECT_EQ(endless->request->error(), platform::HttpError::TooLarge);
  EXPECT_EQ(filesIn(scratch.file("spill")), 0u) << "nothing of the endless body stays behind";

  const auto whole = fetch("/res/a.png", [](HttpRequest& r) { r.setMaxBodyBytes(1000); });
  EXPECT_EQ(whole->last(), "completed");
  EXPECT_EQ(whole->request->responseLength(), 1000);

  // "status 404\n" is 11 bytes: above a cap of 4, yet the answer is the 404.
  const auto missing = fetch("/res/gone.png", [](HttpRequest& r) { r.setMaxBodyBytes(4); });
  EXPECT_EQ(missing->last(), "completed");
  EXPECT_EQ(missing->request->statusCode(), 404);
  // The error page is cut to the cap instead of failing the request, so the caller still learns
  // the status while no more than 4 bytes are kept.
  EXPECT_LE(missing->request->responseLength(), 4);
}

TEST_F(CurlHttpTest, ATransferBelowTheLowSpeedLimitFailsLikeATimeOut) {
  platform::CurlHttpOptions options;
  // The client gives up when a transfer stays below 2000 bytes per second for 1 s. The slow file
  // comes at 200 per second and would need 500 s for its 100,000 bytes.
  options.lowSpeedBytesPerSecond = 2000;
  options.lowSpeedSeconds = 1;
  http = std::make_unique<platform::CurlHttpClient>(loop, scratch.file("spill"), options);
  serveFile("res/slow.bin", std::string(100000, 's'));
  serveFile("res/fast.bin", std::string(100000, 'f'));
  setFaults(R"([{"prefix": "/res/slow.bin", "bytes_per_second": 200}])");
  const auto started = std::chrono::steady_clock::now();
  // The request's own limit is set far away at 60 s, so an end within 8 s can come only from the
  // low-speed rule, although both report the same Timeout error.
  auto slow = begin("/res/slow.bin", [](HttpRequest& r) { r.setTimeout(60); });
  ASSERT_TRUE(pumpUntil(loop, [&] { return slow->finished(); }, 10)) << "a 60 s time-out was not waited for";
  EXPECT_EQ(slow->last(), "failed");
  EXPECT_EQ(slow->request->error(), platform::HttpError::Timeout);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(8));
  EXPECT_EQ(fetch("/res/fast.bin")->last(), "completed") << "a transfer at full speed is not touched";
}

TEST_F(CurlHttpTest, ARequestThatFollowsNoRedirectGetsTheRedirectAnswerAndTheOtherHostNothing) {
  testing_support::TempDir otherRoot;
  mirror::ServeOptions otherOptions;
  otherOptions.root = otherRoot.path();
  // The second server writes its reports to a file of its own, so the existence of that file tells
  // whether the redirected post ever reached it.
  otherOptions.reportsFile = scratch.file("other-reports.jsonl");
  mirror::Server other(otherOptions);
  std::string error;
  ASSERT_TRUE(other.start(&error)) << error;
  setFaults(R"([{"prefix": "/gamereport/", "redirect": ")" + other.baseUrl() + R"(/gamereport/client/"}])");
  const auto post = [&](bool follow) {
    return fetch("/gamereport/client/", [follow](HttpRequest& r) {
      r.setFollowRedirects(follow);
      r.setBody("{\"event\":\"launch\"}");
      r.addHeader("X-Parse-REST-API-Key: secret");
      r.addHeader("Content-Type: application/json");
    }, HttpMethod::Post);
  };
  const auto held = post(false);
  EXPECT_EQ(held->last(), "completed");
  // Without following, the 307 itself is the answer and counts as completed. A 307 keeps the
  // method and body, so following it would repeat the whole post, with its custom headers, at the
  // other host.
  EXPECT_EQ(held->request->statusCode(), 307);
  EXPECT_FALSE(fs::exists(scratch.file("other-reports.jsonl"))) << "the other host saw nothing";

  const auto followed = post(true);  // the default, for comparison: the fault is real
  EXPECT_EQ(followed->request->statusCode(), 200);
  EXPECT_TRUE(fs::exists(scratch.file("other-reports.jsonl")));
}

TEST_F(CurlHttpTest, PostSendsBodyAndHeadersAndGetsTheAnswer) {
  auto ex = fetch(
      "/gamereport/client/",
      [](HttpRequest& r) {
        r.addHeader("X-Parse-Application-Id: app");
        r.addHeader("Content-Type: application/json");
        r.setBody(R"({"event":"launch","level":1,"mac":"m"})");
      },
      HttpMethod::Post);
  ASSERT_EQ(ex->last(), "completed");
  EXPECT_EQ(ex->request->statusCode(), 200);
  EXPECT_EQ(ex->request->responseText(), R"({"result":"ok","count":1})");
  // The server must have received the body once and byte for byte, with no re-encoding on the way.
  EXPECT_EQ(server->reports(), (std::vector<std::string>{R"({"event":"launch","level":1,"mac":"m"})"}));
}

// A loopback listener that accepts only when told to. Once fillQueue() has queued one connection
// (its backlog is 0), a further connect waits for an accept that never comes.
struct RawListener {
  RawListener() {
    listener = ::socket(AF_INET, SOCK_STREAM, 0);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    // The port in addr is 0 at bind, so the system picks a free one. getsockname then writes the
    // chosen port back into addr, where url() and fillQueue() read it, so it has to come after
    // bind.
    ok = ::bind(listener, reinterpret_cast<sockaddr*>(&addr), length) == 0 && ::listen(listener, 0) == 0 &&
         ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &length) == 0;
  }
  ~RawListener() {
    if (filler >= 0) ::close(filler);
    if (listener >= 0) ::close(listener);
  }
  // The filler socket stays open until the destructor, because its unaccepted connection is what
  // occupies the queue.
  bool fillQueue() {
    filler = ::socket(AF_INET, SOCK_STREAM, 0);
    return ::connect(filler, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + path; }

  // A value of -1 marks a socket that was never opened, which the destructor skips.
  int listener = -1, filler = -1;
  sockaddr_in addr{};
  bool ok = false;
};

TEST_F(CurlHttpTest, ARequestsOwnTimeOutCoversConnectionSetUp) {
  RawListener stalled;
  ASSERT_TRUE(stalled.ok && stalled.fillQueue());
  // The client's separate connect limit (1 s) is for requests without a time-out of their own.
  http = std::make_unique<platform::CurlHttpClient>(loop, scratch.file("spill"),
                                                    platform::CurlHttpOptions{.connectTimeoutSeconds = 1});
  const std::string target = stalled.url("/md5zh_TW.zip");
  struct Case {
    const char* name;
    int timeout;  // 0: none of its own
    double atLeast, below;
  };
  // The two ranges do not overlap. If the 1 s connect limit also cut the first request, it would
  // end near 1 s and miss the 2.8 s minimum; if the second ignored that limit, it would run past
  // its 2.8 s maximum.
  const Case cases[] = {{"own time-out of 3 s", 3, 2.8, 5}, {"client default", 0, 0.9, 2.8}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ex = std::make_shared<Exchange>();
    ex->request = http->createRequest(HttpMethod::Get, target, [ex](const platform::HttpEvent& e, HttpRequest&) {
      ex->events.push_back(e);
    });
    // A time-out of 0 in the table means setTimeout is not called at all, which leaves the
    // client's connect limit in charge.
    if (c.timeout > 0) ex->request->setTimeout(c.timeout);
    const auto began = std::chrono::steady_clock::now();
    ex->request->start();
    ASSERT_TRUE(pumpUntil(loop, [&] { return ex->finished(); }, 10));
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    EXPECT_EQ(ex->last(), "failed");
    EXPECT_EQ(ex->request->error(), platform::HttpError::Timeout);
    EXPECT_GE(took, c.atLeast);
    EXPECT_LT(took, c.below);
  }
}

// Reads one request head from a single connection and answers 200 with an empty body.
std::string captureOneRequestHead(int listener) {
  const int fd = ::accept(listener, nullptr, nullptr);
  if (fd < 0) return "";
  std::string head;
  char buf[4096];
  // The head may arrive in several reads, so the search for the blank line runs over all the bytes
  // gathered so far. A closed or failed connection ends the loop.
  while (head.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    head.append(buf, static_cast<size_t>(n));
  }
  const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  (void)::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
  ::close(fd);
  // Adding 2 keeps the line break that ends the last header. Callers search for a header with a
  // line break on both sides, and the last one would otherwise not match.
  return head.substr(0, head.find("\r\n\r\n") + 2);
}

TEST_F(CurlHttpTest, HeadersWithEmptyValuesAreSentInTheirOrder) {
  RawListener listener;
  ASSERT_TRUE(listener.ok);
  std::string head;
  // accept and recv block, so they run on a second thread while this one keeps the loop going for
  // the client.
  std::thread server([&] { head = captureOneRequestHead(listener.listener); });
  auto ex = std::make_shared<Exchange>();
  ex->request = http->createRequest(HttpMethod::Post, listener.url("/r"),
                                    [ex](const platform::HttpEvent& e, HttpRequest&) { ex->events.push_back(e); });
  // One header has a space after the colon and the next has none; both must go out as the name and
  // colon alone. libcurl by itself drops a header given as a name and colon without a value, so
  // the client has to treat these specially.
  ex->request->addHeader("X-Parse-Application-Id: ");
  ex->request->addHeader("X-Parse-REST-API-Key:");
  ex->request->addHeader("Content-Type: application/json");
  ex->request->setBody("{}");
  ex->request->start();
  const bool answered = pumpUntil(loop, [&] { return ex->finished(); }, 5);
  // The join comes before any ASSERT can leave the test, since destroying a thread that is still
  // joinable ends the process. It also makes head readable here without a lock.
  server.join();
  ASSERT_TRUE(answered);
  EXPECT_EQ(ex->request->statusCode(), 200);
  const size_t app = head.find("\r\nX-Parse-Application-Id:\r\n");
  const size_t key = head.find("\r\nX-Parse-REST-API-Key:\r\n");
  const size_t type = head.find("\r\nContent-Type: application/json\r\n");
  EXPECT_NE(app, std::string::npos) << head;
  EXPECT_NE(key, std::string::npos) << head;
  EXPECT_NE(type, std::string::npos) << head;
  EXPECT_TRUE(app < key && key < type) << head;
}

TEST_F(CurlHttpTest, ARefusedConnectionFailsWithATransportCode) {
  // The address is taken while the server still runs. After the stop nothing listens on that port,
  // so the connect is refused.
  const std::string dead = server->baseUrl();
  server->stop();
  auto ex = std::make_shared<Exchange>();
  ex->request = http->createRequest(HttpMethod::Get, dead + "/x", [ex](const platform::HttpEvent& e, HttpRequest&) {
    ex->events.push_back(e);
  });
  ex->request->start();
  ASSERT_TRUE(pumpUntil(loop, [&] { return ex->finished(); }, 5));
  EXPECT_EQ(ex->last(), "failed");
  EXPECT_EQ(ex->request->error(), platform::HttpError::CannotConnect);
  // No response line was ever received, so the status stays 0 and cannot be mistaken for an answer
  // from a server.
  EXPECT_EQ(ex->request->statusCode(), 0);
}

TEST_F(CurlHttpTest, DestroyingTheClientMidTransferDeliversNothingMore) {
  serveFile("big.bin", randomBytes(2u << 20, 4));
  // 2 MiB at 1,000,000 bytes per second take about 2 s, so the first progress event arrives with
  // much of the body still to come.
  setFaults(R"([{"prefix": "/big.bin", "bytes_per_second": 1000000}])");
  auto ex = begin("/big.bin");
  ASSERT_TRUE(pumpUntil(loop, [&] { return !ex->events.empty(); }, 5));
  const size_t before = ex->events.size();
  http.reset();
  pumpFor(loop, 0.3);
  EXPECT_EQ(ex->events.size(), before);
  // The request outlives its client here, held by the Exchange, and cancelling it must still work
  // with the client gone.
  ex->request->cancel();
  EXPECT_EQ(filesIn(scratch.file("spill")), 0u);
}

}  // namespace
}  // namespace launcher::http_testing
