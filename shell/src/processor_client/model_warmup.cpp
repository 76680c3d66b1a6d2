/*
 * Runs a model preparation as one job on the shared worker and blocks until it ends. The warm-up
 * claims the worker, stores a running record, sends the command and polls that record, which the
 * worker's threads bring to an end. If the wait runs out, recovery stops the worker by force,
 * empties its slot and only then frees the claim, so no other job takes a worker that is being
 * stopped.
 */
#include "processor_client/model_warmup.h"

#include <chrono>

#include "commands/async_commands.h"
#include "processor_client/job_table.h"
#include "processor_client/local_processor_paths.h"
#include "processor_client/processor_lifecycle.h"
#include "processor_client/processor_worker.h"

namespace vellumo {
namespace {

BackendStatus unavailable(std::string message) { return {false, "unavailable", std::move(message)}; }

void remove_record(const ProcessingJobs& jobs, const std::string& job_id) { lock_job_table(jobs)->erase(job_id); }

// Whether this warm-up may clear the worker: nobody else is stopping it or has taken it over.
bool begin_recovery(const ProcessingJobs& jobs, const std::string& job_id) {
  const auto lifecycle = jobs.lifecycle->lock();
  if (!lifecycle) return false;
  ProcessorLifecycle& life = **lifecycle;
  // Check and mark share one lock, so two recoveries cannot both pass. An empty active_job_id also
  // compares unequal: a dead worker's waiter has then taken the id and finishes the job itself.
  if (life.closing || life.stopped || life.warmup_recovery_failed || life.warmup_recovery_job_id ||
      life.active_job_id != job_id) {
    return false;
  }
  life.warmup_recovery_job_id = job_id;
  return true;
}

BackendStatus recover_from_timeout(const ProcessingJobs& jobs, const std::string& job_id) {
  if (!begin_recovery(jobs, job_id)) {
    if (auto ended = take_terminal_model_warmup_status(jobs, job_id)) return *ended;
    return unavailable("Model warm-up state changed while timeout recovery was starting. Retry the model.");
  }
  // An answer can arrive between the last poll and the claim above. The worker has then responded,
  // so it is kept and only the claim is released.
  if (auto ended = take_terminal_model_warmup_status(jobs, job_id)) {
    finish_model_warmup_recovery(*jobs.lifecycle, job_id);
    return *ended;
  }
  {
    const auto table = lock_job_table(jobs);
    if (const auto found = table->find(job_id); found != table->end()) {
      found->second->job.ok = false;
      found->second->job.status = "timeout";
      found->second->job.message = "Model warm-up timed out.";
    }
  }
  // A copy with shared handles lets the slot lock go before the forced stop, which may wait
  // through several timeouts.
  std::optional<LocalProcessorWorker> worker;
  if (const auto slot = jobs.worker->lock()) {
    if (**slot) worker = ***slot;
  }
  if (worker) {
    if (!force_stop_processor_worker(*worker)) {
      // The worker stays claimed by this warm-up: nothing may start on it until a restart.
      if (const auto lifecycle = jobs.lifecycle->lock()) {
        if ((*lifecycle)->warmup_recovery_job_id == job_id) {
          (*lifecycle)->warmup_recovery_job_id.reset();
          (*lifecycle)->warmup_recovery_failed = true;
        }
      }
      return unavailable(
          "Model warm-up timed out and the local processor could not be restarted. Restart Vellumo to recover.");
    }
    wait_for_processor_worker_output(*worker);
    if (const auto slot = jobs.worker->lock()) {
      // The waiter may have emptied the slot first. If it is emptied here, the waiter no longer
      // finds its worker and leaves the job alone.
      if (**slot && (**slot)->same_worker(*worker)) (**slot).reset();
    }
  }
  if (auto table = jobs.jobs->lock()) (*table)->erase(job_id);
  finish_model_warmup_recovery(*jobs.lifecycle, job_id);
  return {false, "timeout", "Model warm-up timed out. The local processor was restarted; retrying the model."};
}

}  // namespace

std::optional<BackendStatus> take_terminal_model_warmup_status(const ProcessingJobs& jobs, const std::string& job_id) {
  const auto job = job_snapshot(jobs, job_id);
  if (!job || !terminal_status(job->status)) return std::nullopt;
  remove_record(jobs, job_id);
  return BackendStatus{job->ok, job->ok ? "ready" : "failed", job->message};
}

BackendStatus prepare_processing_model_blocking(webshell::App& app, const ProcessingJobs& jobs, const Json& settings) {
  const auto paths = local_processor_paths(app);
  if (!paths) return unavailable("Local processor is not configured for model warm-up.");
  const std::string id = job_id("warm", milliseconds_since_epoch(std::chrono::system_clock::now()));
  if (auto refusal = claim_worker_after_ended_job(jobs, id, ClaimKind::warmup)) {
    // The refusal is sorted by its wording, so changing those texts changes the status: "closing"
    // or "Restart Vellumo" gives "unavailable", anything else "busy".
    const bool final = refusal->find("closing") != std::string::npos ||
                       refusal->find("Restart Vellumo") != std::string::npos;
    return {false, final ? "unavailable" : "busy", std::move(*refusal)};
  }

  const Json request{{"operation", "prepare_model"}, {"settings", settings}, {"enterprise_payload", nullptr}};
  {
    // Stored before the command goes out, so an answer that comes at once finds its record.
    auto record = std::make_shared<LocalJobRecord>();
    record->job = processing_job(true, id, "prepare_model", "running", std::nullopt, nullptr,
                                 Json{{"request", request}, {"result", nullptr}}, "Preparing processing model.");
    (*lock_job_table(jobs))[id] = std::move(record);
  }

  const WorkerStart started = get_or_start_local_processor_worker(app, jobs, *paths);
  std::optional<std::string> error;
  if (!started.worker) {
    error = started.error;
  } else {
    error = write_local_processor_command(*started.worker->stdin_writer,
                                          Json{{"type", "process"}, {"job_id", id}, {"request", request}});
  }
  if (error) {
    // The result is ignored because a dead worker's waiter may have taken the id already.
    take_active_worker_job(*jobs.lifecycle, id);
    remove_record(jobs, id);
    return unavailable("Failed to warm processing model: " + *error);
  }

  std::optional<BackendStatus> ended;
  const ProcessorClientTiming& timing = *jobs.timing;
  // The predicate keeps what it took, since the record is gone afterwards. A worker that dies can
  // end the poll early, as its waiter marks the job failed.
  if (poll_until([&] { return (ended = take_terminal_model_warmup_status(jobs, id)).has_value(); },
                 timing.warmup_wait, timing.warmup_poll)) {
    return *ended;
  }
  return recover_from_timeout(jobs, id);
}

}  // namespace vellumo
