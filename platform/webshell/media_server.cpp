#include "webshell/media_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "system/errors.h"
#include "system/logging.h"
#include "system/unique_fd.h"
#include "system/uuid.h"
#include "webshell/embedded_assets.h"
#include "webshell/web_shell.h"

namespace webshell {
namespace {

using Clock = std::chrono::steady_clock;

const vsys::Logger& logger() { return vsys::get_logger("webshell"); }

constexpr std::size_t kTokenBytes = 32;
constexpr std::size_t kMaxHeadBytes = 16 * 1024;
constexpr std::size_t kChunkBytes = 256 * 1024;
// Connections served at once. The monitor plays two videos and probes a third, and a seek may
// reopen each before the last answer has noticed; only the user's own programs get this far, so
// past this many the next one waits in the listen queue instead of pushing anyone out.
constexpr std::size_t kMostConnections = 64;
// How long the acceptor rests when the process has no descriptor or memory for a connection.
constexpr auto kAcceptRest = std::chrono::milliseconds(100);
// The whole request head must arrive within this.
constexpr auto kHeadTime = std::chrono::seconds(10);
// A reader that takes nothing for this long is gone; a paused player keeps its answer open.
constexpr auto kIdleWriteTime = std::chrono::minutes(5);
// A kind of warning is written at most once in this long; the others are counted into the next.
constexpr auto kLogInterval = std::chrono::seconds(5);

// Warnings a busy or misbehaving client can cause by the thousand: one line per kind per
// interval, with the count of those held back since the last one.
class LimitedLog {
 public:
  enum Kind : std::size_t { foreign_request, no_token, refused_file, shrank, no_thread, kinds };

  void warn(Kind kind, const char* text) {
    std::lock_guard lock(mutex_);
    Entry& entry = entries_[kind];
    const auto now = Clock::now();
    if (entry.last && now - *entry.last < kLogInterval) {
      ++entry.held;
      return;
    }
    if (entry.held > 0) {
      logger().warning("%s (%zu more since the last such line)", text, entry.held);
    } else {
      logger().warning("%s", text);
    }
    entry = Entry{now, 0};
  }

 private:
  struct Entry {
    std::optional<Clock::time_point> last;
    std::size_t held = 0;
  };
  std::mutex mutex_;  // guards entries_
  Entry entries_[kinds];
};

// Who owns the socket at the other end of a loopback connection, from the kernel's socket table
// (an exact look-up by both addresses, not a walk through every socket). Nothing when the
// kernel does not know it, or knows only what is left of it after it was closed, which has no
// owner to tell.
std::optional<uid_t> loopback_peer_owner(int diag, std::uint32_t& sequence, const sockaddr_in& peer,
                                         const sockaddr_in& local) {
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } query{};
  query.header.nlmsg_len = sizeof query;
  query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  query.header.nlmsg_flags = NLM_F_REQUEST;
  query.header.nlmsg_seq = ++sequence;
  query.request.sdiag_family = AF_INET;
  query.request.sdiag_protocol = IPPROTO_TCP;
  query.request.idiag_states = ~0u;
  // The peer's socket: its own end is the connection's far end.
  query.request.id.idiag_sport = peer.sin_port;
  query.request.id.idiag_dport = local.sin_port;
  query.request.id.idiag_src[0] = peer.sin_addr.s_addr;
  query.request.id.idiag_dst[0] = local.sin_addr.s_addr;
  query.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  query.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(diag, &query, sizeof query, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) != sizeof query) {
    return std::nullopt;
  }
  alignas(nlmsghdr) char answer[8192];
  for (;;) {
    pollfd ready{diag, POLLIN, 0};
    if (::poll(&ready, 1, 1000) <= 0) return std::nullopt;
    const ssize_t got = ::recv(diag, answer, sizeof answer, MSG_DONTWAIT);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return std::nullopt;
    int left = static_cast<int>(got);
    for (auto* message = reinterpret_cast<nlmsghdr*>(answer); NLMSG_OK(message, left);
         message = NLMSG_NEXT(message, left)) {
      if (message->nlmsg_seq != sequence) continue;  // the late answer of an earlier question
      if (message->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
          message->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        return std::nullopt;
      }
      const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(message));
      const bool whole_socket = found->idiag_state == TCP_ESTABLISHED || found->idiag_state == TCP_FIN_WAIT1 ||
                                found->idiag_state == TCP_FIN_WAIT2;
      if (!whole_socket) return std::nullopt;
      return static_cast<uid_t>(found->idiag_uid);
    }
  }
}

