/*
 * Starts helper programs, reads what they print and looks into /proc and /dev/shm for what they
 * leave behind. Standard output is read on the caller's thread: bytes gather in buffer_, next_line
 * cuts lines from them, next parses each as JSON and wait_for filters by event. Standard error
 * takes another path: a LogDrain thread moves lines into a queue that wait_for_log empties under
 * the same mutex. Both kinds of waiting consume what they pass, so a test must ask for events in
 * the order they come.
 */
#include "camera_processes.h"

#include <dlfcn.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace camera_tools {

std::filesystem::path test_host_program() { return VELLUMO_CAMERA_TEST_HOST; }
std::filesystem::path reader_program() { return VELLUMO_CAMERA_READER; }
std::filesystem::path pipewire_reader_program() { return VELLUMO_CAMERA_PIPEWIRE_READER; }
std::filesystem::path hostile_program() { return VELLUMO_CAMERA_HOSTILE; }
std::filesystem::path test_producer_program() { return VELLUMO_CAMERA_TEST_PRODUCER; }
std::filesystem::path producer_library() { return VELLUMO_CAMERA_PRODUCER_LIBRARY; }

namespace {

vsys::ProcessOptions options_for(std::vector<std::string> argv, const std::filesystem::path& runtime,
                                 bool pipe_stdin, bool pipe_stderr = false) {
  vsys::ProcessOptions options;
  options.argv = std::move(argv);
  options.env_overrides["XDG_RUNTIME_DIR"] = runtime.string();
  options.pipe_stdout = true;
  options.pipe_stdin = pipe_stdin;
  options.pipe_stderr = pipe_stderr;
  return options;
}

}  // namespace

ChainProcess::ChainProcess(std::vector<std::string> argv, const std::filesystem::path& runtime, bool pipe_stdin,
                           bool pipe_stderr)
    : child_(options_for(std::move(argv), runtime, pipe_stdin, pipe_stderr)) {
  // The drain takes over the descriptor released here and closes it when its loop ends.
  if (pipe_stderr) log_ = std::make_unique<LogDrain>(child_.release_stderr());
}

// The thread is the last member declared, so the mutex, queue and flags that run uses exist before
// it starts.
ChainProcess::LogDrain::LogDrain(int fd) : thread([this, fd] { run(fd); }) {}

// The poll in run times out after 50 ms, so an idle drain notices the flag soon and the join stays
// short. Log text still in the pipe is then left unread.
ChainProcess::LogDrain::~LogDrain() {
  closing = true;
  thread.join();
}

void ChainProcess::LogDrain::run(int fd) {
  std::string pending;
  while (!closing) {
    pollfd p{fd, POLLIN, 0};
    // Woken now and then to see whether the process object is going.
    if (::poll(&p, 1, 50) <= 0) continue;
    char bytes[4096];
    const ssize_t n = ::read(fd, bytes, sizeof bytes);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // A read can end in the middle of a line. With "ab\ncd" pending, "ab" is queued and "cd" waits
    // here for the rest; a last piece without a line break is never queued.
    pending.append(bytes, static_cast<std::size_t>(n));
    std::lock_guard lock(mutex);
    std::size_t start = 0;
    for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
      lines.push_back(pending.substr(start, end - start));
    }
    pending.erase(0, start);
    changed.notify_all();
  }
  ::close(fd);
  // Set under the mutex, so a waiter cannot miss the end between testing its condition and going
  // to sleep.
  std::lock_guard lock(mutex);
  ended = true;
  changed.notify_all();
}

std::optional<std::string> ChainProcess::next_line(std::chrono::milliseconds timeout) {
  const int fd = child_.stdout_fd();
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    // Looked at before the clock, so a line already read is returned even when no time is left.
    if (const auto end = buffer_.find('\n'); end != std::string::npos) {
      std::string line = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || fd < 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    // A timeout or an interrupting signal goes back to the top, where the time left is worked out
    // again.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char bytes[4096];
    const ssize_t n = ::read(fd, bytes, sizeof bytes);
    if (n <= 0) {
      child_.close_stdout();
      return std::nullopt;
    }
    buffer_.append(bytes, static_cast<std::size_t>(n));
  }
}

// A line that is not JSON throws nlohmann's parse error to the caller instead of giving none.
std::optional<nlohmann::json> ChainProcess::next(std::chrono::milliseconds timeout) {
  const auto line = next_line(timeout);
  if (!line) return std::nullopt;
  return nlohmann::json::parse(*line);
}

