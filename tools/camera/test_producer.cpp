// vellumo-camera-test-producer LIBRARY [--probe] [--width W] [--height H] [--fps F]
//                              [--frames N] [--interval-ms M] [--hold] [--open-on-line]
//                              [--keeper start|exit] [--flood] [--still]
// Loads the producer library by path, as the processor does, and probes, or opens a stream and
// sends N frames of the test pattern (default: until killed) every M ms (default 33), printing a
// JSON line for the probe, the open and every send. With --hold it only waits for its standard
// input to end: a producer's process for tests of who may feed the camera. With --open-on-line
// it opens once a line arrives on its standard input (once the app has registered it). With
// --still every frame is the pattern's first, for readers that check pixels they cannot tell
// frames apart by.
// A keeper is a child this process leaves holding its connection: with "start" it attaches to
// the sink and its child asks to start it ({"event": "open", "ok", "status", "keeper"}); with
// "exit" it opens and sends five frames, then forks ({"event": "forked", "keeper": PID}) and
// exits, its child sending on once the parent has gone; with --flood the child also floods the
// connection with requests ({"event": "flooding"} once the host's queue for it is full).
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "camera_bus/camera_device.h"
#include "flood.h"
#include "frame_summary.h"
#include "vlcm.h"

namespace {

using nlohmann::json;

// Whole lines, also from a keeper's flooding thread.
void print(const json& line) {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  std::cout << line.dump() << std::endl;
}

template <typename Fn>
Fn bind(void* library, const char* name) {
  return reinterpret_cast<Fn>(::dlsym(library, name));
}

// Attaches to the camera's sink as the library would, then lets a child ask to start it.
int keeper_start() {
  auto bus = camera_bus::connect_bus();
  const auto device = camera_bus::find_device(*bus);
  const auto sink = device == 0 ? 0 : camera_bus::find_stream(*bus, device, camera_bus::kDirectionSink);
  camera_bus::SimpleQueueRef queue;
  if (sink == 0 || bus->copy_buffer_queue(sink, [](camera_bus::ObjectId, void*, void*) {}, nullptr, queue) != 0) {
    print({{"event", "error"}, {"message", "no sink to attach to"}});
    return 1;
  }
  const pid_t keeper = ::fork();
  if (keeper == 0) {
    const camera_bus::Status status = bus->start_stream(device, sink);
    print({{"event", "open"}, {"ok", status == camera_bus::kOk}, {"status", status}, {"keeper", ::getpid()}});
    std::_Exit(0);
  }
  int ignored = 0;
  ::waitpid(keeper, &ignored, 0);
  return 0;
}

// Forks the keeper, which goes on from here once this process (the admitted producer) has
// exited: the host's own sign of that exit, a pidfd, so every frame the keeper puts comes after
// it. With `flood` the keeper first floods the connection, and this process exits only once the
// host is busy with it.
void fork_keeper(bool flood) {
  int flooding[2] = {-1, -1};
  if (flood && ::pipe2(flooding, O_CLOEXEC) != 0) std::_Exit(1);
  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  if (child != 0) {
    if (flood) {
      // Until the keeper floods, or has gone (its end of the pipe closes with it), however long
      // a busy machine makes that.
      ::close(flooding[1]);
      pollfd busy{flooding[0], POLLIN, 0};
      while (::poll(&busy, 1, -1) < 0 && errno == EINTR) {
      }
    }
    print({{"event", "forked"}, {"keeper", child}});
    std::_Exit(0);
  }
  const int parent_fd = static_cast<int>(::syscall(SYS_pidfd_open, parent, 0));
  if (flood) {
    std::thread([signal = flooding[1]] {
      static const std::atomic<bool> never{false};
      camera_tools::flood_bus(camera_tools::bus_socket_descriptor(), never, [signal] {
        print({{"event", "flooding"}});
        const char byte = 1;
        [[maybe_unused]] const ssize_t n = ::write(signal, &byte, 1);
      });
    }).detach();
  }
  // Still its parent once the pidfd is open: the pidfd is the parent's, not a later holder's of
  // its pid. No limit of its own: the parent exits within its own bounded wait, and a keeper that
  // went on before that would put frames while the parent still runs.
  if (parent_fd >= 0) {
    pollfd gone{parent_fd, POLLIN, 0};
    while (::getppid() == parent && ::poll(&gone, 1, -1) < 0 && errno == EINTR) {
    }
    ::close(parent_fd);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: vellumo-camera-test-producer LIBRARY [--probe] [--width W] [--height H] [--fps F] "
                 "[--frames N] [--interval-ms M] [--hold] [--open-on-line] [--keeper start|exit] [--flood] [--still]\n";
    return 2;
  }
  bool probe_only = false;
  bool hold = false;
  bool open_on_line = false;
  bool still = false;
  bool flood = false;
  std::string keeper;
  std::uint32_t width = 640, height = 480;
  double fps = 30;
  long frames = -1;
  long interval_ms = 33;
  for (int i = 2; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "--probe") {
      probe_only = true;
      continue;
    }
    if (option == "--hold") {
      hold = true;
      continue;
    }
    if (option == "--open-on-line") {
      open_on_line = true;
      continue;
    }
    if (option == "--still") {
      still = true;
      continue;
    }
    if (option == "--flood") {
      flood = true;
      continue;
    }
    if (i + 1 >= argc) {
      std::cerr << "vellumo-camera-test-producer: " << option << " needs a value\n";
      return 2;
    }
    const std::string value = argv[++i];
    if (option == "--width") {
      width = static_cast<std::uint32_t>(std::stoul(value));
    } else if (option == "--height") {
      height = static_cast<std::uint32_t>(std::stoul(value));
    } else if (option == "--fps") {
      fps = std::stod(value);
    } else if (option == "--frames") {
      frames = std::stol(value);
    } else if (option == "--interval-ms") {
      interval_ms = std::stol(value);
    } else if (option == "--keeper" && (value == "start" || value == "exit")) {
      keeper = value;
    } else {
      std::cerr << "vellumo-camera-test-producer: unknown option " << option << "\n";
      return 2;
    }
  }