struct Head {
  std::string method;
  std::string target;
  std::optional<std::string> host;
  std::optional<std::string> origin;
  std::optional<std::string> range;
};

struct Refusal {
  int status;
  const char* reason;
};

bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Compares in time independent of where they differ: the token is the server's only secret.
bool same_secret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < a.size(); ++i) difference |= static_cast<unsigned char>(a[i] ^ b[i]);
  return difference == 0;
}

// The request line and the headers this server reads; a refusal for anything it does not take.
std::variant<Head, Refusal> parse_head(std::string_view text) {
  const Refusal bad{400, "Bad Request"};
  const auto blank = text.find("\r\n\r\n");
  // Control characters have no place in what is read here; a lone line feed would end a line
  // for some readers and not for others.
  for (std::size_t i = 0; i < blank; ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    const bool line_end = (byte == '\r' && text[i + 1] == '\n') || (byte == '\n' && i > 0 && text[i - 1] == '\r');
    if ((byte < 0x20 && byte != '\t' && !line_end) || byte == 0x7f) return bad;
  }
  Head head;
  const auto line_end = text.find("\r\n");
  const std::string_view line = text.substr(0, line_end);
  const auto first = line.find(' ');
  const auto last = line.rfind(' ');
  if (first == std::string_view::npos || last == first) return bad;
  head.method = std::string(line.substr(0, first));
  head.target = std::string(line.substr(first + 1, last - first - 1));
  const auto version = line.substr(last + 1);
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return bad;
  if (head.target.empty() || head.target.front() != '/' ||
      head.target.find_first_of(" \t") != std::string::npos) {
    return bad;
  }
  std::size_t at = line_end + 2;
  while (at < text.size()) {
    const auto end = text.find("\r\n", at);
    if (end == std::string_view::npos) break;
    const std::string_view field = text.substr(at, end - at);
    at = end + 2;
    if (field.empty()) break;
    const auto colon = field.find(':');
    // No folded lines, no name with blanks: a proxy between would read them otherwise.
    if (colon == std::string_view::npos || colon == 0 || field.front() == ' ' || field.front() == '\t' ||
        field.substr(0, colon).find_first_of(" \t") != std::string_view::npos) {
      return bad;
    }
    const auto name = field.substr(0, colon);
    const std::string value(trimmed(field.substr(colon + 1)));
    using Slot = std::pair<std::string_view, std::optional<std::string>*>;
    for (auto [wanted, slot] : {Slot{"Host", &head.host}, Slot{"Origin", &head.origin}, Slot{"Range", &head.range}}) {
      if (!same_name(name, wanted)) continue;
      if (*slot) return bad;  // twice is ambiguous
      *slot = value;
    }
  }
  if (head.method != "GET" && head.method != "HEAD") return Refusal{405, "Method Not Allowed"};
  return head;
}

}  // namespace

struct MediaServer::Impl {
  const AssetScope& scope;
  vsys::UniqueFd listener;
  vsys::UniqueFd stop{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
  vsys::UniqueFd ended{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};  // a connection's thread is done
  // The kernel's socket table, asked by the acceptor alone.
  vsys::UniqueFd diag{::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)};
  std::uint32_t diag_sequence = 0;  // the acceptor's alone
  const uid_t user = ::geteuid();
  std::string token = vsys::random_hex(kTokenBytes);
  sockaddr_in address{};
  std::string host;
  std::string origin;
  std::string base;
  mutable LimitedLog log;
  std::thread acceptor;

  struct Connection {
    explicit Connection(vsys::UniqueFd fd) : socket(std::move(fd)) {}
    vsys::UniqueFd socket;  // closed only after its thread is joined
    std::thread thread;
    std::atomic<bool> done{false};
  };
  std::list<Connection> connections;  // the acceptor's alone

