#include "processor_client/processor_lifecycle.h"

#include <cerrno>
#include <utility>

#include "camera_broker.h"
#include "live_control/live_recordings.h"
#include "processor_client/job_table.h"
#include "processor_client/processing_jobs.h"
#include "processor_client/processor_worker.h"
#include "system/errors.h"

namespace vellumo {

bool processor_is_shutting_down(vsys::PoisonableMutex<ProcessorLifecycle>& lifecycle) {
  const auto state = lifecycle.lock();
  return !state || (*state)->closing || (*state)->stopped;
}

bool processor_shutdown_complete(const ProcessingJobs& jobs) {
  const auto lifecycle = jobs.lifecycle->lock();
  return !lifecycle || (*lifecycle)->stopped;
}

bool try_begin_processor_shutdown(const ProcessingJobs& jobs) {
  const auto lifecycle = jobs.lifecycle->lock();
  if (!lifecycle || (*lifecycle)->closing || (*lifecycle)->stopped) return false;
  (*lifecycle)->closing = true;
  return true;
}

namespace {

// Step 1 of the stop sequence: the active job is asked to stop. Returns its id.
std::optional<std::string> cancel_active_job(const ProcessingJobs& jobs) {
  auto active = active_processing_job_id(jobs);
  if (!active) return std::nullopt;
  auto table = jobs.jobs->lock();
  if (!table) return active;
  const auto found = (*table)->find(*active);
  if (found == (*table)->end() || terminal_status(found->second->job.status)) return active;
  mark_job_cancelling(*found->second, "Stopping processing before Vellumo closes.");
  return active;
}

// Whether the worker is gone for good, its group included; false when it could not be stopped.
bool stop_worker(const ProcessingJobs& jobs, const LocalProcessorWorker& worker) {
  const ProcessorClientTiming& timing = worker.timing;
  poll_until([&] { return !active_processing_job_id(jobs); }, timing.cancel_wait, timing.cancel_poll);
  // A worker that is gone already cannot be told; the forced stop below takes over.
  write_local_processor_command(*worker.stdin_writer, Json{{"type", "shutdown"}});
  const auto group = static_cast<std::int32_t>(worker.pid);
  if (wait_for_processor_worker_exit(*worker.child, timing)) {
    if (group < 1 || (timing.signal(-group, 0) != 0 && errno == ESRCH)) return true;
    return force_stop_processor_worker(worker) || force_stop_processor_worker(worker);
  }
  return force_stop_processor_worker(worker);
}

// Empties the slot when it still holds `worker`, and takes its pid off the broker's list: a
// worker that exited cleanly was never stopped by force, which is what unregisters it otherwise.
void release_worker(const ProcessingJobs& jobs, const LocalProcessorWorker& worker) {
  const auto camera = jobs.camera_control->lock();  // before the slot lock; poisoned: on without it
  const auto slot = jobs.worker->lock();
  if (!slot || !**slot || !(**slot)->same_worker(worker)) return;
  (**slot).reset();
  if (camera && worker.pid > 0) vellumo_camera_broker_unregister_worker(static_cast<std::int32_t>(worker.pid));
}

// Steps 4 and 5: the job that owned the worker ends here unless it has ended already. A dead
// worker's waiter may have taken the active id and not yet got to the record: the job this
// sequence cancelled is finished all the same, by whichever of the two comes first.
void finish_stopped_job(const ProcessingJobs& jobs, const std::optional<std::string>& cancelled) {
  std::optional<std::string> active;
  {
    const auto lifecycle = jobs.lifecycle->lock();
    if (!lifecycle) return;
    active = std::exchange((*lifecycle)->active_job_id, std::nullopt);
  }
  const bool taken_here = active.has_value();
  const std::optional<std::string>& id = taken_here ? active : cancelled;
  if (!id) return;
  std::optional<ActiveLiveRecording> recording;
  if (auto table = jobs.jobs->lock()) {
    const auto found = (*table)->find(*id);
    if (found != (*table)->end()) {
      LocalJobRecord& record = *found->second;
      if (!terminal_status(record.job.status)) {
        record.job.ok = false;
        record.job.status = "cancelled";
        record.job.message = "Processing stopped because Vellumo closed.";
      }
      remove_job_files(record);
      // A waiter that took the job keeps its recording once the dead worker's group is gone.
      if (taken_here) recording = std::exchange(record.active_recording, std::nullopt);
    }
  }
  // The worker's group is gone: whatever it recorded is kept, unfinished.
  if (recording) keep_unfinished_live_recording(recording->partial_path);
  if (taken_here) complete_deferred_processor_resume(*jobs.worker, *jobs.lifecycle);
}

// The end of step 5: a dead worker's waiter that emptied the slot first has the rest of that
// worker's ending to do (its pid, its recording); the sequence returns once it has.
void wait_for_worker_exits_finished(const ProcessingJobs& jobs) {
  poll_until(
      [&] {
        const auto lifecycle = jobs.lifecycle->lock();
        return !lifecycle || (*lifecycle)->exits_being_finished == 0;
      },
      jobs.timing->exit_finish_wait, jobs.timing->output_poll);
}

}  // namespace

void shutdown_processing_worker_started(const ProcessingJobs& jobs) {
  // Each lock is taken for one step only; none is held while waiting.
  const auto cancelled = cancel_active_job(jobs);
  std::optional<LocalProcessorWorker> worker;
  if (const auto slot = jobs.worker->lock()) {
    if (**slot) worker = ***slot;
  }
  bool stopped = true;
  if (worker) {
    stopped = stop_worker(jobs, *worker);
    if (stopped) {
      wait_for_processor_worker_output(*worker);
      release_worker(jobs, *worker);
    }
  }
  // A worker that could not be stopped keeps its job "cancelling" and its place in the slot.
  if (stopped) {
    finish_stopped_job(jobs, cancelled);
    wait_for_worker_exits_finished(jobs);
  }
  if (const auto lifecycle = jobs.lifecycle->lock()) (*lifecycle)->stopped = true;
}

std::optional<std::string> shutdown_processing_worker_for_update(const ProcessingJobs& jobs) {
  {
    const auto lifecycle = jobs.lifecycle->lock();
    if (!lifecycle) return "Local processor state is unavailable.";
    ProcessorLifecycle& life = **lifecycle;
    // A model warm-up does not hold an update back: the stop sequence cancels it.
    if (life.active_job_id && !life.active_job_is_warmup) {
      return "Wait for the current processing job to finish before installing an update.";
    }
    if (life.closing || life.stopped) return "The local processor is already shutting down.";
    life.closing = true;
  }
  shutdown_processing_worker_started(jobs);
  bool worker_left = true;
  if (const auto slot = jobs.worker->lock()) worker_left = static_cast<bool>(**slot);
  if (worker_left) {
    resume_processing_after_failed_shutdown(jobs);
    return "The local processor could not stop. Wait for it to exit before retrying the update.";
  }
  return std::nullopt;
}

void resume_processing_after_failed_shutdown(const ProcessingJobs& jobs) {
  if (const auto lifecycle = jobs.lifecycle->lock()) (*lifecycle)->resume_pending = true;
  complete_deferred_processor_resume(*jobs.worker, *jobs.lifecycle);
}

void finish_model_warmup_recovery(vsys::PoisonableMutex<ProcessorLifecycle>& lifecycle, const std::string& job_id) {
  const auto state = lifecycle.lock();
  if (!state) return;
  ProcessorLifecycle& life = **state;
  if (life.warmup_recovery_job_id != job_id) return;
  if (life.active_job_id == job_id) life.active_job_id.reset();
  life.warmup_recovery_job_id.reset();
}

std::optional<std::string> active_processing_job_id(const ProcessingJobs& jobs) {
  const auto lifecycle = jobs.lifecycle->lock();
  if (!lifecycle) return std::nullopt;
  return (*lifecycle)->active_job_id;
}

bool take_active_worker_job(vsys::PoisonableMutex<ProcessorLifecycle>& lifecycle, const std::string& job_id) {
  const auto state = lifecycle.lock();
  if (!state) throw vsys::RuntimeError("processing worker mutex poisoned");
  if ((*state)->active_job_id != job_id) return false;
  (*state)->active_job_id.reset();
  return true;
}

void complete_deferred_processor_resume(vsys::PoisonableMutex<WorkerSlot>& worker_slot,
                                        vsys::PoisonableMutex<ProcessorLifecycle>& lifecycle) {
  // The slot and the child lock go before the lifecycle lock is taken.
  bool worker_alive = true;
  if (const auto slot = worker_slot.lock()) {
    worker_alive = **slot && worker_is_running(***slot);
  }
  const auto state = lifecycle.lock();
  if (!state) return;
  ProcessorLifecycle& life = **state;
  if (life.resume_pending && !life.active_job_id && !worker_alive) {
    life.closing = false;
    life.stopped = false;
    life.resume_pending = false;
  }
}

}  // namespace vellumo
