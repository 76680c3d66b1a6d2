#include "host/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>

#include "system/env.h"
#include "system/logging.h"
#include "system/paths.h"
#include "system/sha256.h"
#include "system/unix_connect.h"

namespace vellumo {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const vsys::Logger& logger() { return vsys::get_logger("shell"); }

constexpr std::string_view kPresent = "present";
constexpr std::string_view kAnswer = "ok";
constexpr std::string_view kClosing = "closing";  // the answer of an app on its way out
constexpr std::size_t kLongestLine = 512;
// How long one later start may take to say what it wants: a start that connects and says
// nothing holds the next one up no longer than this.
constexpr std::chrono::seconds kRequestWait{2};

std::optional<sockaddr_un> address_of(const fs::path& socket) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (socket.native().size() >= sizeof address.sun_path) return std::nullopt;
  std::memcpy(address.sun_path, socket.c_str(), socket.native().size());
  return address;
}

// One line from `fd` (without its line break), read before `deadline`; none when the peer
// closed (then `closed` is set, when given), said too much or said nothing complete in time.
std::optional<std::string> read_line(int fd, Clock::time_point deadline, bool* closed = nullptr) {
  std::string line;
  char buffer[256];
  while (line.size() <= kLongestLine) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd waiting{fd, POLLIN, 0};
    const int ready = ::poll(&waiting, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      if (closed != nullptr) *closed = true;
      return std::nullopt;
    }
    line.append(buffer, static_cast<std::size_t>(got));
    if (const auto end = line.find('\n'); end != std::string::npos) return line.substr(0, end);
  }
  return std::nullopt;
}

bool send_line(int fd, std::string line) {
  line += '\n';
  for (std::size_t sent = 0; sent < line.size();) {
    const ssize_t n = ::send(fd, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

enum class LockState { taken, held, failed };

// What stands at `file` when it is no regular file; nothing for a file or nothing at all.
std::optional<const char*> odd_kind(const struct stat& info) {
  if (S_ISREG(info.st_mode)) return std::nullopt;
  if (S_ISDIR(info.st_mode)) return "a folder";
  if (S_ISFIFO(info.st_mode)) return "a FIFO";
  if (S_ISLNK(info.st_mode)) return "a link";
  if (S_ISSOCK(info.st_mode)) return "a socket";
  return "a device";
}

// Moves what stands at `file` (seen as `seen`) out of the way, under a name of its own beside it,
// so a fresh lock can be made there. A lock some other start made in its place meanwhile is
// moved back; the caller looks again either way.
void set_aside(const fs::path& file, const struct stat& seen, const char* kind) {
  const auto stamp = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
  const fs::path aside = file.string() + ".set-aside-" + std::to_string(stamp);
  if (::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) != 0) {
    if (errno != ENOENT) {
      logger().warning("%s is %s, not a lock file, and could not be set aside: %s", file.c_str(), kind,
                       std::strerror(errno));
    }
    return;
  }
  struct stat moved {};
  if (::lstat(aside.c_str(), &moved) == 0 && (moved.st_dev != seen.st_dev || moved.st_ino != seen.st_ino)) {
    ::renameat2(AT_FDCWD, aside.c_str(), AT_FDCWD, file.c_str(), RENAME_NOREPLACE);
    return;
  }
  logger().warning("%s was %s, not a lock file: it was set aside as %s and a fresh lock made", file.c_str(), kind,
                   aside.filename().c_str());
}

// The lock file opened and locked without waiting; `why` says what failed. Anything but a
// regular file at its place (a folder, a FIFO, a link) is set aside first: a lock that cannot be
// taken must never let two apps share the folder.
LockState take_lock(const fs::path& file, vsys::UniqueFd& lock, std::string& why) {
  vsys::UniqueFd fd;
  for (int attempt = 0;; ++attempt) {
    struct stat seen {};
    if (::lstat(file.c_str(), &seen) == 0) {
      if (const auto kind = odd_kind(seen)) {
        if (attempt >= 3) {
          why = file.string() + " is " + *kind + " and could not be replaced by a lock file";
          return LockState::failed;
        }
        set_aside(file, seen, *kind);
        continue;
      }
    }
    fd = vsys::UniqueFd(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600));
    if (fd.get() < 0) {
      // Something else took the place between the look and the open: look again.
      if ((errno == ELOOP || errno == EISDIR) && attempt < 3) continue;
      why = "Could not open " + file.string() + ": " + std::strerror(errno);
      return LockState::failed;
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) {
      why = "Could not read " + file.string() + ": " + std::strerror(errno);
      return LockState::failed;
    }
    if (S_ISREG(info.st_mode)) break;
    if (attempt >= 3) {
      why = file.string() + " is not a regular file";
      return LockState::failed;
    }
  }
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return LockState::held;
    why = "Could not lock " + file.string() + ": " + std::strerror(errno);
    return LockState::failed;
  }
  lock = std::move(fd);
  return LockState::taken;
}

