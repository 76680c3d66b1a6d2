// vellumo-camera-hostile write-frames SECONDS | hold SECONDS | slow HOLD_MS SECONDS [PHASE]
//                        | flood SECONDS | idle COUNT [NAME] [--until-full] [--processes N] [--attach]
//                        | fake-host pipe|file|eventfd
// Local programs that misuse the camera bus, for tests that play the attacker:
//   write-frames  reads the camera as a reader and tries to write into every frame it gets: a
//                 writable map, a read-only map made writable, pwrite, and the descriptor
//                 reopened read-write through /proc; should one ever work it writes its own
//                 rows (all 0x42). Prints {"event": "attempt", "how", "ok", "errno"} for each
//                 try on the first frame and {"event": "done", "frames", "written"} at the end.
//   hold          reads the camera and never releases a frame it got; prints {"event": "ready"}
//                 and {"event": "done", "frames"}.
//   slow          reads the camera and releases each frame HOLD_MS after it came (0: at once);
//                 with PHASE it holds only frames whose tick (presentation time in 33 ms steps)
//                 is PHASE or PHASE + 1 modulo 5 and lets the others go at once, so that readers
//                 given other phases hold other frames. Prints {"event": "ready"} and
//                 {"event": "done", "frames", "first_ns", "last_ns", "presented"}: how many it
//                 got, and the presentation times of its first, its last and of each.
//   flood         reads the camera and floods its connection with requests, never reading the
//                 answers; prints {"event": "ready"}, {"event": "flooding"} once the host's
//                 queue for it is full, and {"event": "done"} when the time is up or the host
//                 let it go.
//   idle          opens COUNT connections to the bus's socket (or to the socket NAME in the
//                 camera runtime folder, a broker's name) and says nothing on them (with
//                 --until-full, stops at the first one the socket's queue has no room for);
//                 with --attach each attaches to the camera's source queue and starts nothing;
//                 with --processes N, N forked processes open COUNT each. Prints
//                 {"event": "connected", "count"} and holds them until its standard input ends.
//   fake-host     serves the camera bus as a host would, publishing the camera with a sink,
//                 but hands a producer that attaches a pipe, a regular file or an eventfd as
//                 the sink's wake descriptor. Prints {"event": "ready"}, {"event": "start"} for
//                 a stream start it is asked for, and runs until its standard input ends.
#include <fcntl.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "camera_bus/camera_device.h"
#include "camera_bus/linux/transport.h"
#include "flood.h"
#include "frame_summary.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

void print(const json& line) { std::cout << line.dump() << std::endl; }

// A reader of the camera: attached to its source queue and, unless told not to, streaming.
struct Reading {
  std::unique_ptr<camera_bus::Bus> bus = camera_bus::connect_bus();
  camera_bus::SimpleQueueRef queue;
  bool started = false;
  explicit Reading(bool start = true) {
    const auto device = camera_bus::find_device(*bus);
    const auto source = device == 0 ? 0 : camera_bus::find_stream(*bus, device, camera_bus::kDirectionSource);
    if (source == 0 ||
        bus->copy_buffer_queue(source, [](camera_bus::ObjectId, void*, void*) {}, nullptr, queue) != 0) {
      queue.reset();
      return;
    }
    started = start && bus->start_stream(device, source) == 0;
  }
};

// The descriptors of frame memory this process holds now: the ones a received frame came with.
std::vector<int> frame_descriptors() {
  std::vector<int> fds;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const std::string target = fs::read_symlink(entry.path(), error).string();
    if (!error && target.starts_with("/memfd:vellumo-camera")) fds.push_back(std::stoi(entry.path().filename().string()));
  }
  return fds;
}

