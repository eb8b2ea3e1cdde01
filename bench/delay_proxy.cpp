/*
 * Relays loopback TCP connections to an upstream port, holding each chunk of bytes back until its
 * due time. One accept thread pairs a client with a new upstream connection in a shared Link, then
 * starts two pump threads on it, one per direction. Each pump keeps its own queue, so the two
 * directions share just the sockets, which close when the last reference to the Link goes. The
 * stopping_ flag ends the loops.
 */
#include "delay_proxy.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <string>

namespace launcher::bench {

namespace {

using Clock = std::chrono::steady_clock;

// Without this, Nagle's algorithm could hold small writes back and add delay beyond the configured
// one.
void noDelay(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

int connectLoopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  noDelay(fd);
  return fd;
}

bool writeAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    // May send only part of the data, hence the loop; MSG_NOSIGNAL turns a closed peer into an
    // error return instead of SIGPIPE.
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

int pollMillis(Clock::time_point until) {
  // The cast truncates, so 1 is added to avoid waking early and spinning: 2.4 ms left gives 3, 5
  // ms overdue gives 0. The cap of 50 keeps stopping_ checked.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left + 1, 0, 50));
}

}  // namespace

// The two sockets of one proxied connection, closed when both directions are done.
struct DelayProxy::Link {
  Link(int c, int s, Clock::time_point open) : client(c), server(s), opened(open) {}
  ~Link() {
    ::close(client);
    ::close(server);
  }
  // Shutdown wakes threads blocked on the sockets, while the descriptors stay valid until the
  // destructor closes them.
  void abort() {
    ::shutdown(client, SHUT_RDWR);
    ::shutdown(server, SHUT_RDWR);
  }
  const int client, server;
  const Clock::time_point opened;
};

DelayProxy::DelayProxy(int upstreamPort, std::chrono::microseconds oneWay)
    : upstreamPort_(upstreamPort), oneWay_(oneWay) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(listenFd_, 256);
  // The port was left 0 for the kernel to choose, so the chosen one is read back here.
  socklen_t len = sizeof addr;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

DelayProxy::~DelayProxy() {
  stopping_ = true;
  // Joined first, so no link or thread can be added after the lists are walked below.
  acceptor_.join();
  ::close(listenFd_);
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& weak : links_)
      if (auto link = weak.lock()) link->abort();
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
}

void DelayProxy::acceptLoop() {
  while (!stopping_) {
    pollfd p{listenFd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const int client = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    // Taken before the upstream connect, so time spent there counts toward the simulated
    // handshake.
    const auto opened = Clock::now();
    noDelay(client);
    const int server = connectLoopback(upstreamPort_);
    if (server < 0) {
      ::close(client);
      continue;
    }
    ++accepted_;
    auto link = std::make_shared<Link>(client, server, opened);
    std::lock_guard<std::mutex> lock(mu_);
    links_.push_back(link);
    threads_.emplace_back([this, link] { pump(link, true); });
    threads_.emplace_back([this, link] { pump(link, false); });
  }
}

// Reads what arrives on one side at once and writes it to the other side when it is due.
void DelayProxy::pump(std::shared_ptr<Link> link, bool towardServer) {
  const int from = towardServer ? link->client : link->server;
  const int to = towardServer ? link->server : link->client;
  // Before the client's first bytes could cross, a real connection spends a round trip on its
  // handshake: nothing reaches the server earlier than one and a half round trips after connect.
  const Clock::time_point notBefore = towardServer ? link->opened + 3 * oneWay_ : link->opened;
  struct Chunk {
    Clock::time_point due;
    std::string bytes;
  };
  std::deque<Chunk> queue;
  bool ended = false;
  char buf[64 * 1024];
  while (!stopping_) {
    while (!queue.empty() && queue.front().due <= Clock::now()) {
      if (!writeAll(to, queue.front().bytes.data(), queue.front().bytes.size())) {
        link->abort();
        return;
      }
      queue.pop_front();
    }
    if (ended && queue.empty()) {
      ::shutdown(to, SHUT_WR);
      return;
    }
    // At end of stream poll would return at once every time, so sleep until the next chunk is due.
    if (ended) {
      std::this_thread::sleep_until(queue.front().due);
      continue;
    }
    pollfd p{from, POLLIN, 0};
    const int timeout = queue.empty() ? 50 : pollMillis(queue.front().due);
    if (::poll(&p, 1, timeout) <= 0) continue;
    const ssize_t n = ::recv(from, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ended = true;
      continue;
    }
    // With a 25 ms delay, client bytes read 10 ms after opening are due at 75 ms, not 35. Due
    // times never decrease, so the front is always earliest.
    queue.push_back({std::max(Clock::now() + oneWay_, notBefore), std::string(buf, static_cast<size_t>(n))});
  }
}

}  // namespace launcher::bench
