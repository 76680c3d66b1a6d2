#include "flood.h"

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "camera_bus/camera_bus.h"
#include "camera_bus/linux/transport.h"

namespace camera_tools {

namespace {

// Two senders, many records per call and no wait between calls: the host's queue for the
// connection is refilled as soon as it takes a record, even while one sender waits for a
// processor. Niced, so that a flood keeps the host busy without starving the machine's other work.
constexpr int kSenders = 2;
constexpr std::size_t kRecordsPerCall = 64;
constexpr int kNice = 10;

}  // namespace

int bus_socket_descriptor() {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
    if (!error && target.starts_with("socket:")) return std::stoi(entry.path().filename().string());
  }
  return -1;
}

bool flood_bus(int socket, const std::atomic<bool>& stop, const std::function<void()>& filled) {
  if (socket < 0) return false;
  namespace wire = camera_bus::wire;
  const wire::PropertyRequest request{camera_bus::linux_bus::make_header(wire::Kind::property_size_request, 1),
                                      camera_bus::kSystemObject, camera_bus::kDevicesProperty,
                                      camera_bus::kScopeGlobal, camera_bus::kElementMain, 0, 0};
  // As deep a queue as the system lets this user have: the more the host finds waiting, the
  // longer a busy host goes without finding it empty.
  const int deep = 64 << 20;
  ::setsockopt(socket, SOL_SOCKET, SO_SNDBUF, &deep, sizeof deep);
  std::atomic<bool> told{false};
  std::atomic<bool> gone{false};
  const auto send = [&] {
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kNice);
    std::vector<iovec> parts(kRecordsPerCall, iovec{const_cast<wire::PropertyRequest*>(&request), sizeof request});
    std::vector<mmsghdr> messages(kRecordsPerCall);
    for (std::size_t i = 0; i < kRecordsPerCall; ++i) {
      messages[i].msg_hdr.msg_iov = &parts[i];
      messages[i].msg_hdr.msg_iovlen = 1;
    }
    while (!stop && !gone) {
      if (::sendmmsg(socket, messages.data(), kRecordsPerCall, MSG_DONTWAIT | MSG_NOSIGNAL) >= 0 || errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        gone = true;  // the host let it go
      } else if (!told.exchange(true) && filled) {
        filled();
      }
    }
  };
  std::vector<std::thread> senders;
  for (int i = 1; i < kSenders; ++i) senders.emplace_back(send);
  send();
  for (auto& sender : senders) sender.join();
  return true;
}

}  // namespace camera_tools
