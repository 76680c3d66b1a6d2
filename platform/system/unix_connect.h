// Connecting to a local service's Unix socket when others connect at the same moment: a full
// listen queue is waited out, up to a limit, instead of being taken for a service that is not
// there. Header-only, so the camera producer library, which links nothing of ours beyond the
// camera bus, shares it with the rest.
#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>

#include <cerrno>
#include <chrono>

namespace vsys {

// The listen queue of every local service socket: room for a crowd of clients arriving together.
inline constexpr int kUnixListenQueue = 128;

// How long a client waits for room in a service's listen queue.
inline constexpr std::chrono::milliseconds kUnixConnectWait{1000};

// Connects `fd` to `address`, waiting up to `limit` while the listen queue is full (a zero limit
// tries once, without waiting); `fd` keeps its blocking mode. 0, or the errno: EAGAIN when the
// queue stayed full, ECONNREFUSED or ENOENT when nobody listens there.
inline int connect_unix_within(int fd, const sockaddr_un& address, std::chrono::milliseconds limit) {
  const int flags = ::fcntl(fd, F_GETFL);
  const bool wait = limit.count() > 0;
  if (flags < 0 || ::fcntl(fd, F_SETFL, wait ? flags & ~O_NONBLOCK : flags | O_NONBLOCK) != 0) return errno;
  // A blocking connect sleeps until the service takes a waiting client off its queue, for as
  // long as the send timeout lets it.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int result;
  for (;;) {
    if (wait) {
      const auto left = std::chrono::ceil<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        result = EAGAIN;
        break;
      }
      const timeval timeout{static_cast<time_t>(left.count() / 1000000), static_cast<suseconds_t>(left.count() % 1000000)};
      if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout) != 0) {
        result = errno;
        break;
      }
    }
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
      result = 0;
      break;
    }
    if (errno != EINTR) {
      result = errno;
      break;
    }
  }
  if (wait) {
    const timeval none{0, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none);
  }
  ::fcntl(fd, F_SETFL, flags);
  return result;
}

}  // namespace vsys
