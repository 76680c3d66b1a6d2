#include "system/pinned_process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <utility>

namespace vsys {

std::optional<std::uint64_t> process_start_time(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char text[1024];
  ssize_t n;
  do {
    n = ::read(fd, text, sizeof text - 1);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  const std::string line(text, static_cast<std::size_t>(n));
  // The name in parentheses may hold spaces and parentheses itself: the fields start after the
  // last ')'. The start time is field 22, the 20th after the name.
  const auto name_end = line.rfind(')');
  if (name_end == std::string::npos) return std::nullopt;
  std::size_t at = name_end + 1;
  for (int field = 0; field < 19; ++field) {
    at = line.find(' ', at + 1);
    if (at == std::string::npos) return std::nullopt;
  }
  const char* begin = line.c_str() + at + 1;
  char* end = nullptr;
  errno = 0;
  const unsigned long long value = std::strtoull(begin, &end, 10);
  if (errno != 0 || end == begin) return std::nullopt;
  return value;
}

std::optional<PinnedProcess> PinnedProcess::pin(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) return std::nullopt;
  // Read after the pidfd is open: should the process go meanwhile, the pidfd says so later.
  const auto start = process_start_time(pid);
  if (!start) {
    ::close(pidfd);
    return std::nullopt;
  }
  return PinnedProcess(pid, pidfd, *start);
}

PinnedProcess::PinnedProcess(PinnedProcess&& other) noexcept
    : pid_(other.pid_), pidfd_(std::exchange(other.pidfd_, -1)), start_time_(other.start_time_) {}

PinnedProcess& PinnedProcess::operator=(PinnedProcess&& other) noexcept {
  if (this != &other) {
    if (pidfd_ >= 0) ::close(pidfd_);
    pid_ = other.pid_;
    pidfd_ = std::exchange(other.pidfd_, -1);
    start_time_ = other.start_time_;
  }
  return *this;
}

PinnedProcess::~PinnedProcess() {
  if (pidfd_ >= 0) ::close(pidfd_);
}

bool PinnedProcess::exited() const noexcept {
  pollfd p{pidfd_, POLLIN, 0};
  int ready;
  do {
    ready = ::poll(&p, 1, 0);
  } while (ready < 0 && errno == EINTR);
  return ready != 0;
}

bool PinnedProcess::unchanged() const {
  if (exited()) return false;
  const auto start = process_start_time(pid_);
  return start && *start == start_time_ && !exited();
}

}  // namespace vsys
