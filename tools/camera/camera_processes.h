// The camera chain's programs in tests and benchmarks: each runs under a test's own runtime
// folder and its JSON lines are read with a time limit; the producer library is loaded by path
// as the processor loads it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "system/process.h"
#include "vlcm.h"

namespace camera_tools {

std::filesystem::path test_host_program();
std::filesystem::path reader_program();
std::filesystem::path pipewire_reader_program();
std::filesystem::path hostile_program();
std::filesystem::path test_producer_program();
std::filesystem::path producer_library();

// A program started with XDG_RUNTIME_DIR set to `runtime`; killed and reaped when it goes.
// With `pipe_stdin` its standard input is a pipe the test writes to (process().write_stdin);
// with `pipe_stderr` the test reads its log lines. Those are taken off the pipe as they come, so
// a program that logs more than a pipe holds while the test looks elsewhere never waits on its
// log (a hostile crowd makes the extension log a line for every connection it refuses).
class ChainProcess {
 public:
  ChainProcess(std::vector<std::string> argv, const std::filesystem::path& runtime, bool pipe_stdin = false,
               bool pipe_stderr = false);

  // The next line of its standard output, parsed; none when it ended or said nothing in time.
  std::optional<nlohmann::json> next(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Lines up to the first whose "event" is `event`, which is returned.
  std::optional<nlohmann::json> wait_for(const std::string& event,
                                         std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Log lines up to the first that holds `text`, which is returned; none when it ended first.
  // The lines before it go into `passed` when one is given.
  std::optional<std::string> wait_for_log(const std::string& text,
                                          std::chrono::milliseconds timeout = std::chrono::seconds(5),
                                          std::vector<std::string>* passed = nullptr);
  vsys::ChildProcess& process() noexcept { return child_; }

 private:
  // The next line of standard output.
  std::optional<std::string> next_line(std::chrono::milliseconds timeout);
  // Takes a log off its pipe on a thread of its own, line by line, until it ends or this goes.
  struct LogDrain {
    explicit LogDrain(int fd);
    ~LogDrain();
    void run(int fd);
    std::mutex mutex;  // guards the lines and the end
    std::condition_variable changed;
    std::deque<std::string> lines;
    bool ended = false;
    std::atomic<bool> closing{false};
    std::thread thread;
  };

  vsys::ChildProcess child_;
  std::string buffer_;
  std::unique_ptr<LogDrain> log_;  // with `pipe_stderr`; goes before the process is killed
};

// A producer's "send" lines up to the first whose status is neither delivered (0) nor dropped
// (1), within `limit` lines; none when it stopped sending first.
std::optional<nlohmann::json> first_failed_send(ChainProcess& producer, int limit = 100);

// Runs a chain program to its end (at most `timeout`) under `runtime`: its standard output
// without the final line break.
std::string run_to_end(const std::vector<std::string>& argv, const std::filesystem::path& runtime,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10));

// The four functions of a loaded producer library.
struct ProducerLibrary {
  explicit ProducerLibrary(const std::filesystem::path& path = producer_library());
  vlcm_probe_fn probe = nullptr;
  vlcm_open_fn open = nullptr;
  vlcm_send_bgr24_fn send = nullptr;
  vlcm_close_fn close = nullptr;
};

// What /dev/shm holds now, to see that a run left nothing there.
std::set<std::string> shared_memory_names();

// The processes whose executable is `program`, found through /proc: one a test did not start.
std::vector<pid_t> processes_running(const std::filesystem::path& program);
// Whether the process has gone or is a zombie whose other threads have ended, its descriptors
// (and sockets) closed.
bool has_exited(pid_t pid);

}  // namespace camera_tools
