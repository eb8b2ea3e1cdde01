/*
 * Drives the mirror's HTTP server over loopback, and its path and fault-rule helpers directly. The
 * fixture tests put files under the served root, install fault rules as JSON, and then either call
 * fetch, which shows the client's view (last event, error, status), or write bytes by hand on a
 * RawConnection, so that odd targets reach the server unaltered. Tests that need other server
 * options stop or reset the running server first and then call startServer. The last test runs the
 * built binary as a child process and finds it through its port file and printed line.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <ctime>
#include <fstream>
#include <sstream>

#include "http_test_support.h"
#include "http_wire.h"

namespace launcher::http_testing {
namespace {

using platform::HttpMethod;
using platform::HttpRequest;
using testing_support::readText;
using testing_support::writeText;

// A plain socket, for requests curl would clean up before sending.
class RawConnection {
 public:
  // Connects at once and only records the result: gtest's fatal assertions cannot be used in a
  // constructor, so a test asserts on connected() instead.
  explicit RawConnection(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Three seconds without data make recv fail, so a server that never answers ends in a failed
    // test, not a hung one.
    timeval tv{3, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawConnection() { ::close(fd_); }
  bool connected() const { return connected_; }

  // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
  // would end the whole test process. A failed ASSERT_EQ leaves only this function, so the calling
  // test goes on.
  void send(const std::string& data) { ASSERT_EQ(::send(fd_, data.data(), data.size(), MSG_NOSIGNAL), (ssize_t)data.size()); }

  // One response: the head, then as many body bytes as Content-Length says.
  std::string readResponse() {
    // The buffer may already hold this head, read along with the previous response, so the socket
    // is touched only when the blank line is not there yet.
    while (buffer_.find("\r\n\r\n") == std::string::npos && fill()) {
    }
    const size_t end = buffer_.find("\r\n\r\n");
    // The input ended before a whole head came: hand out what there is and leave the buffer empty.
    if (end == std::string::npos) return std::exchange(buffer_, "");
    std::string head = buffer_.substr(0, end + 4);
    size_t length = 0;
    const size_t at = head.find("Content-Length: ");
    // "Content-Length: " is 16 characters long, so at + 16 is the first digit, and stoul stops at
    // the carriage return. Without the header the length stays 0.
    if (at != std::string::npos) length = std::stoul(head.substr(at + 16));
    const bool headOnly = lastWasHead_;
    // An answer to HEAD names the length a GET would have, but no body follows. Waiting for those
    // bytes would run into the receive timeout.
    if (headOnly) length = 0;
    // The whole response takes end + 4 + length bytes, the 4 being the blank line's "\r\n\r\n".
    while (buffer_.size() < end + 4 + length && fill()) {
    }
    // substr stops at the end of the buffer, so a body cut short is returned as far as it came.
    // Erasing out.size() bytes keeps whatever belongs to the next response.
    std::string out = buffer_.substr(0, end + 4 + length);
    buffer_.erase(0, out.size());
    return out;
  }
  // True when the server closed the connection (no more bytes).
  bool closedByServer() { return !fill() && buffer_.empty(); }
  // Set this before reading the answer to a HEAD, and clear it before the next GET; it holds until
  // it is changed.
  void expectHeadOnly(bool on) { lastWasHead_ = on; }

 private:
  // Adds one read of up to 4096 bytes to the buffer. False covers both an orderly close (0) and an
  // error (-1), the receive timeout included.
  bool fill() {
    char chunk[4096];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<size_t>(n));
    return true;
  }
  int fd_ = -1;
  bool connected_ = false;
  bool lastWasHead_ = false;
  // Bytes received but not yet returned. They carry over from one response to the next on a
  // kept-alive connection.
  std::string buffer_;
};

// The rules apply to the decoded path: %2e%2e is refused like "..", and %5c like a backslash. Dots
// count only as a whole segment, so "/a..b/c" passes while "/a/./b" does not. An incomplete or
// non-hex escape is refused too.
TEST(MirrorPathTest, OnlyPathsInsideTheRootAreAccepted) {
  struct Case {
    std::string path;
    // nullopt means refused; an empty string is a valid answer and stands for the root itself, as
    // "/" gives.
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"/serverlist/arealist_x_1.0.5.xml", "serverlist/arealist_x_1.0.5.xml"},
      {"/a%20b.png", "a b.png"},
      {"/", ""},
      {"/a..b/c", "a..b/c"},
      {"/../etc/passwd", std::nullopt},
      {"/a/../../x", std::nullopt},
      {"/%2e%2e/x", std::nullopt},
      {"/a/./b", std::nullopt},
      {"//etc/passwd", std::nullopt},
      {"/a//b", std::nullopt},
      {"/a\\..\\b", std::nullopt},
      {"/a%5cb", std::nullopt},
      {"/a%00b", std::nullopt},
      {"/bad%zz", std::nullopt},
      {"/bad%2", std::nullopt},
      {"relative", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(mirror::safeRelativePath(c.path), c.expected);
  }
}

// Each text breaks the format in its own way: no rule list, no prefix or regex, both at once, a
// misspelt key, or a value of the wrong type or range. An unknown key such as "staus" has to be an
// error, or a typing slip would silently switch a fault off.
TEST(MirrorFaultsTest, InvalidRuleFilesAreRejectedWithAReason) {
  const char* bad[] = {
      "not json",
      "{\"rule\": []}",
      "[{\"status\": 500}]",
      "[{\"prefix\": \"/\", \"regex\": \"x\"}]",
      "[{\"regex\": \"(\"}]",
      "[{\"prefix\": \"/\", \"staus\": 500}]",
      "[{\"prefix\": \"/\", \"status\": 99}]",
      "[{\"prefix\": \"/\", \"delay_ms\": \"5\"}]",
      "[{\"prefix\": \"/\", \"drop\": 1}]",
      "[{\"prefix\": \"/\", \"bytes_per_second\": 0}]",
      "[{\"prefix\": \"/\", \"cut_fraction\": 1.5}]",
      "[{\"prefix\": \"/\", \"cut_fraction\": \"half\"}]",
      "[1]",
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    std::string error;
    EXPECT_FALSE(mirror::FaultPlan::parse(text, &error).has_value());
    EXPECT_FALSE(error.empty());
  }
  // Rules are tried in order and the first that matches wins. POST /a/b takes the first rule; GET
  // /a/b fails its method filter and ends at the last rule, whose prefix "/" matches every path
  // here.
  std::string error;
  auto plan = mirror::FaultPlan::parse(
      R"({"rules": [{"prefix": "/a", "method": "POST", "drop": true},
                    {"regex": "\\.lua$", "status": 503, "times": 1},
                    {"prefix": "/", "delay_ms": 5, "truncate_after": 3, "bytes_per_second": 10}]})",
      &error);
  ASSERT_TRUE(plan) << error;
  EXPECT_TRUE(plan->take("POST", "/a/b")->drop);
  EXPECT_FALSE(plan->take("GET", "/a/b")->drop) << "the method filter lets GET fall through";
  // The first take uses up the only turn of the .lua rule. The second falls through to the "/"
  // rule, which sets no status.
  EXPECT_EQ(plan->take("GET", "/x/y.lua")->status, 503);
  EXPECT_FALSE(plan->take("GET", "/x/y.lua")->status.has_value()) << "used up after one time";
  EXPECT_EQ(plan->take("GET", "/z")->truncateAfter, 3);
}

using MirrorServeTest = LoopbackFixture;

TEST_F(MirrorServeTest, FaultRulesShapeWhatTheClientSees) {
  // This copy at the root matches none of the rules and shows that other paths are served
  // normally.
  serveFile("f.bin", std::string(50000, 'x'));
  setFaults(R"([
    {"prefix": "/drop/", "drop": true},
    {"prefix": "/cut/", "truncate_after": 1000},
    {"prefix": "/flaky/", "status": 503, "times": 2},
    {"regex": "^/oth[a-z]+/f\\.bin$", "status": 410}
  ])");
  // Every folder gets the same 50000 bytes, so a different outcome can only come from its rule.
  // "other" is the one that the regex catches.
  for (const char* dir : {"drop", "cut", "flaky", "other"}) {
    std::filesystem::create_directories(root.file(dir));
    writeText(root.file(std::string(dir) + "/f.bin"), std::string(50000, 'x'));
  }
  struct Case {
    const char* path;
    std::string outcome;
    int status;  // when completed
    platform::HttpError error;
  };
  // The order of the rows matters: the two 503 answers use up "times": 2, so the third request for
  // the same path gets the file.
  const Case cases[] = {
      {"/drop/f.bin", "failed", 0, platform::HttpError::NoAnswer},
      {"/cut/f.bin", "failed", 0, platform::HttpError::Truncated},
      {"/flaky/f.bin", "completed", 503, platform::HttpError::None},
      {"/flaky/f.bin", "completed", 503, platform::HttpError::None},
      {"/flaky/f.bin", "completed", 200, platform::HttpError::None},
      {"/other/f.bin", "completed", 410, platform::HttpError::None},
      {"/f.bin", "completed", 200, platform::HttpError::None},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto ex = fetch(c.path);
    EXPECT_EQ(ex->last(), c.outcome);
    EXPECT_EQ(ex->request->error(), c.error);
    // Failed rows carry 0 only to fill the field; the status is compared for completed requests
    // alone.
    if (c.outcome == "completed") {
      EXPECT_EQ(ex->request->statusCode(), c.status);
    }
  }
}

// The lower bounds follow from the rules: 400 ms of delay, and 30000 bytes at 50000 a second,
// which is 0.6 s. The upper bound leaves one second for a busy machine.
TEST_F(MirrorServeTest, DelayAndSlowBodyTakeTheirTime) {
  serveFile("late.xml", "<areas/>");
  serveFile("slow.bin", std::string(30000, 's'));
  setFaults(R"([{"prefix": "/late.xml", "delay_ms": 400}, {"prefix": "/slow.bin", "bytes_per_second": 50000}])");
  struct Case {
    const char* path;
    double atLeast;
  };
  for (const Case& c : {Case{"/late.xml", 0.4}, Case{"/slow.bin", 0.6}}) {
    SCOPED_TRACE(c.path);
    // The steady clock does not jump when the system time is set, so the measured span stays true.
    const auto began = std::chrono::steady_clock::now();
    auto ex = fetch(c.path);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    EXPECT_EQ(ex->last(), "completed");
    EXPECT_EQ(ex->request->statusCode(), 200);
    EXPECT_GE(took, c.atLeast);
    EXPECT_LT(took, c.atLeast + 1.0);
  }
  auto slow = fetch("/slow.bin");
  EXPECT_GE(slow->count(platform::HttpEventKind::Progress), 3) << "the body arrives in pieces";
}

// 20000 bytes at the server's 40000 a second take 0.5 s; at the rule's 400000 they take 0.05 s.
// The limit of 0.4 s for fast.bin lies below 0.5 s, so it holds only if the rule replaces the
// general rate.
TEST_F(MirrorServeTest, ARateLimitPacesEveryAnswerUnlessARuleSetsItsOwn) {
  mirror::ServeOptions limited;
  limited.rateLimit = 40000;
  server.reset();
  // A fatal failure inside startServer would leave only that function; the macro ends this test as
  // well, before it uses a server that did not start.
  ASSERT_NO_FATAL_FAILURE(startServer(limited));
  serveFile("a.bin", std::string(20000, 'a'));
  serveFile("fast.bin", std::string(20000, 'f'));
  setFaults(R"([{"prefix": "/fast.bin", "bytes_per_second": 400000}])");
  struct Case {
    const char* path;
    double atLeast, below;
  };
  for (const Case& c : {Case{"/a.bin", 0.5, 1.5}, Case{"/fast.bin", 0.05, 0.4}}) {
    SCOPED_TRACE(c.path);
    const auto began = std::chrono::steady_clock::now();
    auto ex = fetch(c.path);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    EXPECT_EQ(ex->last(), "completed");
    EXPECT_GE(took, c.atLeast);
    EXPECT_LT(took, c.below);
  }
}

TEST_F(MirrorServeTest, RawRequestsOutsideTheRootAreRefusedAndHeadHasNoBody) {
  serveFile("a.txt", "hello");
  writeText(scratch.file("secret"), "secret");
  // The link's own path lies inside the root and has nothing odd in its text; only where it leads
  // is outside. It must be refused like the written-out escapes.
  std::filesystem::create_symlink(scratch.file("secret"), root.file("link"));
  RawConnection conn(server->port());
  ASSERT_TRUE(conn.connected());
  // The backslash target decodes to "/a\..\x".
  for (const char* target : {"/../a.txt", "/%2e%2e/x", "//etc/passwd", "/a%5c..%5cx", "/link"}) {
    SCOPED_TRACE(target);
    conn.send(std::string("GET ") + target + " HTTP/1.1\r\nHost: x\r\n\r\n");
    // rfind with position 0 can match only at the start, so this asks whether the response begins
    // with the status line.
    EXPECT_EQ(conn.readResponse().rfind("HTTP/1.1 403 ", 0), 0u);
  }
  conn.expectHeadOnly(true);
  // The query is no part of the file name: "/a.txt?x=1" answers for a.txt, whose 5 bytes the
  // Content-Length names.
  conn.send("HEAD /a.txt?x=1 HTTP/1.1\r\nHost: x\r\n\r\n");
  const std::string head = conn.readResponse();
  EXPECT_NE(head.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("Content-Length: 5\r\n"), std::string::npos) << head;
  conn.expectHeadOnly(false);
  // Connection: close asks the server to hang up after this answer, which closedByServer then
  // checks.
  conn.send("GET /a.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  const std::string get = conn.readResponse();
  EXPECT_EQ(get.substr(get.size() - 5), "hello") << "HEAD sent no body before this answer";
  EXPECT_TRUE(conn.closedByServer());
  // Five refusals, the HEAD and the GET all came over conn; a refusal that closed the connection
  // would have broken the sequence.
  EXPECT_EQ(server->connectionsAccepted(), 1) << "all of it on one kept-alive connection";

  // A line that is no HTTP request gets 400 and ends its connection. It needs a second connection
  // because the first is closed by now.
  RawConnection garbage(server->port());
  garbage.send("NONSENSE\r\n\r\n");
  EXPECT_EQ(garbage.readResponse().rfind("HTTP/1.1 400 ", 0), 0u);
  EXPECT_TRUE(garbage.closedByServer());
}

// The value of one header in a raw response head; "" when absent.
std::string headerOf(const std::string& response, const std::string& name) {
  // The leading line break ties the match to the start of a header line, so a name that merely
  // ends another header's name is not found. Upper and lower case must match.
  const size_t at = response.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "";
  // The 4 extra characters are the line break before the name and the ": " after it.
  const size_t from = at + name.size() + 4;
  return response.substr(from, response.find("\r\n", from) - from);
}

TEST_F(MirrorServeTest, RangesAreAnsweredWhileTheValidatorHolds) {
  serveFile("r.bin", "0123456789");
  RawConnection conn(server->port());
  ASSERT_TRUE(conn.connected());
  conn.send("GET /r.bin HTTP/1.1\r\nHost: x\r\n\r\n");
  const std::string whole = conn.readResponse();
  const std::string tag = headerOf(whole, "ETag");
  const std::string modified = headerOf(whole, "Last-Modified");
  // The If-Range cases below are built from these two values, so without them the test has nothing
  // to compare and stops here.
  ASSERT_FALSE(tag.empty()) << whole;
  ASSERT_FALSE(modified.empty()) << whole;
  EXPECT_EQ(headerOf(whole, "Accept-Ranges"), "bytes");
  struct Case {
    const char* name;
    std::string headers;
    std::string statusLine;
    // Empty means the header must be absent, since headerOf returns "" for that.
    std::string contentRange;
    std::string body;
  };
  // Both ends of a range count, so 2-3 is two bytes. An end past the size is clipped (8-99 becomes
  // 8-9), and -3 means the last three of ten bytes, 7-9. A start at the size leaves nothing to
  // send: 416. A changed validator, several ranges or another unit bring the whole file with 200.
  const Case cases[] = {
      {"open range", "Range: bytes=4-\r\n", "HTTP/1.1 206 ", "bytes 4-9/10", "456789"},
      {"closed range", "Range: bytes=2-3\r\n", "HTTP/1.1 206 ", "bytes 2-3/10", "23"},
      {"end past the size", "Range: bytes=8-99\r\n", "HTTP/1.1 206 ", "bytes 8-9/10", "89"},
      {"suffix", "Range: bytes=-3\r\n", "HTTP/1.1 206 ", "bytes 7-9/10", "789"},
      {"matching tag", "Range: bytes=5-\r\nIf-Range: " + tag + "\r\n", "HTTP/1.1 206 ", "bytes 5-9/10", "56789"},
      {"matching date", "Range: bytes=5-\r\nIf-Range: " + modified + "\r\n", "HTTP/1.1 206 ", "bytes 5-9/10",
       "56789"},
      {"changed tag", "Range: bytes=5-\r\nIf-Range: \"other\"\r\n", "HTTP/1.1 200 ", "", "0123456789"},
      {"start at the size", "Range: bytes=10-\r\n", "HTTP/1.1 416 ", "bytes */10", "range not satisfiable\n"},
      {"several ranges", "Range: bytes=0-1,4-5\r\n", "HTTP/1.1 200 ", "", "0123456789"},
      {"another unit", "Range: lines=1-\r\n", "HTTP/1.1 200 ", "", "0123456789"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each header in c.headers ends its own line, so the last line break here makes the blank line
    // that closes the head.
    conn.send("GET /r.bin HTTP/1.1\r\nHost: x\r\n" + c.headers + "\r\n");
    const std::string response = conn.readResponse();
    EXPECT_EQ(response.rfind(c.statusLine, 0), 0u) << response;
    EXPECT_EQ(headerOf(response, "Content-Range"), c.contentRange) << response;
    EXPECT_EQ(response.substr(response.find("\r\n\r\n") + 4), c.body);
  }
  EXPECT_EQ(server->connectionsAccepted(), 1) << "range answers keep the connection";
}

