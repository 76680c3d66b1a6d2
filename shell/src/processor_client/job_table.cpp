/*
 * Keeps the records of local jobs and decides who may use the single worker. Lookups and
 * cancellations find a record under the table lock and hand out copies, so callers never hold a
 * reference into the table. The claim is separate state under the lifecycle lock: a start sets the
 * active id there, and a start that meets a busy worker consults the table to tell a running job
 * from one that has ended but not yet let go.
 */
#include "processor_client/job_table.h"

#include <array>
#include <chrono>
#include <system_error>
#include <thread>

#include "system/atomic_file.h"
#include "system/errors.h"
#include "system/logging.h"

namespace vellumo {
namespace {

const vsys::Logger& logger() { return vsys::get_logger("job_table"); }

constexpr std::string_view kWorkerBusy = "A local processing job is already running.";

// "running" and "cancelling" are absent on purpose: a job being cancelled has not ended and still
// counts as holding the worker.
constexpr std::array<std::string_view, 7> kTerminalStatuses = {"complete", "failed",  "cancelled",  "skipped",
                                                               "blocked",  "invalid", "unavailable"};

ProcessingJob unknown_job(const std::string& id) {
  return processing_job(false, id, "unknown", "failed", std::nullopt, nullptr, nullptr, "Processing job was not found.");
}

void remove_quietly(std::optional<std::filesystem::path>& file) {
  if (!file) return;
  std::error_code ignored;
  std::filesystem::remove(*file, ignored);
  // The path is forgotten even when the removal failed, so a second call does nothing.
  file.reset();
}

}  // namespace

void remove_job_files(LocalJobRecord& record) {
  remove_quietly(record.cancel_file);
  remove_quietly(record.control_file);
}

void mark_job_cancelling(LocalJobRecord& record, std::string message) {
  if (record.cancel_file) {
    // The processor only asks whether the file exists; a failed write leaves the job running.
    try {
      vsys::write_file_atomically(*record.cancel_file, "cancel", 0600);
    } catch (const vsys::Error& error) {
      logger().warning("Could not write the cancel file of %s: %s", record.job.job_id.c_str(), error.what());
    }
  }
  // The job turns "cancelling" whether or not the file could be written, or if it has no cancel
  // file at all.
  record.job.ok = false;
  record.job.status = "cancelling";
  record.job.message = std::move(message);
}

ProcessingJob processing_job(bool ok, std::string job_id, std::string operation, std::string status,
                             std::optional<std::string> media_id, Json settings, Json payload,
                             std::optional<std::string> message) {
  ProcessingJob job;
  job.ok = ok;
  job.job_id = std::move(job_id);
  job.operation = std::move(operation);
  // This has to read `status` before the next line moves it away.
  job.progress = status == "complete" || status == "skipped" ? 1.0 : 0.0;
  job.status = std::move(status);
  job.media_id = std::move(media_id);
  job.settings = std::move(settings);
  job.payload = std::move(payload);
  job.message = std::move(message);
  return job;
}

bool terminal_status(std::string_view status) {
  for (const auto word : kTerminalStatuses) {
    if (status == word) return true;
  }
  return false;
}

std::string job_id(std::string_view prefix, std::uint64_t start_ms) {
  return std::string(prefix) + "-" + std::to_string(start_ms);
}

vsys::PoisonableMutex<JobTable>::Guard lock_job_table(const ProcessingJobs& jobs) {
  auto table = jobs.jobs->lock();
  if (!table) throw vsys::RuntimeError("processing job mutex poisoned");
  // The guard moves out to the caller, so the table stays locked for as long as the returned value
  // lives.
  return std::move(*table);
}

std::optional<ProcessingJob> job_snapshot(const ProcessingJobs& jobs, const std::string& job_id) {
  const auto table = lock_job_table(jobs);
  const auto found = table->find(job_id);
  if (found == table->end()) return std::nullopt;
  return found->second->job;
}

ProcessingJob get_processing_job(const ProcessingJobs& jobs, const std::string& job_id) {
  if (auto job = job_snapshot(jobs, job_id)) return std::move(*job);
  return unknown_job(job_id);
}

ProcessingJob request_processing_job_cancellation(const ProcessingJobs& jobs, const std::string& job_id) {
  const auto table = lock_job_table(jobs);
  const auto found = table->find(job_id);
  if (found == table->end()) return unknown_job(job_id);
  LocalJobRecord& record = *found->second;
  // A job that has ended keeps its status and gets no cancel file. One already "cancelling" passes
  // this test and is simply marked again.
  if (terminal_status(record.job.status)) return record.job;
  mark_job_cancelling(record, "Cancellation requested.");
  return record.job;
}

std::optional<std::string> claim_processing_job_with_kind(vsys::PoisonableMutex<ProcessorLifecycle>& lifecycle,
                                                          const std::string& job_id, ClaimKind kind) {
  const auto state = lifecycle.lock();
  if (!state) return "Local processor state is unavailable.";
  ProcessorLifecycle& life = **state;
  // The order decides which text is given: closing comes before warm-up trouble, and that before a
  // busy worker. Only the last refusal can make claim_worker_after_ended_job wait.
  if (life.closing || life.stopped) return "Vellumo is closing; new processing cannot start.";
  if (life.warmup_recovery_failed) return "Model warm-up recovery failed. Restart Vellumo to recover.";
  if (life.warmup_recovery_job_id) return "The local processor is recovering from a timed-out model warm-up.";
  if (life.active_job_id) return std::string(kWorkerBusy);
  life.active_job_id = job_id;
  life.active_job_is_warmup = kind == ClaimKind::warmup;
  return std::nullopt;
}

std::optional<std::string> claim_worker_after_ended_job(const ProcessingJobs& jobs, const std::string& job_id,
                                                        ClaimKind kind) {
  const ProcessorClientTiming& timing = *jobs.timing;
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    auto refusal = claim_processing_job_with_kind(*jobs.lifecycle, job_id, kind);
    // The refusal is recognised by its text, so kWorkerBusy must remain the answer for an occupied
    // worker alone. Success and other refusals return at once.
    if (!refusal || *refusal != kWorkerBusy) return refusal;
    // The two locks one after the other, never together.
    if (const auto active = active_processing_job_id(jobs)) {
      const auto job = job_snapshot(jobs, *active);
      if (job && !terminal_status(job->status)) return refusal;  // it runs: a real refusal
    }
    // Checked after an attempt, so a wait of zero still tries the claim once and never sleeps.
    if (std::chrono::steady_clock::now() - start >= timing.claim_release_wait) return refusal;
    if (timing.claim_waiting) timing.claim_waiting();
    std::this_thread::sleep_for(timing.claim_release_poll);
  }
}

}  // namespace vellumo
