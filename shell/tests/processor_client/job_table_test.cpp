/*
 * Checks the table of processing jobs and the claim that lets one job at a time hold the worker.
 * Records are put straight into the table and claims are made on the lifecycle, so no processor
 * runs. The tests cover which status words end a job, what reads and cancellations answer, the
 * order in which claims are refused, and how a claim waits for an ended job to let go. Two tests
 * use threads or timing hooks to hold a release back. Poisoned mutexes show which calls throw and
 * which answer with a refusal.
 */
#include "processor_client/job_table.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>
#include <mutex>
#include <thread>

#include "client_fixture.h"

namespace {

using vellumo::ClaimKind;
using vellumo::Json;
using vellumo::ProcessingJobs;
using vellumo::ProcessorLifecycle;

// Leaves the mutex poisoned for the caller: the exception passes through while the lock is held,
// and the guard is destroyed during unwinding.
template <typename T>
void poison(vsys::PoisonableMutex<T>& mutex) {
  try {
    const auto held = mutex.lock();
    throw std::runtime_error("a holder failed");
  } catch (const std::runtime_error&) {
  }
}

// A record as the job runner makes it, with a cancel file in a temporary folder.
std::filesystem::path add_record(const ProcessingJobs& jobs, const std::string& id, const std::string& status,
                                 const testsupport::TempDir& dir) {
  // The cancel file is only named here, not created, so a test that finds it knows that a
  // cancellation wrote it.
  auto record = std::make_shared<vellumo::LocalJobRecord>();
  record->job = vellumo::processing_job(true, id, "redact_video", status, "m", Json{{"a", 1}}, nullptr, "Working.");
  // Values that a new snapshot would not have, so a cancellation that rebuilt the job instead of
  // updating it would show.
  record->job.progress = 0.25;
  record->job.frames_processed = 12;
  record->cancel_file = dir / (id + ".cancel");
  (**jobs.jobs->lock())[id] = record;
  return *record->cancel_file;
}

TEST(JobTable, StatusWordsThatEndAJobAndTheProgressOfANewSnapshot) {
  const struct {
    const char* status;
    bool terminal;
    double progress;
  } cases[] = {
      {"complete", true, 1.0},  {"skipped", true, 1.0},      {"failed", true, 0.0},    {"cancelled", true, 0.0},
      {"blocked", true, 0.0},   {"invalid", true, 0.0},      {"unavailable", true, 0.0},
      {"running", false, 0.0},  {"cancelling", false, 0.0}, {"Complete", false, 0.0}, {"done", false, 0.0},
      {"", false, 0.0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vellumo::terminal_status(c.status), c.terminal) << c.status;
    const auto job = vellumo::processing_job(false, "id", "op", c.status, std::nullopt, nullptr, nullptr, std::nullopt);
    EXPECT_EQ(job.progress, c.progress) << c.status;
    EXPECT_FALSE(job.frames_processed || job.batch_index || job.current_media_id || job.processing_fps);
  }
}

TEST(JobTable, UnknownIdsAnswerNotFoundForReadsAndCancels) {
  const ProcessingJobs jobs;
  // The whole reply is compared, so reads and cancels have to agree in every member. The id begins
  // with "blocked", yet the status is failed: the id does not affect the answer.
  const std::string expected = vellumo::write_reply(vellumo::processing_job(
      false, "blocked-17", "unknown", "failed", std::nullopt, nullptr, nullptr, "Processing job was not found."));
  EXPECT_EQ(vellumo::write_reply(vellumo::get_processing_job(jobs, "blocked-17")), expected);
  EXPECT_EQ(vellumo::write_reply(vellumo::request_processing_job_cancellation(jobs, "blocked-17")), expected);
  // Members without a value are written as null rather than left out, and zero progress keeps its
  // decimal.
  EXPECT_NE(expected.find(R"("progress":0.0,"mediaId":null,"settings":null,"payload":null)"), std::string::npos);
  // Asking for an unknown id must not leave an empty record behind, as indexing the map would.
  EXPECT_TRUE(jobs.jobs->lock().value()->empty());
}

TEST(JobTable, CancellingARunningJobWritesItsCancelFileAndKeepsItsProgress) {
  const ProcessingJobs jobs;
  testsupport::TempDir dir;
  const auto cancel_file = add_record(jobs, "local-1", "running", dir);

  // The second round cancels a job that is already cancelling and has to get the same answer. The
  // file still reads "cancel", so the word is not appended a second time.
  for (int request = 0; request < 2; ++request) {
    const auto job = vellumo::request_processing_job_cancellation(jobs, "local-1");
    // The record was made with ok set to true; the request turns it off.
    EXPECT_FALSE(job.ok);
    EXPECT_EQ(job.status, "cancelling");
    EXPECT_EQ(job.message, "Cancellation requested.");
    EXPECT_EQ(job.progress, 0.25);
    EXPECT_EQ(job.frames_processed, 12u);
    EXPECT_EQ(testsupport::read_file(cancel_file), "cancel");
    struct stat info {};
    ASSERT_EQ(::stat(cancel_file.c_str(), &info), 0);
    // Only the owner may read or write the cancel file.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
  }
  // The new status is kept in the table, not just returned to the caller.
  EXPECT_EQ(vellumo::get_processing_job(jobs, "local-1").status, "cancelling");
}

TEST(JobTable, CancellingAJobThatEndedChangesNothing) {
  const ProcessingJobs jobs;
  testsupport::TempDir dir;
  const auto cancel_file = add_record(jobs, "local-2", "complete", dir);
  const auto before = vellumo::write_reply(vellumo::get_processing_job(jobs, "local-2"));
  // Equal replies mean that status, message and progress all stayed as they were.
  EXPECT_EQ(vellumo::write_reply(vellumo::request_processing_job_cancellation(jobs, "local-2")), before);
  EXPECT_FALSE(std::filesystem::exists(cancel_file));
}

TEST(JobTable, ClaimsAreRefusedInTheirOrder) {
  // Two cases set two states at once to show which refusal wins: closing comes before an active
  // job, and a failed recovery before one still under way. A case without a refusal expects the
  // claim to succeed.
  const struct {
    const char* what;
    std::function<void(ProcessorLifecycle&)> state;
    ClaimKind kind;
    std::optional<std::string> refusal;
  } cases[] = {
      {"free", [](auto&) {}, ClaimKind::processing, std::nullopt},
      {"free warm-up", [](auto&) {}, ClaimKind::warmup, std::nullopt},
      {"closing before the active job", [](auto& l) { l.closing = true; l.active_job_id = "local-1"; },
       ClaimKind::processing, "Vellumo is closing; new processing cannot start."},
      {"stopped", [](auto& l) { l.stopped = true; }, ClaimKind::warmup,
       "Vellumo is closing; new processing cannot start."},
      {"recovery failed", [](auto& l) { l.warmup_recovery_failed = true; l.warmup_recovery_job_id = "warm-1"; },
       ClaimKind::processing, "Model warm-up recovery failed. Restart Vellumo to recover."},
      {"recovering", [](auto& l) { l.warmup_recovery_job_id = "warm-1"; }, ClaimKind::processing,
       "The local processor is recovering from a timed-out model warm-up."},
      {"warm-up running",
       [](auto& l) { l.active_job_id = "warm-1"; l.active_job_is_warmup = true; }, ClaimKind::processing,
       "A local processing job is already running."},
      {"job running", [](auto& l) { l.active_job_id = "local-1"; }, ClaimKind::warmup,
       "A local processing job is already running."},
  };
  for (const auto& c : cases) {
    vsys::PoisonableMutex<ProcessorLifecycle> lifecycle;
    c.state(**lifecycle.lock());
    // Copies the state and drops the lock within the statement, since the claim below has to take
    // the same lock.
    const auto before = **lifecycle.lock();
    EXPECT_EQ(vellumo::claim_processing_job_with_kind(lifecycle, "local-9", c.kind), c.refusal) << c.what;
    const auto after = **lifecycle.lock();
    if (c.refusal) {
      // A refused claim must leave the worker with whoever held it.
      EXPECT_EQ(after.active_job_id, before.active_job_id) << c.what;
    } else {
      EXPECT_EQ(after.active_job_id, "local-9") << c.what;
      EXPECT_EQ(after.active_job_is_warmup, c.kind == ClaimKind::warmup) << c.what;
    }
  }
  vsys::PoisonableMutex<ProcessorLifecycle> poisoned;
  poison(poisoned);
  // A poisoned lifecycle is reported as a refusal text here, whereas take_active_worker_job
  // throws.
  EXPECT_EQ(vellumo::claim_processing_job_with_kind(poisoned, "local-9", ClaimKind::processing),
            "Local processor state is unavailable.");
}

// The result is recorded before the claim is let go, and the release may wait behind the camera
// control lock: a claim made as soon as the page sees "complete" waits for it and succeeds.
TEST(JobTable, AClaimMadeAsSoonAsTheResultIsSeenSucceeds) {
  const testsupport::TempDir dir;
  ProcessingJobs jobs;
  std::promise<void> met;
  auto timing = std::make_shared<vellumo::ProcessorClientTiming>();
  // The hook can be called many times during one wait, but a promise may be set only once. The
  // flag is behind a shared pointer because a std::function needs a copyable callable and a
  // once_flag cannot be copied.
  timing->claim_waiting = [&met, once = std::make_shared<std::once_flag>()] {
    std::call_once(*once, [&] { met.set_value(); });
  };
  jobs.timing = timing;
  // No value means no refusal: local-1 now holds the worker.
  ASSERT_FALSE(vellumo::claim_processing_job_with_kind(*jobs.lifecycle, "local-1", ClaimKind::processing));
  add_record(jobs, "local-1", "running", dir);

  // Holds the camera control lock until the claim has met the ended job.
  std::promise<void> held;
  std::thread camera([&] {
    const auto guard = jobs.camera_control->lock();
    held.set_value();
    met.get_future().wait();
  });
  // The camera lock has to be taken before the result arrives; otherwise the release could slip
  // through and the claim would have nothing to wait for.
  held.get_future().wait();
  // Needs its own thread: the release waits for the camera lock, which is let go only after the
  // claim further down has begun to wait. On the test's thread this would never end.
  std::thread result([&] {
    vellumo::apply_processor_message(jobs, "local-1", Json{{"job_id", "local-1"}, {"ok", true}, {"output_path", "/o.mp4"}});
  });
  // Seeing "complete" here means that the result is recorded while local-1 can still hold its
  // claim.
  ASSERT_TRUE(client_test::eventually([&] { return vellumo::job_snapshot(jobs, "local-1")->status == "complete"; }));

  // The first wait calls the hook, the hook frees the camera thread, the result thread then
  // releases local-1, and the claim goes through.
  EXPECT_EQ(vellumo::claim_worker_after_ended_job(jobs, "local-2", ClaimKind::processing), std::nullopt);
  EXPECT_EQ(vellumo::active_processing_job_id(jobs), "local-2");
  result.join();
  camera.join();
}

// Only an ended job is waited for, and only so long; a running one, or one whose status word ends
// nothing, is refused at once.
TEST(JobTable, AClaimWaitsOnlyForAnEndedJobAndOnlyBriefly) {
  const struct {
    const char* what;
    std::optional<std::string> record_status;  // none: the record was read and removed
    bool waits;
  } cases[] = {
      {"running", "running", false},
      {"cancelling", "cancelling", false},
      {"a word the processor invented", "paused", false},
      {"ended, its claim never let go", "complete", true},
      {"a warm-up whose record was read", std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const testsupport::TempDir dir;
    ProcessingJobs jobs;
    int waits = 0;
    auto timing = std::make_shared<vellumo::ProcessorClientTiming>();
    // Nobody releases local-1 in this test, so the waiting cases run this limit out; it is kept
    // short for that reason.
    timing->claim_release_wait = std::chrono::milliseconds(50);
    timing->claim_waiting = [&waits] { ++waits; };
    jobs.timing = timing;
    ASSERT_FALSE(vellumo::claim_processing_job_with_kind(*jobs.lifecycle, "local-1", ClaimKind::processing));
    // Without a record the job counts as ended, so the claim waits just as it does for "complete".
    if (c.record_status) add_record(jobs, "local-1", *c.record_status, dir);
    // A wait that runs out ends in the same refusal as one made at once, so only the hook's count
    // tells them apart.
    EXPECT_EQ(vellumo::claim_worker_after_ended_job(jobs, "warm-2", ClaimKind::warmup),
              "A local processing job is already running.");
    // How often the hook is called depends on timing, so only whether it was called is compared.
    EXPECT_EQ(waits > 0, c.waits);
    EXPECT_EQ(vellumo::active_processing_job_id(jobs), "local-1");
  }
}

TEST(JobTable, OnlyTheActiveJobReleasesTheWorker) {
  vsys::PoisonableMutex<ProcessorLifecycle> lifecycle;
  ASSERT_FALSE(vellumo::claim_processing_job_with_kind(lifecycle, "local-1", ClaimKind::processing));
  // A job that does not hold the worker gets false, and the claim of local-1 stays in place.
  EXPECT_FALSE(vellumo::take_active_worker_job(lifecycle, "local-2"));
  EXPECT_EQ((*lifecycle.lock())->active_job_id, "local-1");
  EXPECT_TRUE(vellumo::take_active_worker_job(lifecycle, "local-1"));
  EXPECT_FALSE((*lifecycle.lock())->active_job_id);
  poison(lifecycle);
  // Here the poisoned mutex is an error: returning false would look like a job that merely was not
  // active.
  testsupport::expect_error<vsys::RuntimeError>([&] { vellumo::take_active_worker_job(lifecycle, "local-1"); },
                                                "processing worker mutex poisoned");
}

TEST(JobTable, APoisonedTableStopsEveryOperation) {
  const ProcessingJobs jobs;
  poison(*jobs.jobs);
  // No record was ever added, so a "not found" reply would be the normal answer; the error shows
  // that the poisoned table is noticed first.
  for (const auto& call : std::vector<std::function<void()>>{
           [&] { vellumo::get_processing_job(jobs, "local-1"); },
           [&] { vellumo::request_processing_job_cancellation(jobs, "local-1"); }}) {
    testsupport::expect_error<vsys::RuntimeError>(call, "processing job mutex poisoned");
  }
}

}  // namespace