  // Every socket of the server is non-blocking, so no call outlasts a stop: waits are polls.
  Impl(const AssetScope& admitted, const std::function<void(std::uint16_t)>& listening)
      : scope(admitted), listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)) {
    if (stop.get() < 0 || ended.get() < 0 || listener.get() < 0 || diag.get() < 0) {
      throw vsys::RuntimeError(std::string("The media server could not be set up: ") + std::strerror(errno) + ".");
    }
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // A player opens several connections at once, and reopens them on every seek: the queue
    // holds such a burst while the acceptor turns other users' connections away.
    if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener.get(), SOMAXCONN) != 0 ||
        ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw vsys::RuntimeError(std::string("The media server could not listen: ") + std::strerror(errno) + ".");
    }
    if (listening) listening(ntohs(address.sin_port));
    check_owner_lookup();
    host = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    origin = "http://" + host;
    base = origin + "/" + token + "/";
    acceptor = std::thread([this] { accept_loop(); });
  }

  // Without an answer from the kernel's socket table nobody would ever be let in: a connection
  // of this very process must be found to be this user's, or the server says so once instead
  // of turning the player away in silence. Anyone may connect the moment the port opens, ahead
  // of the probe: only the connection from the probe's own address is the probe's, and any other
  // is closed as it is taken.
  void check_owner_lookup() {
    vsys::UniqueFd probe(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    const int connected = ::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    sockaddr_in own{};
    socklen_t own_length = sizeof own;
    const bool started = (connected == 0 || errno == EINPROGRESS) &&
                         ::getsockname(probe.get(), reinterpret_cast<sockaddr*>(&own), &own_length) == 0;
    const auto deadline = Clock::now() + std::chrono::seconds(1);
    while (started) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      pollfd waiting{listener.get(), POLLIN, 0};
      const int ready = left > 0 ? ::poll(&waiting, 1, static_cast<int>(left)) : 0;
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) break;
      sockaddr_in peer{};
      socklen_t length = sizeof peer;
      const vsys::UniqueFd accepted(
          ::accept4(listener.get(), reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC));
      if (accepted.get() < 0) {
        if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) continue;
        break;
      }
      if (peer.sin_port != own.sin_port || peer.sin_addr.s_addr != own.sin_addr.s_addr) continue;
      if (loopback_peer_owner(diag.get(), diag_sequence, peer, address) == user) return;
      break;
    }
    throw vsys::RuntimeError("The media server cannot tell which user connects to it.");
  }

  ~Impl() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(stop.get(), &one, sizeof one);
    acceptor.join();
    for (auto& connection : connections) connection.thread.join();
  }

  bool stopping() const {
    pollfd wanted{stop.get(), POLLIN, 0};
    return ::poll(&wanted, 1, 0) > 0;
  }

  // Waits until `fd` is ready for `events` or the server stops; false on stop or when
  // `deadline` passes first.
  bool wait_for(int fd, short events, Clock::time_point deadline) const {
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      pollfd wanted[2] = {{fd, events, 0}, {stop.get(), POLLIN, 0}};
      const int ready = ::poll(wanted, 2, static_cast<int>(std::min<long long>(left, 1000)));
      if (ready < 0 && errno != EINTR) return false;
      if (wanted[1].revents != 0) return false;
      if (wanted[0].revents != 0) return true;
    }
  }

  // Joins the threads that are done; how many connections are left.
  std::size_t reap() {
    std::uint64_t count = 0;
    [[maybe_unused]] const auto read = ::read(ended.get(), &count, sizeof count);
    for (auto it = connections.begin(); it != connections.end();) {
      if (it->done) {
        it->thread.join();
        it = connections.erase(it);
      } else {
        ++it;
      }
    }
    return connections.size();
  }

  void accept_loop() {
    for (;;) {
      // Full: the next connection waits in the listen queue until one ends.
      const bool full = reap() >= kMostConnections;
      if (!wait_for(full ? ended.get() : listener.get(), POLLIN, Clock::now() + std::chrono::hours(24))) {
        if (stopping()) return;
        continue;
      }
      if (full) continue;
      sockaddr_in peer{};
      socklen_t length = sizeof peer;
      vsys::UniqueFd socket(
          ::accept4(listener.get(), reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (socket.get() < 0) {
        // The waiting connection stays queued, so the listener stays readable: rest instead of
        // spinning until a descriptor or memory is free again.
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          pollfd stopped{stop.get(), POLLIN, 0};
          ::poll(&stopped, 1, static_cast<int>(kAcceptRest.count()));
        }
        continue;
      }
      // Loopback is open to every user of the machine. Another user's connection is closed
      // here, unread and unanswered: no thread, no log line, nothing for a flood to fill.
      if (length != sizeof peer || peer.sin_family != AF_INET ||
          loopback_peer_owner(diag.get(), diag_sequence, peer, address) != user) {
        continue;
      }
      auto& connection = connections.emplace_back(std::move(socket));
      try {
        connection.thread = std::thread([this, &connection] {
          serve(connection.socket.get());
          finish(connection.socket.get());
          connection.done = true;
          const std::uint64_t one = 1;
          [[maybe_unused]] const auto written = ::write(ended.get(), &one, sizeof one);
        });
      } catch (const std::system_error&) {
        log.warn(LimitedLog::no_thread, "Refused a media connection: no thread could answer it");
        connections.pop_back();
      }
    }
  }

  // Closing with a request still unread would reset the connection and could take the answer
  // with it, so what the reader sent is read away first, for a moment.
  void finish(int fd) const {
    ::shutdown(fd, SHUT_WR);
    const auto deadline = Clock::now() + std::chrono::seconds(1);
    char buffer[4096];
    std::size_t drained = 0;
    while (drained < kMaxHeadBytes * 4 && wait_for(fd, POLLIN, deadline)) {
      const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      drained += static_cast<std::size_t>(got);
    }
  }

  bool send_all(int fd, const char* data, std::size_t size) const {
    while (size > 0) {
      if (!wait_for(fd, POLLOUT, Clock::now() + kIdleWriteTime)) return false;
      const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
      if (sent < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (sent <= 0) return false;
      data += sent;
      size -= static_cast<std::size_t>(sent);
    }
    return true;
  }

  void refuse(int fd, const Refusal& refusal) const {
    std::string answer = "HTTP/1.1 " + std::to_string(refusal.status) + " " + refusal.reason +
                         "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(std::strlen(refusal.reason)) +
                         "\r\n";
    if (refusal.status == 405) answer += "Allow: GET, HEAD\r\n";
    answer += "Connection: close\r\n\r\n";
    answer += refusal.reason;
    send_all(fd, answer.data(), answer.size());
  }

  // The head of the request, read until its blank line; nothing when it is too long, too slow
  // or cut short.
  std::variant<std::string, Refusal> read_head(int fd) const {
    std::string text;
    const auto deadline = Clock::now() + kHeadTime;
    char buffer[4096];
    const Refusal too_long{431, "Request Header Fields Too Large"};
    for (;;) {
      const auto blank = text.find("\r\n\r\n");
      if (blank != std::string::npos) return blank > kMaxHeadBytes ? std::variant<std::string, Refusal>(too_long) : text;
      if (text.size() > kMaxHeadBytes) return too_long;
      if (!wait_for(fd, POLLIN, deadline)) return Refusal{408, "Request Timeout"};
      const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got <= 0) return Refusal{400, "Bad Request"};
      text.append(buffer, static_cast<std::size_t>(got));
    }
  }

  void serve(int fd) const {
    auto read = read_head(fd);
    if (const auto* refusal = std::get_if<Refusal>(&read)) return refuse(fd, *refusal);
    auto parsed = parse_head(std::get<std::string>(read));
    if (const auto* refusal = std::get_if<Refusal>(&parsed)) return refuse(fd, *refusal);
    const Head& head = std::get<Head>(parsed);
    const Refusal forbidden{403, "Forbidden"};
    // Another host name is a page elsewhere that had its name pointed at this address; another
    // origin is a page that is not the app's.
    if (head.host != host || (head.origin && *head.origin != kAppOrigin)) {
      log.warn(LimitedLog::foreign_request, "Refused a media request for another host or from a page that is not the app's");
      return refuse(fd, forbidden);
    }
    const std::string_view target = head.target;
    const std::size_t prefix = 1 + token.size() + 1;
    if (target.size() < prefix || !same_secret(target.substr(1, token.size()), token) || target[prefix - 1] != '/') {
      log.warn(LimitedLog::no_token, "Refused a media request without the server's token");
      return refuse(fd, forbidden);
    }
    // The address names the file; it is never written to the log, since it carries the token.
    const auto requested = encoded_path(target.substr(prefix));
    auto file = requested ? scope.open(*requested) : std::nullopt;
    if (!file) {
      log.warn(LimitedLog::refused_file, "Refused a media request for a file outside the asset scope or not a regular file");
      return refuse(fd, forbidden);
    }
    const std::uint64_t size = file->size;
    const RangeAnswer part = answer_range(head.range, size, UINT64_MAX);
    std::string answer;
    if (part.kind == RangeAnswer::Kind::unsatisfiable) {
      answer = "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: " + content_range(part, size) +
               "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      send_all(fd, answer.data(), answer.size());
      return;
    }
    const bool partial = part.kind == RangeAnswer::Kind::partial;
    answer = partial ? "HTTP/1.1 206 Partial Content\r\nContent-Range: " + content_range(part, size) + "\r\n"
                     : std::string("HTTP/1.1 200 OK\r\n");
    answer += "Content-Type: " + mime_type_for(file->path.filename().string()) +
              "\r\nContent-Length: " + std::to_string(part.length) +
              "\r\nAccept-Ranges: bytes\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff"
              "\r\nConnection: close\r\n\r\n";
    if (!send_all(fd, answer.data(), answer.size()) || head.method == "HEAD") return;
    std::vector<char> chunk(static_cast<std::size_t>(std::min<std::uint64_t>(kChunkBytes, std::max<std::uint64_t>(part.length, 1))));
    std::uint64_t offset = part.offset;
    std::uint64_t left = part.length;
    while (left > 0) {
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
      const ssize_t got = ::pread(file->fd.get(), chunk.data(), want, static_cast<off_t>(offset));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        // Shorter than it was when the answer began: the reader sees the answer cut short.
        log.warn(LimitedLog::shrank, "A media file shrank while it was being sent");
        return;
      }
      if (!send_all(fd, chunk.data(), static_cast<std::size_t>(got))) return;
      offset += static_cast<std::uint64_t>(got);
      left -= static_cast<std::uint64_t>(got);
    }
  }
};

