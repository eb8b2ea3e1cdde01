/*
 * Checks an HTTP client whose answers the test itself decides. They come either by hand, through
 * deliver calls that name a request by its index, or from rules that match the URL and fire on the
 * event loop's manual clock. Both ways lead to the request's handler and to the client's records,
 * which the tests compare with what they expect. A request has to be started before it can receive
 * anything, and a cancel or a final notification ends delivery.
 */
#include "launcher/platform/fake/fake_http.h"

#include <gtest/gtest.h>

namespace launcher::platform {
namespace {

struct Seen {
  std::string name;
  int64_t bytes;
  int status;
  int error;
  double at;
  bool operator==(const Seen&) const = default;
};
// Lets gtest print readable values when two lists of Seen differ, instead of raw bytes.
std::ostream& operator<<(std::ostream& o, const Seen& s) {
  return o << "{" << s.name << " bytes=" << s.bytes << " status=" << s.status << " error=" << s.error << " at=" << s.at
           << "}";
}

class FakeHttpTest : public ::testing::Test {
 protected:
  // The declaration order matters: the loop is built from the clock and the client from the loop.
  engine::ManualClock clock;
  engine::EventLoop loop{clock};
  FakeHttpClient http{loop};
  std::vector<Seen> seen;

  HttpRequest::Handler recorder() {
    return [this](const HttpEvent& e, HttpRequest& r) {
      // Status and error are read from the request during the event, so a progress event shows
      // status 0 and the completed one shows 200.
      seen.push_back({e.name, e.bytesReceived, r.statusCode(), r.errorCode(), loop.now()});
    };
  }
};

TEST_F(FakeHttpTest, RecordsWhatWasAskedForAndWhatHappened) {
  auto get = http.createRequest(HttpMethod::Get, "http://h/a.xml?_t=1", recorder());
  get->setAcceptEncoding(1);
  get->start();
  auto post = http.createRequest(HttpMethod::Post, "http://r/gamereport/client/", recorder());
  post->addHeader("X-A: 1");
  post->addHeader("Content-Type: application/json");
  post->setBody("{\"e\":1}");
  post->setTimeout(30);
  post->setMaxBodyBytes(4096);
  post->start();
  auto unused = http.createRequest(HttpMethod::Get, "http://h/never-started", recorder());

  // Indexes follow the createRequest calls: 0 is the first GET, 1 the POST and 2 the request that
  // is not started.
  EXPECT_TRUE(http.deliverProgress(0, 10));
  EXPECT_TRUE(http.deliverCompleted(0, 200, "<areas/>"));
  post->cancel();
  EXPECT_FALSE(http.deliverCompleted(1, 200, "late"));
  // Refused without counting as dropped: record c below keeps its default fields, while the late
  // answer to the cancelled POST gives b.dropped = 1.
  EXPECT_FALSE(http.deliverCompleted(2, 200, "not started"));

  FakeHttpRecord a;
  a.url = "http://h/a.xml?_t=1";
  a.acceptEncoding = 1;
  a.started = true;
  a.delivered = {"progress", "completed"};
  FakeHttpRecord b;
  b.method = HttpMethod::Post;
  b.url = "http://r/gamereport/client/";
  b.headers = {"X-A: 1", "Content-Type: application/json"};
  b.body = "{\"e\":1}";
  b.timeout = 30;
  b.maxBodyBytes = 4096;
  b.started = true;
  b.cancelled = true;
  b.dropped = 1;
  FakeHttpRecord c;
  c.url = "http://h/never-started";
  EXPECT_EQ(http.records(), (std::vector<FakeHttpRecord>{a, b, c}));
  // The completed event reports 8 bytes, the length of "<areas/>".
  EXPECT_EQ(seen, (std::vector<Seen>{{"progress", 10, 0, 0, 0}, {"completed", 8, 200, 0, 0}}));
  EXPECT_EQ(get->responseText(), "<areas/>");
  EXPECT_EQ(http.findLast("gamereport"), 1u);
  EXPECT_EQ(http.findLast("nowhere"), std::nullopt);
}

TEST_F(FakeHttpTest, NothingIsDeliveredAfterCancelOrAfterTheLastNotification) {
  std::shared_ptr<HttpRequest> request = http.createRequest(
      HttpMethod::Get, "http://h/f", [this](const HttpEvent& e, HttpRequest& r) {
        seen.push_back({e.name, e.bytesReceived, r.statusCode(), r.errorCode(), loop.now()});
        if (seen.size() == 2) r.cancel();  // from inside the handler
      });
  request->start();
  EXPECT_TRUE(http.deliverProgress(0, 1));
  EXPECT_TRUE(http.deliverOther(0, "state", 0));
  // The cancel came while "state" was being handled, so that delivery still returned true. This
  // one and the next are refused, which makes dropped 2.
  EXPECT_FALSE(http.deliverProgress(0, 2));
  EXPECT_FALSE(http.deliverFailed(0, 7));
  EXPECT_EQ(http.records()[0].dropped, 2);
  EXPECT_EQ(http.records()[0].delivered, (std::vector<std::string>{"progress", "state"}));

  auto done = http.createRequest(HttpMethod::Get, "http://h/g", recorder());
  done->start();
  EXPECT_TRUE(http.deliverFailed(1, 28));
  EXPECT_EQ(done->errorCode(), 28);
  EXPECT_FALSE(http.deliverCompleted(1, 200, "x"));
  EXPECT_EQ(http.records()[1].dropped, 1);
}

TEST_F(FakeHttpTest, AStartedRequestStaysAliveUntilItsLastNotification) {
  bool handled = false;
  {
    auto request = http.createRequest(HttpMethod::Get, "http://h/f",
                                      [&](const HttpEvent& e, HttpRequest& r) { handled = r.responseText() == "ok"; });
    request->start();
  }
  // The local pointer is gone here, so the client must be keeping the request alive; it lets go
  // once the completed event has been delivered.
  ASSERT_NE(http.request(0), nullptr);
  EXPECT_TRUE(http.deliverCompleted(0, 200, "ok"));
  EXPECT_TRUE(handled);
  EXPECT_EQ(http.request(0), nullptr);
}

TEST_F(FakeHttpTest, RulesAnswerOnTheManualClockInOrderAndRunOut) {
  // Rules are tried in the order they were added, and this one serves 2 requests; after that the
  // next rule with the same pattern answers.
  http.addRule({"/serverlist/", FakeHttpReply::failed(7), 0.5, 2});
  http.addRule({"/serverlist/", FakeHttpReply::completed(200, "<areas/>"), 0.25});
  http.addRule({"/stuck", FakeHttpReply::never()});
  FakeHttpReply slow = FakeHttpReply::completed(200, "0123456789");
  // Two progress events and then the completion, each 1.0 after the one before: at 1.0, 2.0 and
  // 3.0.
  slow.progressCount = 2;
  http.addRule({"/slow", slow, 1.0});

  // A caller that retries one second after each failure, as the launcher does.
  std::function<void()> attempt = [&] {
    auto r = http.createRequest(HttpMethod::Get, "http://h/serverlist/a.xml", [&](const HttpEvent& e, HttpRequest& req) {
      seen.push_back({e.name, e.bytesReceived, req.statusCode(), req.errorCode(), loop.now()});
      if (e.kind == HttpEventKind::Failed) loop.scheduleAfter(1, attempt);
    });
    r->start();
  };
  attempt();
  http.createRequest(HttpMethod::Get, "http://h/stuck", recorder())->start();
  http.createRequest(HttpMethod::Get, "http://h/slow", recorder())->start();
  loop.advanceBy(10);

  // The attempts start at 0, 1.5 and 3.0: failures at 0.5 and 2.0 use up the first rule, and the
  // second answers at 3.0 + 0.25. Two events fall due at 2.0, and the progress of the request
  // started earlier comes first.
  EXPECT_EQ(seen, (std::vector<Seen>{{"failed", 0, 0, 7, 0.5},
                                     {"progress", 1, 0, 0, 1.0},
                                     {"progress", 2, 0, 0, 2.0},
                                     {"failed", 0, 0, 7, 2.0},
                                     {"completed", 10, 200, 0, 3.0},
                                     {"completed", 8, 200, 0, 3.25}}));
  // Three attempts plus the stuck and the slow request; the stuck one has index 1 because it was
  // created before the retries.
  ASSERT_EQ(http.count(), 5u);
  EXPECT_TRUE(http.records()[1].delivered.empty());
  EXPECT_FALSE(http.records()[1].cancelled);
}

TEST_F(FakeHttpTest, AScriptedAnswerDueAfterCancelIsDroppedAndCounted) {
  http.addRule({"", FakeHttpReply::completed(200, "x"), 1.0});
  auto request = http.createRequest(HttpMethod::Get, "http://h/f", recorder());
  request->start();
  loop.advanceBy(0.5);
  request->cancel();
  // The clock goes from 0.5 to 1.5 and so passes the due time of 1.0, but the answer reaches no
  // handler.
  loop.advanceBy(1);
  EXPECT_TRUE(seen.empty());
  EXPECT_EQ(http.records()[0].dropped, 1);
}

TEST_F(FakeHttpTest, DestroyingTheClientWithAnswersPendingDeliversNothing) {
  auto client = std::make_unique<FakeHttpClient>(loop);
  client->addRule({"", FakeHttpReply::completed(200, "x"), 1.0});
  auto request = client->createRequest(HttpMethod::Get, "http://h/f", recorder());
  request->start();
  // The loop and the request both outlive this client, so an answer due at 1.0 must not reach the
  // destroyed object when the clock passes that time.
  client.reset();
  loop.advanceBy(2);
  EXPECT_TRUE(seen.empty());
  request->cancel();  // harmless once the client is gone
}

}  // namespace
}  // namespace launcher::platform