// The rule cuts the first answer for each path at the given share: 0.5 of 40000 bytes is 20000,
// and 0.5 of 20000 is 10000. Later requests for the same path are served whole.
TEST_F(MirrorServeTest, ACutFractionCutsEachFileOnceAndARangeGetsTheRest) {
  const std::string a(40000, 'a'), b(20000, 'b');
  serveFile("res/a.bin", a);
  serveFile("res/b.bin", b);
  serveFile("other.bin", b);
  setFaults(R"([{"prefix": "/res/", "cut_fraction": 0.5}])");
  struct Case {
    const char* path;
    std::string range;
    std::string outcome;
    int64_t bytes;  // body bytes the server sends
  };
  // The rows share the server's memory of what was already cut, so their order matters. a.bin is
  // cut once, then gives its rest by range and then all of it; b.bin still has its own cut to
  // come.
  const Case cases[] = {
      {"/res/a.bin", "", "failed", 20000},    {"/res/a.bin", "bytes=20000-", "completed", 20000},
      {"/res/a.bin", "", "completed", 40000}, {"/res/b.bin", "", "failed", 10000},
      {"/res/b.bin", "", "completed", 20000}, {"/other.bin", "", "completed", 20000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.range);
    // The counter runs on over all requests, so each case looks at the difference.
    const int64_t before = server->bodyBytesSent();
    auto ex = fetch(c.path, [&](HttpRequest& r) {
      if (!c.range.empty()) r.addHeader("Range: " + c.range);
    });
    EXPECT_EQ(ex->last(), c.outcome);
    EXPECT_EQ(server->bodyBytesSent() - before, c.bytes);
    if (!c.range.empty()) {
      EXPECT_EQ(ex->request->responseText(), a.substr(20000));
    }
  }
}

