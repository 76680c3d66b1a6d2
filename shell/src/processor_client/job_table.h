// The job table: one record per job the app handed to the worker, the snapshot every job
// command answers with, which status words end a job, job ids, and the claim of the single
// worker. Reading and cancelling a job are the two commands of this module.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "commands/command_types.h"
#include "processor_client/processing_jobs.h"

namespace vellumo {

struct ActiveLiveRecording {
  std::filesystem::path final_path;
  std::filesystem::path partial_path;
};

inline constexpr std::size_t kStderrTailLines = 100;

struct LocalJobRecord {
  ProcessingJob job;
  std::deque<std::string> stderr_tail;  // the last lines, oldest first, at most kStderrTailLines
  std::optional<std::filesystem::path> cancel_file;
  std::optional<std::filesystem::path> control_file;
  std::optional<std::filesystem::path> recording_output_dir;
  std::optional<ActiveLiveRecording> active_recording;
  // A batch's item results as its items end, and where its running item is being saved: what a
  // worker that dies before the batch's answer leaves to be told and to be cleared away.
  Json finished_items = Json::array();
  std::optional<std::filesystem::path> running_item_output;
};

// Removes the job's cancel and control files (failures ignored) and forgets both paths: what
// whoever ends a job does.
void remove_job_files(LocalJobRecord& record);

// Asks the processor to stop the job: writes its cancel file (mode 0600) and turns it
// "cancelling" with `message`. For jobs that have not ended.
void mark_job_cancelling(LocalJobRecord& record, std::string message);

// A reply or a new snapshot: progress 1 for "complete" and "skipped", else 0; no counters.
ProcessingJob processing_job(bool ok, std::string job_id, std::string operation, std::string status,
                             std::optional<std::string> media_id, Json settings, Json payload,
                             std::optional<std::string> message);

// Whether the word ends a job: "complete", "failed", "cancelled", "skipped", "blocked",
// "invalid" and "unavailable", byte for byte.
bool terminal_status(std::string_view status);

// "<prefix>-<ms>".
std::string job_id(std::string_view prefix, std::uint64_t start_ms);

// The job table's lock, or the internal failure "processing job mutex poisoned".
vsys::PoisonableMutex<JobTable>::Guard lock_job_table(const ProcessingJobs& jobs);

// A copy of the record's snapshot; nothing for an id without a record.
std::optional<ProcessingJob> job_snapshot(const ProcessingJobs& jobs, const std::string& job_id);

// The bodies of get_processing_job and cancel_processing_job. An unknown id answers "failed"
// with "Processing job was not found."; a cancel writes "cancel" into the job's cancel file
// and turns a job that has not ended "cancelling".
ProcessingJob get_processing_job(const ProcessingJobs& jobs, const std::string& job_id);
ProcessingJob request_processing_job_cancellation(const ProcessingJobs& jobs, const std::string& job_id);

enum class ClaimKind { processing = 0, warmup = 1 };

// Makes the job the worker's one active job; nothing when claimed, else the refusal text.
std::optional<std::string> claim_processing_job_with_kind(vsys::PoisonableMutex<ProcessorLifecycle>& lifecycle,
                                                          const std::string& job_id, ClaimKind kind);

// The claim as every start makes it (jobs, live sessions, warm-ups): the active job's result is
// recorded before its claim is let go, so a claim that meets an active job whose record has
// already ended (or been read and removed) waits for that release, up to the timing's
// claim_release_wait, instead of being refused. A page that saw "complete" can start at once.
std::optional<std::string> claim_worker_after_ended_job(const ProcessingJobs& jobs, const std::string& job_id,
                                                        ClaimKind kind);

}  // namespace vellumo
