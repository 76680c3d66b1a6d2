// vellumo-camera-hostile write-frames SECONDS | hold SECONDS | idle COUNT [NAME] [--until-full]
// Local programs that misuse the camera bus, for tests that play the attacker:
//   write-frames  reads the camera as a reader and tries to write into every frame it gets: a
//                 writable map, a read-only map made writable, pwrite, and the descriptor
//                 reopened read-write through /proc; should one ever work it writes its own
//                 rows (all 0x42). Prints {"event": "attempt", "how", "ok", "errno"} for each
//                 try on the first frame and {"event": "done", "frames", "written"} at the end.
//   hold          reads the camera and never releases a frame it got; prints {"event": "ready"}
//                 and {"event": "done", "frames"}.
//   idle          opens COUNT connections to the bus's socket (or to the socket NAME in the
//                 camera runtime folder, a broker's name) and says nothing on them (with
//                 --until-full, stops at the first one the socket's queue has no room for);
//                 prints {"event": "connected", "count"} and holds them until its standard
//                 input ends.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "camera_bus/camera_device.h"
#include "camera_bus/linux/transport.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

void print(const json& line) { std::cout << line.dump() << std::endl; }

struct Reading {
  std::unique_ptr<camera_bus::Bus> bus = camera_bus::connect_bus();
  camera_bus::SimpleQueueRef queue;
  bool started = false;
  Reading() {
    const auto device = camera_bus::find_device(*bus);
    const auto source = device == 0 ? 0 : camera_bus::find_stream(*bus, device, camera_bus::kDirectionSource);
    started = source != 0 &&
              bus->copy_buffer_queue(source, [](camera_bus::ObjectId, void*, void*) {}, nullptr, queue) == 0 &&
              bus->start_stream(device, source) == 0;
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

int idle(long count, const std::string& name, bool until_full) {
  // Reached through the folder's descriptor, as the bus's own peers do, so a deep folder does not
  // make the address too long for a socket name.
  const camera_bus::linux_bus::UniqueFd folder(
      ::open(camera_bus::linux_bus::runtime_folder().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  const std::string path = "/proc/self/fd/" + std::to_string(folder.get()) + "/" + name;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (!folder || path.size() >= sizeof address.sun_path) {
    print({{"event", "connected"}, {"count", 0}, {"error", "the socket cannot be named"}});
    return 1;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  std::vector<camera_bus::linux_bus::UniqueFd> held;
  int refused = 0;  // the error that ended the connecting early, if one did
  const auto give_up = std::chrono::steady_clock::now() + 3s;
  while (static_cast<long>(held.size()) < count && std::chrono::steady_clock::now() < give_up) {
    camera_bus::linux_bus::UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
      held.push_back(std::move(fd));
    } else if (errno != EAGAIN || until_full) {
      refused = errno;
      break;
    } else {
      std::this_thread::sleep_for(1ms);  // the host takes connections off its queue meanwhile
    }
  }
  print({{"event", "connected"}, {"count", held.size()}, {"error", refused == 0 ? "" : std::strerror(refused)}});
  std::string ignored;
  while (std::getline(std::cin, ignored)) {
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string usage =
      "usage: vellumo-camera-hostile write-frames SECONDS | hold SECONDS | idle COUNT [NAME] [--until-full]\n";
  if (argc < 3) {
    std::cerr << usage;
    return 2;
  }
  const std::string mode = argv[1];
  try {
    if (mode == "write-frames" && argc == 3) return write_frames(std::stod(argv[2]));
    if (mode == "hold" && argc == 3) return hold(std::stod(argv[2]));
    if (mode == "idle") {
      std::string name = camera_bus::wire::kSocketName;
      bool until_full = false;
      for (int i = 3; i < argc; ++i) {
        if (std::string(argv[i]) == "--until-full") {
          until_full = true;
        } else {
          name = argv[i];
        }
      }
      return idle(std::stol(argv[2]), name, until_full);
    }
  } catch (const std::exception&) {
  }
  std::cerr << usage;
  return 2;
}