TEST_F(MirrorServeTest, ReportsAreAppendedOneJsonLineEach) {
  server->stop();
  const std::string reports = scratch.file("reports.jsonl");
  mirror::ServeOptions options;
  options.reportsFile = reports;
  startServer(options);
  auto post = [&](const std::string& path, const std::string& body) {
    return fetch(path, [&](HttpRequest& r) { r.setBody(body); }, HttpMethod::Post);
  };
  EXPECT_EQ(post("/gamereport/client/", R"({"event":"launch"})")->request->statusCode(), 200);
  // A report spread over several lines must become one line, or the file would no longer hold one
  // report per line. Its keys keep their order, "event" before "a".
  EXPECT_EQ(post("/gamereport/other", "{\n  \"event\": \"video\",\n  \"a\": [1, 2]\n}")->request->statusCode(), 200);
  // The last two posts are refused, one for its body and one for its path, and neither leaves a
  // line in the file.
  EXPECT_EQ(post("/gamereport/client/", "not json")->request->statusCode(), 400);
  EXPECT_EQ(post("/elsewhere/", R"({"event":"x"})")->request->statusCode(), 405);
  EXPECT_EQ(readText(reports), "{\"event\":\"launch\"}\n{\"event\":\"video\",\"a\":[1,2]}\n");
}