std::optional<std::string> ChainProcess::wait_for_log(const std::string& text, std::chrono::milliseconds timeout,
                                                      std::vector<std::string>* passed) {
  if (!log_) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(log_->mutex);
  while (true) {
    // Queued lines satisfy the wait even after the log has ended, so they are all searched before
    // the end is reported.
    if (!log_->changed.wait_until(lock, deadline, [this] { return !log_->lines.empty() || log_->ended; })) {
      return std::nullopt;
    }
    if (log_->lines.empty()) return std::nullopt;  // the log ended
    std::string line = std::move(log_->lines.front());
    log_->lines.pop_front();
    if (line.find(text) != std::string::npos) return line;
    if (passed != nullptr) passed->push_back(std::move(line));
  }
}

// One deadline covers all the lines: after 2 s of skipped events, a 5 s wait gives next only the 3
// s left.
std::optional<nlohmann::json> ChainProcess::wait_for(const std::string& event, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto line = next(left);
    if (!line) return std::nullopt;
    if (line->value("event", "") == event) return line;
  }
}

// Each wait has wait_for's own default time limit, so the whole search can last up to `limit`
// times that long.
std::optional<nlohmann::json> first_failed_send(ChainProcess& producer, int limit) {
  for (int lines = 0; lines < limit; ++lines) {
    auto send = producer.wait_for("send");
    if (!send) return std::nullopt;
    if ((*send)["status"] != 0 && (*send)["status"] != 1) return send;
  }
  return std::nullopt;
}

std::string run_to_end(const std::vector<std::string>& argv, const std::filesystem::path& runtime,
                       std::chrono::milliseconds timeout) {
  auto options = options_for({}, runtime, false);
  auto result = vsys::run_capture(argv, timeout, "", options);
  // Takes off a single line break: "a\n\n" comes back as "a\n".
  if (!result.out.empty() && result.out.back() == '\n') result.out.pop_back();
  return result.out;
}

ProducerLibrary::ProducerLibrary(const std::filesystem::path& path) {
  // Never unloaded, as in the processor.
  void* library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) throw std::runtime_error(std::string("dlopen: ") + ::dlerror());
  probe = reinterpret_cast<vlcm_probe_fn>(::dlsym(library, "vlcm_probe"));
  open = reinterpret_cast<vlcm_open_fn>(::dlsym(library, "vlcm_open"));
  send = reinterpret_cast<vlcm_send_bgr24_fn>(::dlsym(library, "vlcm_send_bgr24"));
  close = reinterpret_cast<vlcm_close_fn>(::dlsym(library, "vlcm_close"));
  // dlsym gives null for a name it cannot find, so one test after the four lookups covers them
  // all.
  if (!probe || !open || !send || !close) throw std::runtime_error("the producer library lacks a vlcm_ function");
}

std::vector<pid_t> processes_running(const std::filesystem::path& program) {
  std::vector<pid_t> found;
  // The exe links in /proc hold resolved paths, so `program` must be resolved too or a symlink in
  // it would prevent a match. A path that does not exist throws here.
  const auto wanted = std::filesystem::canonical(program);
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::error_code error;
    const auto exe = std::filesystem::read_symlink(entry.path() / "exe", error);
    if (!error && exe == wanted) found.push_back(static_cast<pid_t>(std::stol(entry.path().filename().string())));
  }
  return found;
}

bool has_exited(pid_t pid) {
  bool unreadable = false;
  const auto stat = vsys::read_proc_stat(pid, unreadable);
  // No stat means the process has gone, unless it was there but could not be read; that counts as
  // still running.
  if (!stat) return !unreadable;
  if (stat->state != 'Z') return false;
  // A killed process's first thread turns zombie while its other threads may still be ending,
  // holding the descriptors they share: it has exited once it is the only thread left.
  std::error_code error;
  std::size_t threads = 0;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/task", error), end;
       !error && it != end; it.increment(error)) {
    // A zombie first thread with two others still ending counts 3, so the process has not exited;
    // once they are gone the count is 1 and it has.
    ++threads;
  }
  return error || threads <= 1;  // a task list gone with its process counts as exited
}

std::set<std::string> shared_memory_names() {
  std::set<std::string> names;
  std::error_code error;
  // The error code keeps a folder that cannot be opened from throwing; the set is then empty.
  for (std::filesystem::directory_iterator it("/dev/shm", error), end; !error && it != end; it.increment(error)) {
    names.insert(it->path().filename().string());
  }
  return names;
}

}  // namespace camera_tools
