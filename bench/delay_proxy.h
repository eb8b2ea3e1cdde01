#pragma once
// A TCP proxy on loopback that delays every byte by a fixed one-way time in each direction, so a
// loopback server behaves as if it were a round trip away: each request/response exchange costs
// the round trip, and so does the set-up of each connection (the client's first bytes reach the
// server one and a half round trips after its connect, as after a real SYN/SYN-ACK). Bandwidth is
// not limited. Two threads per connection; for benchmarks only.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace launcher::bench {

class DelayProxy {
 public:
  // Listens on a free loopback port and forwards to 127.0.0.1:upstreamPort.
  DelayProxy(int upstreamPort, std::chrono::microseconds oneWay);
  // Stops accepting, ends every connection and joins every thread.
  ~DelayProxy();
  DelayProxy(const DelayProxy&) = delete;
  DelayProxy& operator=(const DelayProxy&) = delete;

  int port() const { return port_; }
  int connectionsAccepted() const { return accepted_.load(); }

 private:
  struct Link;
  void acceptLoop();
  void pump(std::shared_ptr<Link> link, bool towardServer);

  int upstreamPort_;
  std::chrono::microseconds oneWay_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::mutex mu_;
  std::vector<std::thread> threads_;
  std::vector<std::weak_ptr<Link>> links_;
  std::thread acceptor_;
};

}  // namespace launcher::bench