  if (hold) {
    std::string ignored;
    while (std::getline(std::cin, ignored)) {
    }
    return 0;
  }

  void* library = ::dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    print({{"event", "error"}, {"message", ::dlerror()}});
    return 2;
  }
  const auto probe = bind<vlcm_probe_fn>(library, "vlcm_probe");
  const auto open = bind<vlcm_open_fn>(library, "vlcm_open");
  const auto send = bind<vlcm_send_bgr24_fn>(library, "vlcm_send_bgr24");
  const auto close = bind<vlcm_close_fn>(library, "vlcm_close");
  if (!probe || !open || !send || !close) {
    print({{"event", "error"}, {"message", "the library lacks a vlcm_ function"}});
    return 2;
  }

  char message[1024] = {};
  if (probe_only) {
    const std::int32_t status = probe(message, sizeof message);
    print({{"event", "probe"}, {"status", status}, {"message", message}});
    return 0;
  }
  if (open_on_line) {
    std::string line;
    if (!std::getline(std::cin, line)) return 0;
  }
  if (keeper == "start") return keeper_start();
  void* handle = open(width, height, fps, message, sizeof message);
  print({{"event", "open"}, {"ok", handle != nullptr}, {"message", message}});
  if (handle == nullptr) return 1;
  const std::size_t stride = std::size_t{width} * 3;
  for (long frame = 0; frames < 0 || frame < frames; ++frame) {
    if (keeper == "exit" && frame == 5) {
      fork_keeper(flood);
    }
    const auto pixels = camera_tools::pattern_frame(width, height, still ? 0 : static_cast<std::uint64_t>(frame));
    std::memset(message, 0, sizeof message);
    const std::int32_t status = send(handle, pixels.data(), pixels.size(), stride, message, sizeof message);
    print({{"event", "send"}, {"frame", frame}, {"status", status}, {"message", message}});
    std::this_thread::sleep_for(std::chrono::milliseconds(interval_ms));
  }
  close(handle);
  print({{"event", "closed"}});
  return 0;
}
