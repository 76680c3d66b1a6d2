#include "processor_client/processor_worker.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <functional>
#include <system_error>
#include <thread>
#include <utility>

#include "camera_broker.h"
#include "live_control/live_recordings.h"
#include "processor_client/job_runner.h"
#include "processor_client/job_table.h"
#include "processor_client/processor_lifecycle.h"
#include "system/atomic_file.h"
#include "system/errors.h"
#include "system/logging.h"
#include "system/utf8.h"

namespace vellumo {
namespace fs = std::filesystem;

namespace {

const vsys::Logger& logger() { return vsys::get_logger("processor_worker"); }

constexpr std::size_t kPipeBuffer = 8192;

// One pipe read line by line through a fixed-size buffer; the line end ("\n" or "\r\n") is cut
// off, and a last line without one still counts. Owns and closes the descriptor.
class PipeLines {
 public:
  explicit PipeLines(int fd) noexcept : fd_(fd) {}
  ~PipeLines() { close(); }
  PipeLines(const PipeLines&) = delete;
  PipeLines& operator=(const PipeLines&) = delete;

  // The next line; nothing at the end of the file or at a read error.
  std::optional<std::string> next() {
    while (true) {
      const auto end = buffered_.find('\n', scanned_);
      if (end != std::string::npos) {
        std::string line = buffered_.substr(0, end);
        buffered_.erase(0, end + 1);
        scanned_ = 0;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      scanned_ = buffered_.size();
      if (ended_) {
        if (buffered_.empty()) return std::nullopt;
        std::string line = std::move(buffered_);
        buffered_.clear();
        scanned_ = 0;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      fill();
    }
  }

  void close() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  void fill() {
    const std::size_t held = buffered_.size();
    buffered_.resize(held + kPipeBuffer);
    ssize_t n;
    do {
      n = ::read(fd_, buffered_.data() + held, kPipeBuffer);
    } while (n < 0 && errno == EINTR);
    buffered_.resize(held + static_cast<std::size_t>(n > 0 ? n : 0));
    if (n == 0) ended_ = true;
    if (n < 0) {
      // A read error ends the reading; what it had of an unfinished line is dropped.
      logger().warning("Reading the local processor's output failed: %s", std::strerror(errno));
      buffered_.clear();
      ended_ = true;
    }
  }

  int fd_;
  std::string buffered_;
  std::size_t scanned_ = 0;  // bytes of buffered_ known to hold no line end
  bool ended_ = false;
};

// Sets the flag however the thread ends, after the pipe is closed.
struct SetWhenDone {
  std::shared_ptr<std::atomic<bool>> flag;
  ~SetWhenDone() { flag->store(true); }
};

void start_thread(std::function<void()> body) {
  try {
    std::thread(std::move(body)).detach();
  } catch (const std::system_error& error) {
    throw vsys::RuntimeError(std::string("Could not start a local processor thread: ") + error.what());
  }
}

void spawn_processor_worker_stdout_reader(webshell::App& app, const ProcessingJobs& jobs, int fd,
                                          std::shared_ptr<std::atomic<bool>> stdout_closed,
                                          std::shared_ptr<ProcessingDeviceSlot> device) {
  start_thread([&app, jobs, fd, stdout_closed, device] {
    const SetWhenDone done{stdout_closed};
    PipeLines lines(fd);
    try {
      // Never waits for the main loop: emitting only queues the event, so the pipe keeps
      // draining whatever the page is doing.
      while (auto line = lines.next()) handle_processor_line(app, jobs, *device, std::move(*line));
    } catch (const std::exception& error) {
      logger().error("The local processor's output reader stopped: %s", error.what());
    }
    lines.close();
  });
}

void spawn_processor_worker_stderr_reader(const ProcessingJobs& jobs, int fd,
                                          std::shared_ptr<std::atomic<bool>> stderr_closed) {
  start_thread([jobs, fd, stderr_closed] {
    const SetWhenDone done{stderr_closed};
    PipeLines lines(fd);
    try {
      while (auto line = lines.next()) {
        const auto active = active_processing_job_id(jobs);
        if (active) append_job_stderr(jobs, *active, vsys::utf8_sanitized(*line));
      }
    } catch (const std::exception& error) {
      logger().error("The local processor's error reader stopped: %s", error.what());
    }
    lines.close();
  });
}

void spawn_processor_worker_waiter(const ProcessingJobs& jobs, std::shared_ptr<WorkerChild> child,
                                   std::shared_ptr<std::atomic<bool>> stdout_closed,
                                   std::shared_ptr<std::atomic<bool>> stderr_closed, ProcessorClientTiming timing) {
  start_thread([jobs, child, stdout_closed, stderr_closed, timing] {
    try {
      std::optional<int> status;
      while (!status) {
        {
          const auto handle = child->lock();
          if (!handle) throw vsys::RuntimeError("processing child mutex poisoned");
          try {
            status = (*handle)->try_wait();
          } catch (const vsys::OSError&) {
            // A failing query counts as not yet.
          }
        }
        if (!status) std::this_thread::sleep_for(timing.exit_poll);
      }
      // The job is judged only once its last lines (its result, its error tail) are in.
      poll_until([&] { return stdout_closed->load(std::memory_order_acquire) &&
                              stderr_closed->load(std::memory_order_acquire); },
                 timing.output_wait, timing.output_poll);
      finalize_processor_worker_exit(jobs, child, *status == 0);
    } catch (const std::exception& error) {
      logger().error("The local processor's exit watch stopped: %s", error.what());
    }
  });
}

// Counts a dead worker's exit as being finished until it goes: the stop sequence waits for it,
// since the job it stopped may be this worker's.
class ExitBeingFinished {
 public:
  explicit ExitBeingFinished(vsys::PoisonableMutex<ProcessorLifecycle>& lifecycle) noexcept : lifecycle_(lifecycle) {}
  ~ExitBeingFinished() {
    if (const auto state = lifecycle_.lock()) --(*state)->exits_being_finished;
  }
  ExitBeingFinished(const ExitBeingFinished&) = delete;
  ExitBeingFinished& operator=(const ExitBeingFinished&) = delete;

 private:
  vsys::PoisonableMutex<ProcessorLifecycle>& lifecycle_;
};

// Signals the group; whether it counts as signalled (delivered, or no such process).
bool kill_group(std::int32_t group, const ProcessorClientTiming& timing) {
  if (timing.signal(-group, SIGKILL) == 0) return true;
  return errno == ESRCH;
}

std::string joined(const std::deque<std::string>& lines) {
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text += '\n';
    text += lines[i];
  }
  return text;
}

bool blank(std::string_view text) {
  return text.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos;
}

std::string trimmed(std::string_view text) { return std::string(vsys::trim_whitespace(text)); }

const Json* member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

}  // namespace

WorkerStdin::WorkerStdin(WorkerStdin&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

WorkerStdin::~WorkerStdin() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<std::string> WorkerStdin::write(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::string(std::strerror(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return std::nullopt;
}

WorkerStart get_or_start_local_processor_worker(webshell::App& app, const ProcessingJobs& jobs,
                                                const LocalProcessorPaths& paths) {
  static constexpr const char* kClosing = "Vellumo is closing; the local processor cannot start.";
  // Held to the end, so two starts never overlap and a finishing waiter waits for this one.
  auto slot = jobs.worker->lock();
  if (!slot) throw vsys::RuntimeError("processing worker mutex poisoned");
  if (processor_is_shutting_down(*jobs.lifecycle)) return {std::nullopt, kClosing};

  if (WorkerSlot& current = **slot) {
    std::optional<int> exited;
    {
      const auto handle = current->child->lock();
      if (!handle) return {std::nullopt, "local processor worker mutex poisoned"};
      try {
        exited = (*handle)->try_wait();
      } catch (const vsys::OSError& error) {
        return {std::nullopt, error.what()};
      }
    }
    if (!exited && current->processor == paths.processor && current->engine == paths.engine) {
      return {*current, {}};
    }
    const WorkerSlot stale = std::exchange(current, nullptr);
    force_stop_processor_worker(*stale);
  }
  if (processor_is_shutting_down(*jobs.lifecycle)) return {std::nullopt, kClosing};

  vsys::ProcessOptions options = local_processor_command(paths);
  options.argv.push_back("--worker");
  options.pipe_stdin = options.pipe_stdout = options.pipe_stderr = true;
  options.new_process_group = true;
  options.env_overrides["VELLUMO_ENGINE_PATH"] = paths.engine.string();
  // Core ML's strict mode is a macOS setting; this build never asks for it.
  if (!app.data_dir().empty()) {
    std::error_code ignored;
    fs::create_directories(app.data_dir(), ignored);
    options.env_overrides["VELLUMO_USER_DATA_DIR"] = app.data_dir().string();
  }

  std::optional<vsys::ChildProcess> process;
  try {
    process.emplace(options);
  } catch (const vsys::Error& error) {
    return {std::nullopt, error.what()};
  }
  const int stdin_fd = process->release_stdin();
  const int stdout_fd = process->release_stdout();
  const int stderr_fd = process->release_stderr();
  if (stdin_fd < 0) {
    if (stdout_fd >= 0) ::close(stdout_fd);
    if (stderr_fd >= 0) ::close(stderr_fd);
    return {std::nullopt, "Local processor worker did not expose stdin."};
  }

  LocalProcessorWorker worker;
  worker.processor = paths.processor;
  worker.engine = paths.engine;
  worker.pid = static_cast<std::uint32_t>(process->pid());
  worker.child = std::make_shared<WorkerChild>(std::move(*process));
  worker.stdin_writer = std::make_shared<vsys::PoisonableMutex<WorkerStdin>>(WorkerStdin(stdin_fd));
  worker.stdout_closed = std::make_shared<std::atomic<bool>>(false);
  worker.stderr_closed = std::make_shared<std::atomic<bool>>(false);
  worker.processing_device = std::make_shared<ProcessingDeviceSlot>();
  worker.timing = *jobs.timing;

  if (stdout_fd >= 0) {
    spawn_processor_worker_stdout_reader(app, jobs, stdout_fd, worker.stdout_closed, worker.processing_device);
  } else {
    worker.stdout_closed->store(true);
  }
  if (stderr_fd >= 0) {
    spawn_processor_worker_stderr_reader(jobs, stderr_fd, worker.stderr_closed);
  } else {
    worker.stderr_closed->store(true);
  }
  spawn_processor_worker_waiter(jobs, worker.child, worker.stdout_closed, worker.stderr_closed, worker.timing);

  **slot = std::make_shared<LocalProcessorWorker>(worker);
  return {std::move(worker), {}};
}

std::optional<std::string> write_local_processor_command(vsys::PoisonableMutex<WorkerStdin>& stdin_writer,
                                                         const Json& command) {
  std::string line = command.dump(-1, ' ', false, Json::error_handler_t::replace);
  line += '\n';
  // One whole line under the lock, so lines of different callers never interleave.
  const auto writer = stdin_writer.lock();
  if (!writer) return "local processor stdin mutex poisoned";
  return (*writer)->write(line);
}

bool wait_for_processor_worker_exit(WorkerChild& child, const ProcessorClientTiming& timing) {
  return poll_until(
      [&] {
        const auto handle = child.lock();
        if (!handle) return false;  // an unusable lock only lets the wait run out
        try {
          return (*handle)->try_wait().has_value();
        } catch (const vsys::OSError&) {
          return false;
        }
      },
      timing.worker_exit_wait, timing.worker_exit_poll);
}

bool wait_for_macos_process_group_exit(std::int32_t group, const ProcessorClientTiming& timing) {
  if (group < 1) return true;
  // Members that remain, or any other error (a permission error), keep the group alive.
  return poll_until([&] { return timing.signal(-group, 0) != 0 && errno == ESRCH; }, timing.group_exit_wait,
                    timing.group_exit_poll);
}

bool force_stop_processor_worker(const LocalProcessorWorker& worker) {
  const auto group = static_cast<std::int32_t>(worker.pid);
  bool signalled = false;
  if (group >= 1) {
    vellumo_camera_broker_unregister_worker(group);
    signalled = kill_group(group, worker.timing);
  }
  const bool exited = wait_for_processor_worker_exit(*worker.child, worker.timing);
  const bool group_gone = wait_for_macos_process_group_exit(group, worker.timing);
  if (exited) {
    if (signalled && !group_gone) return wait_for_macos_process_group_exit(group, worker.timing);
    return group_gone;
  }
  if (const auto handle = worker.child->lock()) {
    // The child itself, not its group; a child already reaped is left alone (its pid may be
    // another process's by now).
    vsys::ChildProcess& process = **handle;
    if (!process.poll()) worker.timing.signal(process.pid(), SIGKILL);
  }
  if (signalled && wait_for_processor_worker_exit(*worker.child, worker.timing)) {
    return wait_for_macos_process_group_exit(group, worker.timing);
  }
  return false;
}

void update_processing_device(ProcessingDeviceSlot& device, const Json& line) {
  const Json* reported = member(line, "processing_device");
  if (!reported) reported = member(line, "processingDevice");
  if (!reported) return;
  const Json* kind_value = member(*reported, "kind");
  if (!kind_value || !kind_value->is_string()) return;
  std::string kind = trimmed(kind_value->get_ref<const std::string&>());
  for (char& c : kind) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (kind != "gpu" && kind != "cpu") return;
  const Json* provider_value = member(*reported, "provider");
  if (!provider_value || !provider_value->is_string()) return;
  std::string provider = trimmed(provider_value->get_ref<const std::string&>());
  if (provider.empty()) return;
  std::string name = "CPU";
  if (kind == "gpu") {
    const Json* name_value = member(*reported, "name");
    name = name_value && name_value->is_string() ? trimmed(name_value->get_ref<const std::string&>()) : "";
    if (name.empty()) name = "GPU";
  }
  if (const auto slot = device.lock()) **slot = ProcessingDevice{std::move(kind), std::move(name), std::move(provider)};
}

void append_job_stderr(const ProcessingJobs& jobs, const std::string& job_id, std::string line) {
  const auto table = lock_job_table(jobs);
  const auto found = table->find(job_id);
  if (found == table->end()) return;
  auto& tail = found->second->stderr_tail;
  while (tail.size() >= kStderrTailLines) tail.pop_front();
  tail.push_back(std::move(line));
}

void finalize_processor_worker_exit(const ProcessingJobs& jobs, const std::shared_ptr<WorkerChild>& child,
                                    bool exited_with_status_0) {
  std::optional<std::int32_t> pid;
  if (const auto handle = child->lock()) pid = static_cast<std::int32_t>((*handle)->pid());

  std::optional<std::string> active_job;
  {
    auto slot = jobs.worker->lock();
    if (!slot) throw vsys::RuntimeError("processing worker mutex poisoned");
    // Whoever removed or replaced this worker has dealt with it already.
    if (!**slot || (**slot)->child != child) return;
    // The active job is taken in the same step that empties the slot: a job that claims the
    // next worker after this point is that worker's, never this one's.
    auto lifecycle = jobs.lifecycle->lock();
    if (!lifecycle) throw vsys::RuntimeError("processing worker mutex poisoned");
    (**slot).reset();
    active_job = std::exchange((*lifecycle)->active_job_id, std::nullopt);
    ++(*lifecycle)->exits_being_finished;
  }
  const ExitBeingFinished finishing(*jobs.lifecycle);
  if (jobs.timing->exit_taken) jobs.timing->exit_taken();

  if (pid) {
    if (const auto camera = jobs.camera_control->lock()) {
      if (*pid > 0) vellumo_camera_broker_unregister_worker(*pid);
    }
  }

  if (active_job) {
    std::optional<fs::path> running_output;
    {
      const auto table = lock_job_table(jobs);
      const auto found = table->find(*active_job);
      if (found != table->end()) running_output = std::exchange(found->second->running_item_output, std::nullopt);
    }
    if (running_output) {
      // The dead writer's partial file of the item it was saving goes before the job is seen to
      // end, so the folder holds only what the user asked for when the page says so.
      if (pid) wait_for_macos_process_group_exit(*pid, *jobs.timing);
      try {
        vsys::remove_abandoned_partials(*running_output);
      } catch (const std::exception& error) {
        logger().warning("Could not clear what the worker left beside %s: %s", running_output->c_str(), error.what());
      }
    }
    std::optional<ActiveLiveRecording> recording;
    {
      const auto table = lock_job_table(jobs);
      const auto found = table->find(*active_job);
      if (found != table->end()) {
        LocalJobRecord& record = *found->second;
        if (!terminal_status(record.job.status)) {
          record.job.ok = false;
          if (record.job.status == "cancelling") {
            record.job.status = "cancelled";
            record.job.message = "Processing cancelled.";
          } else {
            record.job.status = "failed";
            const std::string tail = joined(record.stderr_tail);
            if (!blank(tail)) {
              record.job.message = tail;
            } else {
              record.job.message = exited_with_status_0 ? "Local processor worker stopped before returning a result."
                                                        : "Local processor worker failed.";
            }
          }
          // A batch's answer, as the worker would have given it, with the items it finished.
          if (record.job.operation == "redact_batch") {
            record.job.payload["result"] = Json{{"ok", false},
                                                {"status", record.job.status},
                                                {"operation", record.job.operation},
                                                {"message", *record.job.message},
                                                {"results", record.finished_items}};
          }
        }
        remove_job_files(record);
        record.recording_output_dir.reset();
        recording = std::exchange(record.active_recording, std::nullopt);
      }
    }
    if (recording) {
      // An encoder left in the group after the worker went may still be writing the file.
      if (pid) wait_for_macos_process_group_exit(*pid, *jobs.timing);
      keep_unfinished_live_recording(recording->partial_path);
    }
  }
  complete_deferred_processor_resume(*jobs.worker, *jobs.lifecycle);
}

bool wait_for_processor_worker_output(const LocalProcessorWorker& worker) {
  return poll_until([&] { return worker.stdout_closed->load(std::memory_order_acquire); }, worker.timing.output_wait,
                    worker.timing.output_poll);
}

bool worker_is_running(const LocalProcessorWorker& worker) {
  const auto handle = worker.child->lock();
  if (!handle) return true;
  try {
    return !(*handle)->try_wait().has_value();
  } catch (const vsys::OSError&) {
    return true;
  }
}

}  // namespace vellumo
