// The supervisor of the processor worker: one long-lived `VellumoProcessor --worker` in its own
// process group, reused while it lives and its paths are unchanged, fed one command line at a
// time, with three detached threads per worker (standard output, standard error, exit) and the
// forced stop of its whole group.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "commands/command_types.h"
#include "processor_client/client_timing.h"
#include "processor_client/local_processor_paths.h"
#include "processor_client/processing_jobs.h"
#include "system/process.h"
#include "webshell/web_shell.h"

namespace vellumo {

// The write end of the worker's standard input; it closes the descriptor when it goes.
class WorkerStdin {
 public:
  explicit WorkerStdin(int fd) noexcept : fd_(fd) {}
  WorkerStdin(WorkerStdin&& other) noexcept;
  ~WorkerStdin();
  WorkerStdin(const WorkerStdin&) = delete;
  WorkerStdin& operator=(const WorkerStdin&) = delete;
  WorkerStdin& operator=(WorkerStdin&&) = delete;

  // Writes every byte unbuffered; the system's error text when the pipe is gone.
  std::optional<std::string> write(std::string_view bytes);

 private:
  int fd_;
};

using WorkerChild = vsys::PoisonableMutex<vsys::ChildProcess>;
using ProcessingDeviceSlot = vsys::PoisonableMutex<std::optional<ProcessingDevice>>;

// The running worker. Copies share the four shared objects; two values are the same worker
// exactly when they share `child` (a pid may be reused, a child object is not).
struct LocalProcessorWorker {
  std::filesystem::path processor;
  std::filesystem::path engine;
  std::shared_ptr<WorkerChild> child;  // its pipes are taken out at start
  std::shared_ptr<vsys::PoisonableMutex<WorkerStdin>> stdin_writer;
  std::shared_ptr<std::atomic<bool>> stdout_closed;  // set once every output line is handled
  std::shared_ptr<std::atomic<bool>> stderr_closed;  // set once every error line is in the tail
  // The device it last reported; empty until it does.
  std::shared_ptr<ProcessingDeviceSlot> processing_device = std::make_shared<ProcessingDeviceSlot>();
  std::uint32_t pid = 0;  // also its process group id
  ProcessorClientTiming timing;

  bool same_worker(const LocalProcessorWorker& other) const noexcept { return child == other.child; }
};

struct WorkerStart {
  std::optional<LocalProcessorWorker> worker;  // a copy of the running worker
  std::string error;                           // why there is none
};

// The worker in the slot when it still runs with these paths, else a new one (the stale one is
// stopped by force first). Refused while the processor client shuts down. Throws the internal
// failure "processing worker mutex poisoned" when the slot is unusable.
WorkerStart get_or_start_local_processor_worker(webshell::App& app, const ProcessingJobs& jobs,
                                                const LocalProcessorPaths& paths);

// One command as one compact, key-sorted line; the error text when it cannot be written.
std::optional<std::string> write_local_processor_command(vsys::PoisonableMutex<WorkerStdin>& stdin_writer,
                                                         const Json& command);

// SIGKILL to the worker's group, then bounded waits for the child and the group: true when the
// child has exited and its group is empty. Unregisters the pid from the camera broker first.
bool force_stop_processor_worker(const LocalProcessorWorker& worker);

// Whether the child exits within the timing's wait; whether the group empties within its wait.
bool wait_for_processor_worker_exit(WorkerChild& child, const ProcessorClientTiming& timing = {});
bool wait_for_macos_process_group_exit(std::int32_t group, const ProcessorClientTiming& timing = {});

// The device a processor line reports ("processing_device", else "processingDevice"), stored
// when it is well formed; other lines leave the slot alone.
void update_processing_device(ProcessingDeviceSlot& device, const Json& line);

// Adds an error line to the job's tail, dropping the oldest beyond kStderrTailLines.
void append_job_stderr(const ProcessingJobs& jobs, const std::string& job_id, std::string line);

// Finishes a worker whose child has exited: empties the slot (when it still holds this worker)
// and takes its active job in one step, unregisters its pid and ends that job "failed" or
// "cancelled", removing its files. From the slot's emptying to its return the lifecycle counts
// it in `exits_being_finished`.
void finalize_processor_worker_exit(const ProcessingJobs& jobs, const std::shared_ptr<WorkerChild>& child,
                                    bool exited_with_status_0);

// Whether the worker's output reader finishes within the timing's output wait: once it has,
// every line the worker printed (its job's result included) is applied.
bool wait_for_processor_worker_output(const LocalProcessorWorker& worker);

// Whether the worker may still run: an unusable child lock or a failing query count as running.
bool worker_is_running(const LocalProcessorWorker& worker);

}  // namespace vellumo
