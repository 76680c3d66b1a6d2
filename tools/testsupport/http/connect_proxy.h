// An HTTPS proxy on 127.0.0.1 for tests of clients behind one: it answers "CONNECT host:port"
// with "200 Connection established" (and a header line of its own) and then relays the bytes
// both ways, or, as a proxy that wants a login, with 407. Tunnels go to loopback ports only;
// every target asked for is recorded.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class LoopbackConnectProxy {
 public:
  enum class Answer { tunnel, authentication_required };
  explicit LoopbackConnectProxy(Answer answer = Answer::tunnel);
  // Stops accepting, ends the open tunnels and joins every thread.
  ~LoopbackConnectProxy();
  LoopbackConnectProxy(const LoopbackConnectProxy&) = delete;
  LoopbackConnectProxy& operator=(const LoopbackConnectProxy&) = delete;

  int port() const noexcept { return port_; }
  // "http://127.0.0.1:<port>", the form https_proxy takes.
  std::string url() const;
  // The "host:port" of every CONNECT, in order.
  std::vector<std::string> targets() const;

 private:
  void serve();
  void tunnel(int client);

  Answer answer_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;  // guards targets_ and tunnels_
  std::vector<std::string> targets_;
  std::vector<std::thread> tunnels_;
  std::thread thread_;
};

}  // namespace testsupport
