// A process pinned at one moment: a pidfd opened then and its start time read then, so that a
// later look can tell whether the pid still names that same process. Peers that are known by the
// credentials of a message are pinned the moment the message arrives.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>

namespace vsys {

class PinnedProcess {
 public:
  // None when no process has this pid.
  static std::optional<PinnedProcess> pin(pid_t pid);

  PinnedProcess(PinnedProcess&& other) noexcept;
  PinnedProcess& operator=(PinnedProcess&& other) noexcept;
  PinnedProcess(const PinnedProcess&) = delete;
  PinnedProcess& operator=(const PinnedProcess&) = delete;
  ~PinnedProcess();

  pid_t pid() const noexcept { return pid_; }
  // Turns readable once the process has exited.
  int pidfd() const noexcept { return pidfd_; }
  std::uint64_t start_time() const noexcept { return start_time_; }
  bool exited() const noexcept;
  // Still running, with the start time it had when pinned: the pid still names this process.
  bool unchanged() const;

 private:
  PinnedProcess(pid_t pid, int pidfd, std::uint64_t start_time) : pid_(pid), pidfd_(pidfd), start_time_(start_time) {}
  pid_t pid_ = 0;
  int pidfd_ = -1;
  std::uint64_t start_time_ = 0;
};

}  // namespace vsys