TEST_F(MirrorServeTest, WithReceivedAtEachReportLineOpensWithItsArrivalTime) {
  server->stop();
  const std::string reports = scratch.file("reports.jsonl");
  mirror::ServeOptions options;
  options.reportsFile = reports;
  options.stampReports = true;
  startServer(options);
  // Whole seconds taken before and after the posts enclose every stamp, equal values included.
  const int64_t before = static_cast<int64_t>(std::time(nullptr));
  for (const char* body : {R"({"event":"launch"})", "{ }", "{\n \"a\": 1\n}"})
    EXPECT_EQ(fetch("/gamereport/client/", [&](HttpRequest& r) { r.setBody(body); }, HttpMethod::Post)
                  ->request->statusCode(),
              200);
  const int64_t after = static_cast<int64_t>(std::time(nullptr));
  std::istringstream lines(readText(reports));
  std::string line;
  std::vector<std::string> rest;
  while (std::getline(lines, line)) {
    // ordered_json keeps the keys as written, so begin() is the first key in the line. The plain
    // json type would sort them.
    const auto j = nlohmann::ordered_json::parse(line);
    ASSERT_EQ(j.begin().key(), "receivedAt") << line;
    EXPECT_GE(j["receivedAt"].get<int64_t>(), before) << line;
    EXPECT_LE(j["receivedAt"].get<int64_t>(), after) << line;
    // Drops everything up to the end of the stamp, as its value differs on each run. A line
    // {"receivedAt":12,"event":"launch"} leaves ,"event":"launch"}.
    rest.push_back(line.substr(line.find(j["receivedAt"].dump()) + j["receivedAt"].dump().size()));
  }
  // The empty object gets no comma after the stamp, which would be invalid JSON, and a body
  // already on one line keeps its spacing.
  EXPECT_EQ(rest, (std::vector<std::string>{R"(,"event":"launch"})", " }", R"(,"a":1})"}));
}