MediaServer::MediaServer(const AssetScope& scope, const std::function<void(std::uint16_t port)>& listening)
    : impl_(std::make_unique<Impl>(scope, listening)) {}

MediaServer::~MediaServer() = default;

const std::string& MediaServer::origin() const noexcept { return impl_->origin; }

const std::string& MediaServer::base() const noexcept { return impl_->base; }

std::string with_media_origin(std::string_view policy, std::string_view origin) {
  constexpr std::string_view name = "media-src";
  std::string result;
  bool added = false;
  std::size_t start = 0;
  while (start <= policy.size()) {
    auto end = policy.find(';', start);
    if (end == std::string_view::npos) end = policy.size();
    const std::string_view directive = policy.substr(start, end - start);
    result += directive;
    const std::string_view bare = trimmed(directive);
    const bool is_media = bare.size() >= name.size() && same_name(bare.substr(0, name.size()), name) &&
                          (bare.size() == name.size() || bare[name.size()] == ' ' || bare[name.size()] == '\t');
    const std::string_view sources = trimmed(bare.substr(std::min(bare.size(), name.size())));
    // Only the first of two directives of a name counts, so only that one gets the origin; one
    // that allows nothing stays so.
    if (is_media && !added) {
      if (!sources.empty() && sources.find("'none'") == std::string_view::npos) {
        result += " ";
        result += origin;
      }
      added = true;
    }
    if (end == policy.size()) break;
    result += ';';
    start = end + 1;
  }
  return result;
}

}  // namespace webshell
