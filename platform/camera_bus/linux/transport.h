// The camera bus's socket and memory on Linux: owned descriptors, one record per SOCK_SEQPACKET
// message with its descriptors, and memfd memory sealed against shrinking and growing before
// its descriptor crosses (and pixel memory against anyone's writes but its owner's). Shared by
// the client and the host.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "camera_bus/linux/wire.h"

namespace camera_bus::linux_bus {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  int release() noexcept { return std::exchange(fd_, -1); }
  void reset(int fd = -1) noexcept;

 private:
  int fd_ = -1;
};

// The camera runtime folder: $XDG_RUNTIME_DIR/Vellumo, else Vellumo-<uid> in the system's
// temporary folder; never from TMPDIR, so every process of the camera chain finds the same one.
// The producer library links nothing of ours, so this repeats the system helpers' rule.
std::filesystem::path runtime_folder_location(const char* xdg_runtime_dir, unsigned uid);
std::filesystem::path runtime_folder();
// A real folder (not a link) of this user with mode 0700; a client talks to no other.
bool is_private_folder(const std::filesystem::path& folder);

// The sender of a message as the kernel vouches for it (SCM_CREDENTIALS): the process that sent
// that very message, whoever else holds the socket.
struct Credentials {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};

struct Received {
  enum class Outcome { record, nothing, closed, bad };
  Outcome outcome = Outcome::nothing;
  std::size_t size = 0;
  std::vector<UniqueFd> fds;
  std::optional<Credentials> sender;  // on a socket that asks for them (pass_credentials)
};

// One record without waiting; `bad` for a record that is truncated, malformed or carries other
// descriptors than its kind does (those are closed). Received descriptors are close-on-exec.
Received receive_record(int socket, void* buffer, std::size_t capacity);

// Has the kernel attach its sender's credentials to every message this socket receives (set on
// a listening socket, on every connection it accepts too); false when it cannot.
bool pass_credentials(int socket);

// Sends one record with its descriptors without waiting and without SIGPIPE; false when the
// peer has gone or its queue is full.
bool send_record(int socket, const void* record, std::size_t size, const int* fds = nullptr, int fd_count = 0);

// Waits until the descriptor is readable; false on timeout.
bool wait_readable(int fd, std::chrono::milliseconds timeout);

wire::Header make_header(wire::Kind kind, std::uint32_t serial);
// The record's header holds our magic and version, a known kind and that kind's size.
bool header_is_valid(const wire::Header& header, std::size_t received);

// The process that connected (or listened), from the kernel, as it was then: for logs and caps,
// never for identity, since it may have handed the socket on since.
pid_t peer_pid(int socket);

// A shared memory mapping of a memfd.
class SharedMemory {
 public:
  // Who writes the memory once its descriptor has crossed: both sides (the sink's slot), or only
  // its owner through the mapping made here (pixels), every other mapping being read-only.
  enum class Writers { both_sides, owner };
  // A new memfd of `size` bytes, mapped read-write, then sealed against shrinking, growing and
  // further seals, and for Writers::owner against every write but through this mapping.
  static std::optional<SharedMemory> create(const char* name, std::size_t size, Writers writers);
  // A received memfd of exactly `size` bytes, sealed against shrinking and growing: mapped
  // read-write for memory both sides write, else read-only, and then only when its owner sealed
  // it against other writers. None otherwise.
  static std::optional<SharedMemory> adopt(UniqueFd fd, std::size_t size, bool writable);

  SharedMemory(SharedMemory&& other) noexcept;
  SharedMemory& operator=(SharedMemory&& other) noexcept;
  ~SharedMemory();

  int fd() const noexcept { return fd_.get(); }
  // The descriptor is not needed once the memory is mapped and will not be passed on.
  void close_descriptor() noexcept { fd_.reset(); }
  std::uint8_t* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }

 private:
  SharedMemory(UniqueFd fd, std::uint8_t* data, std::size_t size) : fd_(std::move(fd)), data_(data), size_(size) {}
  UniqueFd fd_;
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace camera_bus::linux_bus
