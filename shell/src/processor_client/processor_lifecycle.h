// Which job owns the single worker, whether a timed-out warm-up is being cleared, and whether
// the processor client is shutting down; and the stop sequence that runs when the app quits:
// the exit handler asks here before it lets an exit through.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "system/poisonable_mutex.h"

namespace vellumo {

struct ProcessingJobs;
struct LocalProcessorWorker;

struct ProcessorLifecycle {
  std::optional<std::string> active_job_id;  // the job that owns the worker
  bool active_job_is_warmup = false;         // meaningful only while active_job_id is set
  std::optional<std::string> warmup_recovery_job_id;
  bool warmup_recovery_failed = false;       // only a restart of the app clears it
  bool closing = false;                      // the stop sequence has begun; no worker may start
  bool stopped = false;                      // the stop sequence has finished
  bool resume_pending = false;
  // Dead workers whose waiter has emptied the slot and not yet finished their job.
  int exits_being_finished = 0;
};

// `closing` or `stopped`; true when the lock is poisoned, so no worker starts on unusable state.
bool processor_is_shutting_down(vsys::PoisonableMutex<ProcessorLifecycle>& lifecycle);

// Whether the stop sequence has finished; true when the lifecycle lock is poisoned, so that an
// unusable lock lets the app quit instead of hanging it.
bool processor_shutdown_complete(const ProcessingJobs& jobs);

// True for exactly one caller: the one that begins the stop sequence. False once it has begun
// or finished, and when the lifecycle lock is poisoned.
bool try_begin_processor_shutdown(const ProcessingJobs& jobs);

// The stop sequence: cancels the active job, gives it time to end, asks the worker to shut
// down, stops its group by force when it does not, finishes the job's record and marks the
// shutdown complete. The job is final when it returns, whether the sequence or the dead
// worker's waiter finished it. Bounded: a worker that cannot be stopped is left in the slot.
void shutdown_processing_worker_started(const ProcessingJobs& jobs);

// The stop sequence before an update is installed: nothing when the worker is gone, else the
// refusal text (a running job, a shutdown under way, a worker that would not stop, or unusable
// state). Processing stays closed on success until the app restarts or the install fails.
std::optional<std::string> shutdown_processing_worker_for_update(const ProcessingJobs& jobs);

// Reopens processing after a stop that did not end the app, now or once the worker still
// alive has been finished.
void resume_processing_after_failed_shutdown(const ProcessingJobs& jobs);

// Frees the worker from the timed-out warm-up `job_id` once its recovery is over.
void finish_model_warmup_recovery(vsys::PoisonableMutex<ProcessorLifecycle>& lifecycle, const std::string& job_id);

// A copy of the active job id; nothing when there is none or the lock is poisoned.
std::optional<std::string> active_processing_job_id(const ProcessingJobs& jobs);

// Frees the worker when `job_id` is the active job: true when it was and is cleared. Throws the
// internal failure "processing worker mutex poisoned" when the lock is poisoned.
bool take_active_worker_job(vsys::PoisonableMutex<ProcessorLifecycle>& lifecycle, const std::string& job_id);

// Reopens processing after a shutdown that did not lead to an exit, once no job is active and
// no worker lives; otherwise it waits for the next finished worker, which calls it again.
void complete_deferred_processor_resume(vsys::PoisonableMutex<std::shared_ptr<LocalProcessorWorker>>& worker_slot,
                                        vsys::PoisonableMutex<ProcessorLifecycle>& lifecycle);

}  // namespace vellumo
