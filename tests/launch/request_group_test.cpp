/*
 * Checks how long a RequestGroup holds the requests it creates: up to their last notification,
 * until a cancel from inside a handler, or until the group itself is destroyed. The tests create a
 * request through the group, start it separately, then deliver notifications by hand through a
 * fake client that addresses requests by index. Results are read from the group's size, the
 * client's records, what the handler saw and weak pointers.
 */
#include "launcher/launch/core/request_group.h"

#include <gtest/gtest.h>

#include <optional>

#include "launcher/engine/clock.h"
#include "launcher/engine/event_loop.h"
#include "launcher/platform/fake/fake_http.h"

namespace launcher::launch {
namespace {

// Declaration order matters: the loop is built on the clock and the client on the loop, and they
// are destroyed in reverse.
struct GroupRig {
  engine::ManualClock clock;
  engine::EventLoop loop{clock};
  platform::FakeHttpClient http{loop};
  std::vector<std::string> handled;

  std::shared_ptr<platform::HttpRequest> start(RequestGroup& group, const std::string& url) {
    // The handler captures the rig by pointer, so the rig must outlive every delivery; the url is
    // copied.
    auto request = group.create(platform::HttpMethod::Get, url,
                                [this, url](const platform::HttpEvent& e, platform::HttpRequest&) {
                                  handled.push_back(url + ":" + e.name);
                                });
    request->start();
    return request;
  }
};

TEST(RequestGroupTest, ARequestIsHeldUntilItsLastNotification) {
  struct Case {
    std::string name;
    std::function<void(platform::FakeHttpClient&)> answer;
    bool last;
  };
  // An "other" notification is the last one only when its error is non-zero: 28 empties the group,
  // 0 leaves the request in it.
  const Case cases[] = {
      {"completed", [](auto& h) { h.deliverCompleted(0, 200, "x"); }, true},
      {"failed", [](auto& h) { h.deliverFailed(0, 7); }, true},
      {"other with an error", [](auto& h) { h.deliverOther(0, "state", 28); }, true},
      {"other without an error", [](auto& h) { h.deliverOther(0, "state", 0); }, false},
      {"progress", [](auto& h) { h.deliverProgress(0, 1); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GroupRig rig;
    RequestGroup group(rig.http);
    rig.start(group, "u");
    EXPECT_EQ(group.size(), 1u);
    c.answer(rig.http);
    // The handler must run in every case, also for the notification that makes the group let go.
    EXPECT_EQ(rig.handled.size(), 1u);
    EXPECT_EQ(group.size(), c.last ? 0u : 1u);
  }
}

TEST(RequestGroupTest, CancellingFromInsideTheHandlerLetsGoAtOnce) {
  GroupRig rig;
  RequestGroup group(rig.http);
  auto request = group.create(platform::HttpMethod::Get, "u", [&](const platform::HttpEvent&, platform::HttpRequest& r) {
    group.cancel(r);
  });
  request->start();
  // With the test's own pointer dropped, an expired weak pointer shows that neither group nor
  // client still holds the request.
  std::weak_ptr<platform::HttpRequest> weak = request;
  request.reset();
  ASSERT_TRUE(rig.http.deliverProgress(0, 1));
  EXPECT_EQ(group.size(), 0u);
  EXPECT_TRUE(weak.expired());
  EXPECT_TRUE(rig.http.records()[0].cancelled);
}

TEST(RequestGroupTest, WhenTheGroupGoesAwayItCancelsOrLetsFinish) {
  for (const auto atEnd : {RequestGroup::AtEnd::Cancel, RequestGroup::AtEnd::LetFinish}) {
    const bool cancel = atEnd == RequestGroup::AtEnd::Cancel;
    SCOPED_TRACE(cancel ? "cancel" : "let finish");
    GroupRig rig;
    // The optional lets the test destroy the group while the rig lives on.
    std::optional<RequestGroup> group(std::in_place, rig.http, atEnd);
    rig.start(*group, "a");
    rig.start(*group, "b");
    group.reset();
    EXPECT_EQ(rig.http.records()[0].cancelled, cancel);
    EXPECT_EQ(rig.http.records()[1].cancelled, cancel);
    // After LetFinish the handler still runs although its group is gone; after Cancel the delivery
    // is turned down.
    EXPECT_EQ(rig.http.deliverCompleted(0, 200, "late"), !cancel);
    EXPECT_EQ(rig.handled, cancel ? std::vector<std::string>{} : std::vector<std::string>{"a:completed"});
  }
}

TEST(RequestGroupTest, ALetFinishRequestLivesNoLongerThanTheClientHoldsIt) {
  engine::ManualClock clock;
  engine::EventLoop loop{clock};
  auto http = std::make_unique<platform::FakeHttpClient>(loop);
  std::weak_ptr<platform::HttpRequest> weak;
  {
    RequestGroup group(*http, RequestGroup::AtEnd::LetFinish);
    auto request = group.create(platform::HttpMethod::Post, "u", [](const platform::HttpEvent&, platform::HttpRequest&) {});
    request->start();
    weak = request;
  }
  ASSERT_FALSE(weak.expired()) << "in flight, the client holds it";
  http.reset();
  EXPECT_TRUE(weak.expired()) << "the request held itself through the group's table";
}

}  // namespace
}  // namespace launcher::launch
