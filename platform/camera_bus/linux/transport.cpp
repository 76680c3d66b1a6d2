/*
 * Moves fixed-size records, file descriptors and sender credentials over Unix sockets, and shares
 * memory between processes through sealed memfds. A sender fills in a header with make_header and
 * passes the record to send_record; the receiving side can wait in wait_readable, take the record
 * with receive_record and test it with header_is_valid. Memory made by SharedMemory::create can
 * travel as a descriptor and be mapped on the other side by adopt, which checks seals and size
 * first. Socket reads and writes don't block, and failures come back as return values.
 */
#include "camera_bus/linux/transport.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace camera_bus::linux_bus {

void UniqueFd::reset(int fd) noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

// An empty variable counts as unset. The fallback puts the uid in the name because /tmp is shared
// between users: uid 1000 gets a folder ending in "-1000".
std::filesystem::path runtime_folder_location(const char* xdg_runtime_dir, unsigned uid) {
  if (xdg_runtime_dir != nullptr && *xdg_runtime_dir != '\0') return std::filesystem::path(xdg_runtime_dir) / "Vellumo";
  return std::filesystem::path("/tmp") / ("Vellumo-" + std::to_string(uid));
}

std::filesystem::path runtime_folder() { return runtime_folder_location(std::getenv("XDG_RUNTIME_DIR"), ::getuid()); }

// Uses lstat so that a symbolic link is refused even if its target would pass. The permission bits
// must be exactly 0700, so 0750 fails, as does a folder owned by another user.
bool is_private_folder(const std::filesystem::path& folder) {
  struct stat st {};
  return ::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() &&
         (st.st_mode & 0777) == 0700;
}

Received receive_record(int socket, void* buffer, std::size_t capacity) {
  Received received;
  iovec io{buffer, capacity};
  // Room for four descriptors plus one credentials message; anything beyond that sets MSG_CTRUNC
  // and the record is reported as bad.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4) + CMSG_SPACE(sizeof(ucred))];
  msghdr message{};
  message.msg_iov = &io;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t n;
  do {
    // MSG_CMSG_CLOEXEC marks descriptors close-on-exec as they arrive, leaving no gap in which a
    // concurrent fork and exec could inherit them.
    n = ::recvmsg(socket, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    received.outcome = errno == EAGAIN || errno == EWOULDBLOCK ? Received::Outcome::nothing : Received::Outcome::closed;
    return received;
  }
  // Zero bytes is taken as end of connection, so an empty record can't be told apart from a close.
  if (n == 0) {
    received.outcome = Received::Outcome::closed;
    return received;
  }
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level != SOL_SOCKET) continue;
    if (c->cmsg_type == SCM_CREDENTIALS && c->cmsg_len == CMSG_LEN(sizeof(ucred))) {
      ucred credentials;
      std::memcpy(&credentials, CMSG_DATA(c), sizeof credentials);
      received.sender = Credentials{credentials.pid, credentials.uid, credentials.gid};
      continue;
    }
    if (c->cmsg_type != SCM_RIGHTS) continue;
    // The payload length gives the count: with a 16-byte header, a cmsg_len of 24 means (24 - 16)
    // / 4 = 2 descriptors.
    const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < count; ++i) {
      int fd;
      std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
      received.fds.emplace_back(fd);
    }
  }
  received.size = static_cast<std::size_t>(n);
  // Checked only after the descriptors are collected, because the kernel has already installed
  // them in this process and even a bad record must hand them over to be closed.
  const bool truncated = (message.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0;
  received.outcome = truncated ? Received::Outcome::bad : Received::Outcome::record;
  return received;
}