// Each way of writing into the memory behind `fd`; true for one that let this process write.
bool try_to_write(int fd, std::size_t size, bool report) {
  bool wrote = false;
  const auto attempt = [&](const char* how, bool ok) {
    if (report) print({{"event", "attempt"}, {"how", how}, {"ok", ok}, {"errno", ok ? 0 : errno}});
    wrote = wrote || ok;
  };
  std::vector<std::uint8_t> rows(size, 0x42);
  if (void* map = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0); map != MAP_FAILED) {
    std::memcpy(map, rows.data(), size);
    ::munmap(map, size);
    attempt("writable map", true);
  } else {
    attempt("writable map", false);
  }
  if (void* map = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0); map != MAP_FAILED) {
    const bool made_writable = ::mprotect(map, size, PROT_READ | PROT_WRITE) == 0;
    if (made_writable) std::memcpy(map, rows.data(), size);
    attempt("mprotect", made_writable);
    ::munmap(map, size);
  }
  attempt("pwrite", ::pwrite(fd, rows.data(), size, 0) == static_cast<ssize_t>(size));
  const int reopened = ::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDWR | O_CLOEXEC);
  if (reopened >= 0) {
    bool ok = ::pwrite(reopened, rows.data(), size, 0) == static_cast<ssize_t>(size);
    if (void* map = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, reopened, 0); map != MAP_FAILED) {
      std::memcpy(map, rows.data(), size);
      ::munmap(map, size);
      ok = true;
    }
    ::close(reopened);
    attempt("reopened read-write", ok);
  } else {
    attempt("reopened read-write", false);
  }
  attempt("truncate", ::ftruncate(fd, 0) == 0);
  return wrote;
}

int write_frames(double seconds) {
  Reading reading;
  if (!reading.started) return 1;
  print({{"event", "ready"}});
  long frames = 0, written = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (reading.bus->wait_for_frames(100ms) != 0) break;
    while (auto sample = reading.bus->dequeue(*reading.queue)) {
      const std::size_t size = sample->image->bytes_per_row() * sample->image->height();
      for (const int fd : frame_descriptors()) written += try_to_write(fd, size, frames == 0);
      ++frames;
    }
  }
  print({{"event", "done"}, {"frames", frames}, {"written", written}});
  return 0;
}

int hold(double seconds) {
  Reading reading;
  if (!reading.started) return 1;
  print({{"event", "ready"}});
  std::vector<camera_bus::SampleBufferRef> kept;
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (reading.bus->wait_for_frames(100ms) != 0) break;
    while (auto sample = reading.bus->dequeue(*reading.queue)) kept.push_back(std::move(sample));
  }
  print({{"event", "done"}, {"frames", kept.size()}});
  return 0;
}

int slow(long hold_ms, double seconds, std::optional<long> phase) {
  Reading reading;
  if (!reading.started) return 1;
  print({{"event", "ready"}});
  std::deque<std::pair<std::chrono::steady_clock::time_point, camera_bus::SampleBufferRef>> kept;
  long frames = 0;
  std::int64_t first_ns = 0, last_ns = 0;
  json presented = json::array();
  const auto hold = std::chrono::milliseconds(hold_ms);
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    auto now = std::chrono::steady_clock::now();
    while (!kept.empty() && kept.front().first + hold <= now) kept.pop_front();
    const auto wait = kept.empty() ? 100ms
                                   : std::chrono::ceil<std::chrono::milliseconds>(kept.front().first + hold - now);
    if (reading.bus->wait_for_frames(std::min<std::chrono::milliseconds>(wait, 100ms)) != 0) break;
    now = std::chrono::steady_clock::now();
    while (auto sample = reading.bus->dequeue(*reading.queue)) {
      last_ns = camera_tools::presentation_ns(*sample);
      if (frames++ == 0) first_ns = last_ns;
      presented.push_back(last_ns);
      const long tick = std::llround(static_cast<double>(last_ns) / 33e6);
      if (phase && (tick - *phase) % 5 > 1) continue;
      if (hold_ms > 0) kept.emplace_back(now, std::move(sample));
    }
  }
  print({{"event", "done"}, {"frames", frames}, {"first_ns", first_ns}, {"last_ns", last_ns}, {"presented", presented}});
  return 0;
}