TEST_F(MirrorServeTest, TheFaultsFileIsReadAgainWhenItChanges) {
  server->stop();
  serveFile("a.txt", "a");
  const std::string faults = scratch.file("faults.json");
  writeText(faults, R"([{"prefix": "/a.txt", "status": 500}])");
  mirror::ServeOptions options;
  options.faultsFile = faults;
  startServer(options);
  EXPECT_EQ(fetch("/a.txt")->request->statusCode(), 500);
  // Each rewrite differs in length from the text before it, so the file's size tells them apart
  // even when two writes get the same time stamp.
  writeText(faults, R"([{"prefix": "/a.txt", "status": 404, "times": 1}])");
  EXPECT_EQ(fetch("/a.txt")->request->statusCode(), 404);
  EXPECT_EQ(fetch("/a.txt")->request->statusCode(), 200);
  writeText(faults, "broken, and of another length");
  // The rule kept from before has already spent its one turn. Starting it afresh would give 404
  // here.
  EXPECT_EQ(fetch("/a.txt")->request->statusCode(), 200) << "a broken file keeps the previous rules";
}

TEST(MirrorCommandTest, ServeWritesThePortFilePrintsItsLineAndStopsOnSigterm) {
  const std::string binary = std::string(TEST_STAGE_DIR) + "/bin/mirror";
  if (!std::filesystem::exists(binary)) GTEST_SKIP() << "mirror is not built";
  testing_support::TempDir dir;
  writeText(dir.file("root/a.txt"), "served");
  const std::string portFile = dir.file("port");
  // The pipe becomes the child's standard output, so the parent can wait for its line.
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t pid = ::fork();
  // If exec fails, _exit ends the child at once; a plain return would run the rest of the tests a
  // second time in the child.
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::execl(binary.c_str(), binary.c_str(), "serve", "--root", dir.file("root").c_str(), "--port", "0", "--port-file",
            portFile.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  // Reading up to the line break waits until the server is ready. The parent has closed its own
  // writing end, so a child that dies early gives end of input, not an endless wait.
  std::string line;
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(out[0]);
  const std::string port = readText(portFile);
  ASSERT_FALSE(port.empty()) << "the port file is written before the line is printed";
  // Port 0 lets the system choose, so the number is known only from the file. Its last character
  // is the line break, which substr drops; stoi below simply stops at it.
  EXPECT_EQ(line, "serving " + dir.file("root") + " on http://127.0.0.1:" + port.substr(0, port.size() - 1));

  RawConnection conn(std::stoi(port));
  conn.send("GET /a.txt HTTP/1.1\r\nHost: x\r\n\r\n");
  const std::string response = conn.readResponse();
  EXPECT_EQ(response.substr(response.size() - 6), "served");

  ::kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // A process killed by the signal itself would not count as exited, so this holds only when the
  // server handles SIGTERM and ends with 0.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace launcher::http_testing