// Listens on `socket`; -1 with `why` when it cannot. Called with the lock held, so whatever is
// at that place was left by an earlier Vellumo of this folder.
vsys::UniqueFd listen_on(const fs::path& socket, std::string& why) {
  const auto address = address_of(socket);
  if (!address) {
    why = socket.string() + " is too long for a socket address";
    return vsys::UniqueFd();
  }
  vsys::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ::unlink(socket.c_str());
  if (fd.get() < 0 || ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0 ||
      ::listen(fd.get(), vsys::kUnixListenQueue) != 0) {
    why = "Could not listen on " + socket.string() + ": " + std::strerror(errno);
    return vsys::UniqueFd();
  }
  return fd;
}

enum class Asked { answered, closing, absent, silent };

// Asks the Vellumo listening on `socket` to bring its window forward.
Asked ask_running(const fs::path& socket, const std::string& startup_id, Clock::time_point deadline) {
  const auto address = address_of(socket);
  if (!address) return Asked::absent;
  vsys::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return Asked::absent;
  if (vsys::connect_unix_within(fd.get(), *address, vsys::kUnixConnectWait) != 0) return Asked::absent;
  if (!send_line(fd.get(), startup_id.empty() ? std::string(kPresent) : std::string(kPresent) + " " + startup_id)) {
    return Asked::absent;
  }
  bool closed = false;
  const auto line = read_line(fd.get(), deadline, &closed);
  if (line == kAnswer) return Asked::answered;
  if (line == kClosing) return Asked::closing;
  // Closed unanswered: the holder is ending, and its lock is free on a later round.
  return closed ? Asked::absent : Asked::silent;
}

}  // namespace

fs::path instance_socket_path(const fs::path& data_dir, const fs::path& runtime_dir) {
  return runtime_dir / ("app-" + vsys::sha256_hex(vsys::resolved_path(data_dir).string()).substr(0, 16) + ".sock");
}

AppInstance::AppInstance(vsys::UniqueFd lock, vsys::UniqueFd listener, fs::path socket)
    : lock_(std::move(lock)), listener_(std::move(listener)), socket_(std::move(socket)) {
  if (listener_.get() < 0) return;
  int stop[2];
  if (::pipe2(stop, O_CLOEXEC) != 0) {
    logger().warning("Later starts of Vellumo with this data folder cannot reach this one: %s", std::strerror(errno));
    return;
  }
  stop_read_ = vsys::UniqueFd(stop[0]);
  stop_write_ = vsys::UniqueFd(stop[1]);
  thread_ = std::thread([this] { serve(); });
}

AppInstance::~AppInstance() {
  if (thread_.joinable()) {
    while (::write(stop_write_.get(), "x", 1) < 0 && errno == EINTR) {
    }
    thread_.join();
  }
  // The lock is still held here (it goes last), so the socket removed is this one's own.
  if (listener_.get() >= 0) ::unlink(socket_.c_str());
}

void AppInstance::on_present(std::function<void(const std::string& startup_id)> present) {
  std::lock_guard lock(present_lock_);
  present_ = std::move(present);
}

void AppInstance::closing() { closing_ = true; }

void AppInstance::serve() {
  for (;;) {
    pollfd waiting[2] = {{listener_.get(), POLLIN, 0}, {stop_read_.get(), POLLIN, 0}};
    if (::poll(waiting, 2, -1) < 0) {
      if (errno == EINTR) continue;
      logger().warning("Stopped answering later starts of Vellumo: %s", std::strerror(errno));
      return;
    }
    if (waiting[1].revents != 0) return;
    if ((waiting[0].revents & (POLLERR | POLLNVAL)) != 0) {
      logger().warning("Stopped answering later starts of Vellumo: the socket %s failed", socket_.c_str());
      return;
    }
    const vsys::UniqueFd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (client.get() < 0) {
      // Out of descriptors, say: the waiting start stays queued for the next round.
      if (errno != EINTR && errno != EAGAIN && errno != ECONNABORTED) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      continue;
    }
    answer(client.get());
  }
}

