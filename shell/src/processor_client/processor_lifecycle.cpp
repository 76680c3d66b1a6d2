#include "processor_client/processor_lifecycle.h"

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

void shutdown_processing_worker_started(const ProcessingJobs& jobs) {
  // Each lock is taken for one step only. A worker is started by the processor client's job
  // runner; with none in the slot there is nothing to stop.
  WorkerSlot worker;
  if (const auto slot = jobs.worker->lock()) worker = **slot;
  if (const auto lifecycle = jobs.lifecycle->lock()) (*lifecycle)->stopped = true;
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
