// The one process spawner: children start without a shell, with close-on-exec descriptors,
// optionally in their own process group, and are always killed and reaped by their owner.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vsys {

struct ProcessOptions {
  std::vector<std::string> argv;                // argv[0] is looked up on PATH when it has no '/'
  std::optional<std::filesystem::path> cwd;
  std::map<std::string, std::optional<std::string>> env_overrides;  // nullopt removes a variable
  bool new_process_group = false;
  bool pipe_stdin = false;
  bool pipe_stdout = false;
  bool pipe_stderr = false;
  bool stdin_null = true;  // without a pipe, stdin reads /dev/null instead of the parent's
  bool stdout_null = false;  // without a pipe, stdout goes to /dev/null instead of the parent's
  bool stderr_null = false;  // likewise for stderr
  // When non-zero, the child gets this signal as soon as this process ends, however it ends (an
  // exit, a crash, SIGKILL). The kernel ties the signal to the thread that started the child, so
  // such children are started from one thread that lives as long as the process.
  int parent_death_signal = 0;
};

class ChildProcess {
 public:
  // Throws OSError with the program name when it cannot be started.
  explicit ChildProcess(const ProcessOptions& options);
  ~ChildProcess();  // kills (the group, when it has one) and reaps a child still running
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;

  pid_t pid() const noexcept { return pid_; }
  int stdin_fd() const noexcept { return stdin_fd_; }
  int stdout_fd() const noexcept { return stdout_fd_; }
  int stderr_fd() const noexcept { return stderr_fd_; }

  // Writes all bytes to the child's stdin; false when the child has closed its end.
  bool write_stdin(const void* data, size_t size);
  void close_stdin();
  void close_stdout();
  void close_stderr();
  // Hands a pipe's descriptor over: the caller closes it. -1 when the child has none.
  int release_stdin() noexcept;
  int release_stdout() noexcept;
  int release_stderr() noexcept;

  // The exit status once the child is gone: the exit code, or minus the signal number.
  std::optional<int> poll();
  // The same, but a query that fails (the child was reaped elsewhere) throws OSError with the
  // system's text instead of reading as still running.
  std::optional<int> try_wait();
  int wait();
  std::optional<int> wait_for(std::chrono::milliseconds timeout);

  // Sends a signal to the child (its whole group when it leads one).
  void signal(int sig);
  // SIGKILL, then reap.
  int kill_and_wait();

  bool running();

 private:
  void release() noexcept;

  pid_t pid_ = -1;
  bool group_leader_ = false;
  std::optional<int> status_;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;
};

// Starts a child that nobody waits for (an opener, a file manager): a thread of its own reaps
// it when it ends, so it never lingers as a zombie, and it is never killed. Throws OSError with
// the program name when it cannot be started.
void start_and_reap(const ProcessOptions& options);

class CancelSource;

struct RunResult {
  int exit_code = -1;  // minus the signal number when killed by one
  bool timed_out = false;
  std::string out;
  std::string err;
  bool cancelled = false;
};

// Runs a program to completion, feeding `input` and draining both output pipes concurrently.
// On timeout the child (and its group) is killed and reaped; `timed_out` is set. `cancel` is
// asked at least every 100 ms; once it is set the child is killed and reaped the same way and
// `cancelled` is set.
RunResult run_capture(const std::vector<std::string>& argv,
                      std::optional<std::chrono::milliseconds> timeout = std::nullopt,
                      const std::string& input = {},
                      const ProcessOptions& base = {},
                      const CancelSource* cancel = nullptr);

// Whether a program of that name can be found on PATH (or exists, for a path).
std::optional<std::filesystem::path> find_program(const std::string& name);

// Whether the process `pid` may still be alive, answered conservatively: false only for a
// non-positive pid or one that certainly does not exist; the own process is alive.
bool process_is_alive(long long pid);

// The processors this process may run on, as `nproc` counts them (a `taskset` narrows them);
// at least 1.
int available_processors();

// A process as /proc/<pid>/stat tells of it: its state and its start time in clock ticks after boot.
struct ProcStat {
  char state = '?';
  long long parent = 0;
  unsigned long long start_time = 0;
};
// None when the process does not exist; when the file cannot be read or understood for another
// reason, `unreadable` says so.
std::optional<ProcStat> read_proc_stat(long long pid, bool& unreadable);

}  // namespace vsys