// Returns true only if the whole record was sent; a full socket buffer gives false instead of
// waiting. The control buffer holds four descriptors, so fd_count must not exceed 4.
bool send_record(int socket, const void* record, std::size_t size, const int* fds, int fd_count) {
  iovec io{const_cast<void*>(record), size};
  msghdr message{};
  message.msg_iov = &io;
  message.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)];
  if (fd_count > 0) {
    message.msg_control = control;
    message.msg_controllen = CMSG_SPACE(sizeof(int) * static_cast<std::size_t>(fd_count));
    cmsghdr* c = CMSG_FIRSTHDR(&message);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int) * static_cast<std::size_t>(fd_count));
    std::memcpy(CMSG_DATA(c), fds, sizeof(int) * static_cast<std::size_t>(fd_count));
  }
  ssize_t n;
  do {
    // MSG_NOSIGNAL turns a vanished peer into an EPIPE error instead of a SIGPIPE that would by
    // default end the process.
    n = ::sendmsg(socket, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(size);
}

bool wait_readable(int fd, std::chrono::milliseconds timeout) {
  pollfd p{fd, POLLIN, 0};
  int r;
  do {
    r = ::poll(&p, 1, static_cast<int>(timeout.count()));
  } while (r < 0 && errno == EINTR);
  // Hang-up and error events also count as readable, so the read that follows may find the
  // connection closed.
  return r > 0;
}

wire::Header make_header(wire::Kind kind, std::uint32_t serial) {
  const auto k = static_cast<std::uint16_t>(kind);
  return {wire::kMagic, wire::kVersion, k, static_cast<std::uint32_t>(wire::record_size(k)), serial};
}

bool header_is_valid(const wire::Header& header, std::size_t received) {
  // Must come first: with fewer bytes than a header, the fields below would not all have been
  // received.
  if (received < sizeof(wire::Header)) return false;
  const std::size_t expected = wire::record_size(header.kind);
  return header.magic == wire::kMagic && header.version == wire::kVersion && expected != 0 &&
         header.size == expected && received == expected;
}

bool pass_credentials(int socket) {
  const int on = 1;
  return ::setsockopt(socket, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) == 0;
}

// Reads the credentials the kernel recorded when the connection was made, not those of whoever
// sends a given record. Returns 0 on failure.
pid_t peer_pid(int socket) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return 0;
  return credentials.pid;
}

namespace {
constexpr int kSizeSeals = F_SEAL_SHRINK | F_SEAL_GROW;
constexpr int kWriteSeals = F_SEAL_WRITE | F_SEAL_FUTURE_WRITE;
}  // namespace

// With Writers::owner, only the mapping made here can write, and others must adopt the memory
// read-only. F_SEAL_SEAL then fixes the set of seals for good.
std::optional<SharedMemory> SharedMemory::create(const char* name, std::size_t size, Writers writers) {
  UniqueFd fd(::memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!fd) return std::nullopt;
  if (::ftruncate(fd.get(), static_cast<off_t>(size)) != 0) return std::nullopt;
  void* data = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
  if (data == MAP_FAILED) return std::nullopt;
  // From here the object owns the mapping, so a failure to add seals unmaps it on return.
  SharedMemory memory(std::move(fd), static_cast<std::uint8_t*>(data), size);
  // The future-write seal spares only mappings made before it: this one.
  const int seals = kSizeSeals | F_SEAL_SEAL | (writers == Writers::owner ? F_SEAL_FUTURE_WRITE : 0);
  if (::fcntl(memory.fd(), F_ADD_SEALS, seals) != 0) return std::nullopt;
  return memory;
}

std::optional<SharedMemory> SharedMemory::adopt(UniqueFd fd, std::size_t size, bool writable) {
  if (!fd || size == 0) return std::nullopt;
  const int seals = ::fcntl(fd.get(), F_GET_SEALS);
  // Without the size seals, another holder could shrink the file and make a later access raise
  // SIGBUS. A read-only adopter also demands a write seal, so memory created without one is
  // refused here.
  if (seals < 0 || (seals & kSizeSeals) != kSizeSeals || (!writable && (seals & kWriteSeals) == 0)) {
    return std::nullopt;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::size_t>(st.st_size) != size) {
    return std::nullopt;
  }
  void* data = ::mmap(nullptr, size, writable ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED, fd.get(), 0);
  if (data == MAP_FAILED) return std::nullopt;
  return SharedMemory(std::move(fd), static_cast<std::uint8_t*>(data), size);
}

SharedMemory::SharedMemory(SharedMemory&& other) noexcept
    : fd_(std::move(other.fd_)), data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

SharedMemory& SharedMemory::operator=(SharedMemory&& other) noexcept {
  if (this != &other) {
    // The old mapping must go before size_ is overwritten, since munmap needs its original length.
    if (data_ != nullptr) ::munmap(data_, size_);
    fd_ = std::move(other.fd_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

SharedMemory::~SharedMemory() {
  if (data_ != nullptr) ::munmap(data_, size_);
}

}  // namespace camera_bus::linux_bus