void AppInstance::answer(int client) {
  ucred peer{};
  socklen_t length = sizeof peer;
  // The runtime folder is this user's alone; a peer of another user is not a start of ours.
  if (::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != ::geteuid()) return;
  const auto line = read_line(client, Clock::now() + kRequestWait);
  if (!line || !(*line == kPresent || line->starts_with(std::string(kPresent) + " "))) {
    logger().warning("Ignored a request on %s that no start of Vellumo sends", socket_.c_str());
    return;
  }
  if (closing_) {
    // Its window is about to go: the later start opens its own once this process has ended.
    if (!closing_said_.exchange(true)) {
      logger().info("Vellumo was started again with this data folder while closing: that start waits for it to end");
    }
    send_line(client, std::string(kClosing));
    return;
  }
  const std::string startup_id = line->size() > kPresent.size() ? line->substr(kPresent.size() + 1) : "";
  logger().info("Vellumo was started again with this data folder: its window comes forward");
  {
    std::lock_guard lock(present_lock_);
    if (present_) present_(startup_id);
  }
  send_line(client, std::string(kAnswer));
}

InstanceClaim claim_app_instance(const fs::path& data_dir, const fs::path& runtime_dir, const std::string& startup_id,
                                 std::chrono::milliseconds answer_wait, std::chrono::milliseconds closing_wait) {
  InstanceClaim claim;
  const auto unguarded = [&](const std::string& why) {
    claim.outcome = InstanceClaim::Outcome::unguarded;
    claim.message = "Vellumo cannot make sure that it runs only once with the data folder " + data_dir.string() +
                    ": " + why;
    return std::move(claim);
  };
  fs::path socket;
  std::error_code error;
  fs::create_directories(data_dir, error);
  try {
    socket = instance_socket_path(data_dir, runtime_dir);
  } catch (const std::exception& failure) {
    return unguarded(failure.what());
  }
  auto deadline = Clock::now() + answer_wait;
  bool holder_closing = false;
  for (;;) {
    vsys::UniqueFd lock;
    std::string why;
    const LockState state = take_lock(data_dir / "instance.lock", lock, why);
    if (state == LockState::failed) return unguarded(why);
    if (state == LockState::taken) {
      vsys::UniqueFd listener = listen_on(socket, why);
      if (listener.get() < 0) {
        logger().warning("Later starts of Vellumo with this data folder cannot reach this one: %s", why.c_str());
      }
      claim.outcome = InstanceClaim::Outcome::first;
      claim.instance = std::make_unique<AppInstance>(std::move(lock), std::move(listener), socket);
      return claim;
    }
    const Asked asked = ask_running(socket, startup_id, std::min(deadline, Clock::now() + answer_wait));
    if (asked == Asked::closing && !holder_closing) {
      holder_closing = true;
      deadline = Clock::now() + closing_wait;
      logger().info("Vellumo is closing with the data folder %s: this start waits for it to end", data_dir.c_str());
    }
    if (asked == Asked::answered) {
      claim.outcome = InstanceClaim::Outcome::handed_over;
      claim.message = "Vellumo is already running with the data folder " + data_dir.string() +
                      ": its window was brought forward.";
      return claim;
    }
    // Absent: the holder may be starting and not listen yet, or be ending (then the lock is
    // free on a later round).
    if (holder_closing && Clock::now() >= deadline) {
      claim.outcome = InstanceClaim::Outcome::still_closing;
      claim.message = "Vellumo is still closing with the data folder " + data_dir.string() +
                      ". Wait until it has ended, then start Vellumo again.";
      return claim;
    }
    if ((asked == Asked::silent && !holder_closing) || Clock::now() >= deadline) {
      claim.outcome = InstanceClaim::Outcome::no_answer;
      claim.message = "Vellumo is already running with the data folder " + data_dir.string() +
                      ", but it does not answer. Close it, or wait until it has ended, then start Vellumo again.";
      return claim;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

std::string startup_id_of_this_start() {
  const std::string id = vsys::env::get("DESKTOP_STARTUP_ID").value_or("");
  if (id.size() > 256) return "";
  for (const char c : id) {
    if (c <= ' ' || c > '~') return "";
  }
  return id;
}

}  // namespace vellumo