int flood(double seconds) {
  Reading reading;
  if (!reading.started) return 1;
  print({{"event", "ready"}});
  static std::atomic<bool> stop{false};
  std::thread([seconds] {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
  }).detach();
  camera_tools::flood_bus(camera_tools::bus_socket_descriptor(), stop, [] { print({{"event", "flooding"}}); });
  print({{"event", "done"}});
  return 0;
}

// Silent connections to the socket `name` in the camera runtime folder, or attached readers of
// the camera that start nothing.
class Crowd {
 public:
  // `attach` attaches a queue to the source stream on each connection, and `start` starts it too.
  Crowd(long count, const std::string& name, bool until_full, bool attach, bool start) {
    if (attach || start) {
      for (long i = 0; i < count; ++i) {
        auto reader = std::make_unique<Reading>(start);
        if (reader->queue) readers_.push_back(std::move(reader));
      }
      return;
    }
    // Reached through the folder's descriptor, as the bus's own peers do, so a deep folder does
    // not make the address too long for a socket name.
    const camera_bus::linux_bus::UniqueFd folder(
        ::open(camera_bus::linux_bus::runtime_folder().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    const std::string path = "/proc/self/fd/" + std::to_string(folder.get()) + "/" + name;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (!folder || path.size() >= sizeof address.sun_path) {
      error_ = "the socket cannot be named";
      return;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const auto give_up = std::chrono::steady_clock::now() + 3s;
    while (static_cast<long>(sockets_.size()) < count && std::chrono::steady_clock::now() < give_up) {
      camera_bus::linux_bus::UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
      if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        sockets_.push_back(std::move(fd));
      } else if (errno != EAGAIN || until_full) {
        error_ = std::strerror(errno);  // what ended the connecting early
        break;
      } else {
        std::this_thread::sleep_for(1ms);  // the host takes connections off its queue meanwhile
      }
    }
  }
  long size() const { return static_cast<long>(sockets_.size() + readers_.size()); }
  const std::string& error() const { return error_; }

 private:
  std::vector<camera_bus::linux_bus::UniqueFd> sockets_;
  std::vector<std::unique_ptr<Reading>> readers_;
  std::string error_;
};

void wait_for_end_of_input() {
  std::string ignored;
  while (std::getline(std::cin, ignored)) {
  }
}

int idle(long count, const std::string& name, bool until_full, bool attach, bool start, int processes) {
  if (processes <= 0) {
    Crowd crowd(count, name, until_full, attach, start);
    print({{"event", "connected"}, {"count", crowd.size()}, {"error", crowd.error()}});
    wait_for_end_of_input();
    return 0;
  }
  // Each process of the crowd says how many it holds, then holds them until this one goes.
  int counts[2];
  if (::pipe2(counts, O_CLOEXEC) != 0) return 1;
  std::vector<pid_t> children;
  for (int i = 0; i < processes; ++i) {
    const pid_t parent = ::getpid();
    const pid_t child = ::fork();
    if (child < 0) break;
    if (child == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) std::_Exit(0);
      Crowd crowd(count, name, until_full, attach, start);
      const std::int32_t held = static_cast<std::int32_t>(crowd.size());
      [[maybe_unused]] const ssize_t n = ::write(counts[1], &held, sizeof held);
      for (;;) ::pause();
    }
    children.push_back(child);
  }
  ::close(counts[1]);
  long total = 0;
  for (std::size_t i = 0; i < children.size(); ++i) {
    std::int32_t held = 0;
    if (::read(counts[0], &held, sizeof held) != sizeof held) break;
    total += held;
  }
  ::close(counts[0]);
  print({{"event", "connected"}, {"count", total}, {"processes", children.size()}});
  wait_for_end_of_input();
  for (const pid_t child : children) ::kill(child, SIGKILL);
  for (const pid_t child : children) ::waitpid(child, nullptr, 0);
  return 0;
}

// The answers of a host that publishes the camera (device 2) with one sink (stream 3).
namespace fake {

namespace wire = camera_bus::wire;
using camera_bus::linux_bus::UniqueFd;
constexpr camera_bus::ObjectId kDevice = 2;
constexpr camera_bus::ObjectId kSink = 3;

void answer_property(int socket, const wire::PropertyRequest& request, bool with_data) {
  wire::PropertyReply reply{};
  reply.header = camera_bus::linux_bus::make_header(wire::Kind::property_reply, request.header.serial);
  std::string value;
  const auto put = [&](const auto& v) { value.assign(reinterpret_cast<const char*>(&v), sizeof v); };
  if (request.object == camera_bus::kSystemObject && request.selector == camera_bus::kDevicesProperty) {
    put(kDevice);
  } else if (request.object == kDevice && request.selector == camera_bus::kDeviceUidProperty) {
    value = camera_bus::kVellumoCameraUid;
  } else if (request.object == kDevice && request.selector == camera_bus::kDeviceStreamsProperty) {
    put(kSink);
  } else if (request.object == kSink && request.selector == camera_bus::kStreamDirectionProperty) {
    put(camera_bus::kDirectionSink);
  } else if (request.object == kSink && request.selector == camera_bus::kStreamFormatProperty) {
    put(wire::FormatValue{camera_bus::kPixelFormatBGRA, 1280, 720});
  } else {
    reply.status = camera_bus::kUnknownProperty;
  }
  reply.data_size = static_cast<std::uint32_t>(value.size());
  if (with_data) std::memcpy(reply.data, value.data(), value.size());
  camera_bus::linux_bus::send_record(socket, &reply, sizeof reply);
}

void reply_status(int socket, std::uint32_t serial) {
  const wire::StatusReply reply{camera_bus::linux_bus::make_header(wire::Kind::status_reply, serial), 0, 0};
  camera_bus::linux_bus::send_record(socket, &reply, sizeof reply);
}

// A slot as the real host makes it, and the wake descriptor of the kind asked for.
void attach_queue(int socket, const wire::QueueRequest& request, const std::string& wake_kind) {
  auto slot = camera_bus::linux_bus::SharedMemory::create("vellumo-camera-slot", wire::kSlotMemorySize,
                                                          camera_bus::linux_bus::SharedMemory::Writers::both_sides);
  if (!slot) return;
  auto& fields = *reinterpret_cast<wire::Slot*>(slot->data());
  fields.magic = wire::kSlotMagic;
  fields.version = wire::kVersion;
  UniqueFd wake;
  if (wake_kind == "eventfd") {
    wake = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  } else if (wake_kind == "pipe") {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return;
    static std::vector<UniqueFd> read_ends;  // kept open: a pipe that fills, not one that breaks
    read_ends.emplace_back(ends[0]);
    wake = UniqueFd(ends[1]);
  } else {
    std::string name = (camera_bus::linux_bus::runtime_folder() / "wake-XXXXXX").string();
    wake = UniqueFd(::mkostemp(name.data(), O_CLOEXEC));
    ::unlink(name.c_str());
  }
  wire::QueueReply reply{};
  reply.header = camera_bus::linux_bus::make_header(wire::Kind::queue_reply, request.header.serial);
  reply.direction = camera_bus::kDirectionSink;
  reply.slot_size = wire::kSlotMemorySize;
  const int passed[2] = {slot->fd(), wake.get()};
  camera_bus::linux_bus::send_record(socket, &reply, sizeof reply, passed, 2);
}

void serve(int client, const std::string& wake_kind) {
  for (;;) {
    if (!camera_bus::linux_bus::wait_readable(client, 200ms)) continue;
    alignas(8) std::uint8_t bytes[wire::kLargestRecord];
    auto received = camera_bus::linux_bus::receive_record(client, bytes, sizeof bytes);
    if (received.outcome == camera_bus::linux_bus::Received::Outcome::nothing) continue;
    if (received.outcome != camera_bus::linux_bus::Received::Outcome::record) return;
    const auto& header = *reinterpret_cast<const wire::Header*>(bytes);
    if (!camera_bus::linux_bus::header_is_valid(header, received.size)) return;
    switch (static_cast<wire::Kind>(header.kind)) {
      case wire::Kind::property_size_request:
      case wire::Kind::property_data_request:
        answer_property(client, *reinterpret_cast<const wire::PropertyRequest*>(bytes),
                        header.kind == static_cast<std::uint16_t>(wire::Kind::property_data_request));
        break;
      case wire::Kind::copy_queue_request:
        attach_queue(client, *reinterpret_cast<const wire::QueueRequest*>(bytes), wake_kind);
        break;
      case wire::Kind::start_stream_request:
        print({{"event", "start"}});
        reply_status(client, header.serial);
        break;
      case wire::Kind::register_buffer_request:
      case wire::Kind::stop_stream_request:
      case wire::Kind::detach_queue_request:
        reply_status(client, header.serial);
        break;
      default:
        break;
    }
  }
}

}  // namespace fake

int fake_host(const std::string& wake_kind) {
  const fs::path folder = camera_bus::linux_bus::runtime_folder();
  ::mkdir(folder.c_str(), 0700);
  const camera_bus::linux_bus::UniqueFd folder_fd(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  const std::string path = "/proc/self/fd/" + std::to_string(folder_fd.get()) + "/" + camera_bus::wire::kSocketName;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() < sizeof address.sun_path) std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  camera_bus::linux_bus::UniqueFd listener(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  if (!folder_fd || path.size() >= sizeof address.sun_path ||
      ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.get(), 16) != 0) {
    print({{"event", "error"}, {"message", std::strerror(errno)}});
    return 1;
  }
  std::thread([&listener, wake_kind] {
    for (;;) {
      camera_bus::linux_bus::UniqueFd client(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (!client) return;
      fake::serve(client.get(), wake_kind);
    }
  }).detach();
  print({{"event", "ready"}});
  wait_for_end_of_input();
  ::unlink((folder / camera_bus::wire::kSocketName).c_str());
  std::_Exit(0);  // the serving thread is still blocked on the listener
}

}  // namespace

int main(int argc, char** argv) {
  const std::string usage =
      "usage: vellumo-camera-hostile write-frames SECONDS | hold SECONDS | slow HOLD_MS SECONDS [PHASE]\n"
      "                              | flood SECONDS\n"
      "                              | idle COUNT [NAME] [--until-full] [--processes N] [--attach|--start]\n"
      "                              | fake-host pipe|file|eventfd\n";
  if (argc < 3) {
    std::cerr << usage;
    return 2;
  }
  const std::string mode = argv[1];
  try {
    if (mode == "write-frames" && argc == 3) return write_frames(std::stod(argv[2]));
    if (mode == "hold" && argc == 3) return hold(std::stod(argv[2]));
    if (mode == "slow" && (argc == 4 || argc == 5)) {
      return slow(std::stol(argv[2]), std::stod(argv[3]),
                  argc == 5 ? std::optional<long>(std::stol(argv[4]) % 5) : std::nullopt);
    }
    if (mode == "flood" && argc == 3) return flood(std::stod(argv[2]));
    if (mode == "fake-host" && argc == 3) {
      const std::string kind = argv[2];
      if (kind == "pipe" || kind == "file" || kind == "eventfd") return fake_host(kind);
    }
    if (mode == "idle") {
      std::string name = camera_bus::wire::kSocketName;
      bool until_full = false;
      bool attach = false;
      bool start = false;
      int processes = 0;
      for (int i = 3; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--until-full") {
          until_full = true;
        } else if (option == "--attach") {
          attach = true;
        } else if (option == "--start") {
          start = true;
        } else if (option == "--processes" && i + 1 < argc) {
          processes = std::stoi(argv[++i]);
        } else {
          name = option;
        }
      }
      return idle(std::stol(argv[2]), name, until_full, attach, start, processes);
    }
  } catch (const std::exception&) {
  }
  std::cerr << usage;
  return 2;
}
