// Bootstrap names and messages: a registered name is a SOCK_SEQPACKET socket listening in the
// root namespace (the camera runtime folder), a look-up connects to it, and one request and one
// reply cross each connection. A receiver sees a message as a Mach receiver would: the header
// rewritten on delivery and an audit trailer naming the process that sent that very message, as
// the kernel vouches for it with the message (SCM_CREDENTIALS), never whoever connected or
// listened; so the broker's checks read what they would read from the kernel.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "system/pinned_process.h"

namespace bootstrap {

// A port is one of our descriptors (never 0, 1 or 2); 0 is no port.
using Port = std::uint32_t;
inline constexpr Port kNullPort = 0;

// `exhausted`: out of descriptors or memory for now; trying again later may succeed.
enum class Result { ok, timed_out, invalid_name, not_found, name_in_use, failed, exhausted };

// The root namespace: the camera runtime folder, created when missing; none when it is not a
// private folder of this user. The caller releases it with deallocate.
std::optional<Port> root_namespace();

// Binds and listens under `name`, after removing names that start with `stale_prefix` and that
// nobody listens on. The listening socket is the receive port. A name that cannot be a socket
// address in the namespace (too long for sun_path, a '/') is invalid_name.
Result register_name(Port root, const std::string& name, const std::string& stale_prefix, Port& receive_port);
// Unlinks the name and shuts its socket down, which wakes a thread waiting on it; the receive
// port stays open for that thread to deallocate (a descriptor closed under a waiting thread
// could be reused by another open).
void withdraw_name(Port root, const std::string& name, Port receive_port);
// A connection to the name's socket: the client's port for its request and the reply.
Result look_up(Port root, const std::string& name, Port& connection);
void deallocate(Port port);

// The layout a receiver sees.
inline constexpr std::size_t kReceiveBufferSize = 4168;
inline constexpr std::size_t kReceiveRoom = 4164;

struct MessageHeader {
  std::uint32_t bits;
  std::uint32_t size;
  Port remote_port;
  Port local_port;
  Port voucher_port;
  std::int32_t id;
};

struct AuditTrailer {
  std::uint32_t type;  // 0
  std::uint32_t size;  // 52
  std::uint32_t sequence;
  std::uint32_t sender[2];  // uid, gid
  // auid, euid, egid, ruid, rgid, pid, session, pid version: the sender's pid, uid and gid, and
  // as its version the low half of its start time
  std::uint32_t audit_token[8];
};
static_assert(sizeof(MessageHeader) == 24 && sizeof(AuditTrailer) == 52);

inline constexpr std::uint32_t kComplexBit = 0x80000000u;
inline constexpr std::uint32_t kPortSendOnce = 18;
inline constexpr std::size_t kAuditTokenOffset = 20;  // within the trailer
inline constexpr std::size_t kAuditTokenPid = 5;

// Host: the next connection to the service, waiting up to `timeout` (timed_out); failed once
// the name was withdrawn, exhausted while no descriptor can be had. `peer`, when given, gets
// the pid of the process that connected, as it was then: good for counting, never for identity.
Result accept_connection(Port receive_port, std::chrono::milliseconds timeout, Port& connection,
                         pid_t* peer = nullptr);
// Waits up to `timeout` until one of the ports has a connection or a message waiting (or its
// peer has gone); which ones have, all false on timeout.
std::vector<bool> wait_any(const std::vector<Port>& ports, std::chrono::milliseconds timeout);
// One message from the connection into `buffer` (kReceiveBufferSize bytes, cleared by the
// caller), as delivered to `destination`: ports and dispositions swapped (a make-send-once right
// arrives as a send-once right, 18, and the remote port is then the connection), the complex bit
// kept, the size the bytes received (more than kReceiveRoom: that size, with only the room
// copied and no trailer), the audit trailer after the size rounded up to 4. Failed when the peer
// closed or sent nothing, or the kernel named no sender. With `sender`, the sending process
// pinned as the message arrived (none when it had gone already), for a look after the checks.
Result receive_message(Port connection, Port destination, std::chrono::milliseconds timeout, std::uint8_t* buffer,
                       std::optional<vsys::PinnedProcess>* sender = nullptr);
Result send_message(Port connection, const void* message, std::size_t size, std::chrono::milliseconds timeout);

}  // namespace bootstrap
