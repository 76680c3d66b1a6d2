// The stop sequence on the scripted worker, for a quit and before an update, and processing
// reopening after an update that did not happen.
#include "processor_client/processor_lifecycle.h"

#include <gtest/gtest.h>

#include <future>

#include "client_fixture.h"
#include "processor_client/model_warmup.h"

namespace {

using client_test::Client;
using client_test::eventually;
using client_test::script;
using vellumo::Json;
namespace fs = std::filesystem;

Json waits_for_cancel() { return script(Json::array({Json{{"wait_for_cancel", 30}}})); }
Json ignores_cancel() { return script(Json::array({Json{{"sleep", 30}}})); }

bool group_gone(std::uint32_t pid) { return vellumo::wait_for_macos_process_group_exit(static_cast<std::int32_t>(pid)); }

TEST(ProcessorLifecycle, AQuitStopsWhateverWorkerThereIs) {
  const struct {
    const char* what;
    bool start_worker;
  } cases[] = {{"no worker", false}, {"an idle worker", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Client client;
    std::uint32_t pid = 0;
    if (c.start_worker) {
      ASSERT_EQ(client.wait_for_end(client.start("redact_image", Json{{"input_path", "/in/a.png"}}).job_id).status,
                "complete");
      pid = client.worker()->pid;
    }
    const auto child = c.start_worker ? client.worker()->child : nullptr;
    ASSERT_TRUE(vellumo::try_begin_processor_shutdown(client.jobs()));
    vellumo::shutdown_processing_worker_started(client.jobs());
    EXPECT_TRUE(vellumo::processor_shutdown_complete(client.jobs()));
    EXPECT_FALSE(client.worker());
    if (!child) continue;
    // It read the shutdown command and ended on its own, never by force.
    EXPECT_EQ((*child->lock())->poll(), 0);
    EXPECT_TRUE(group_gone(pid));
  }
}

TEST(ProcessorLifecycle, AJobThatIgnoresItsCancelFileIsStoppedAfterTheWait) {
  Client client;
  auto timing = client_test::short_polls();
  timing.cancel_wait = std::chrono::milliseconds(300);
  timing.worker_exit_wait = std::chrono::milliseconds(1000);
  client.use_timing(timing);
  const auto job = client.start("redact_video", Json{{"input_path", "/in/a.mp4"}}, ignores_cancel());
  const auto pid = client.worker()->pid;
  const fs::path cancel_file = client_test::isolated_runtime_dir() / "Vellumo" / (job.job_id + ".cancel");

  ASSERT_TRUE(vellumo::try_begin_processor_shutdown(client.jobs()));
  auto stopping = std::async(std::launch::async, [&] { vellumo::shutdown_processing_worker_started(client.jobs()); });
  const auto cancelling = client.wait_for(job.job_id, [](const auto& j) { return j.status == "cancelling"; });
  EXPECT_EQ(cancelling.status, "cancelling");
  EXPECT_EQ(cancelling.message, "Stopping processing before Vellumo closes.");
  EXPECT_TRUE(fs::exists(cancel_file));
  EXPECT_FALSE(vellumo::processor_shutdown_complete(client.jobs()));
  stopping.get();

  const auto ended = client.job(job.job_id);
  EXPECT_EQ(ended.status, "cancelled");
  EXPECT_FALSE(ended.ok);
  // Whoever finishes the job first words it: the stop sequence or the dead worker's waiter.
  EXPECT_TRUE(ended.message == "Processing stopped because Vellumo closed." || ended.message == "Processing cancelled.")
      << *ended.message;
  EXPECT_FALSE(fs::exists(cancel_file));
  EXPECT_FALSE(client.worker());
  EXPECT_TRUE(client.idle());
  EXPECT_TRUE(group_gone(pid));
  EXPECT_TRUE(vellumo::processor_shutdown_complete(client.jobs()));
}

TEST(ProcessorLifecycle, AnUpdateStopsAWarmUpButNotAJobAndProcessingReopensAfterAFailedInstall) {
  Client client;
  auto timing = client_test::short_polls();
  timing.cancel_wait = std::chrono::milliseconds(300);
  timing.worker_exit_wait = std::chrono::milliseconds(1000);
  timing.warmup_wait = std::chrono::seconds(30);  // a failure answers instead of hanging
  client.use_timing(timing);
  const auto job = client.start("redact_video", Json{{"input_path", "/in/a.mp4"}}, waits_for_cancel());
  EXPECT_EQ(vellumo::shutdown_processing_worker_for_update(client.jobs()),
            "Wait for the current processing job to finish before installing an update.");
  EXPECT_FALSE(vellumo::processor_is_shutting_down(*client.jobs().lifecycle));
  vellumo::request_processing_job_cancellation(client.jobs(), job.job_id);
  ASSERT_EQ(client.wait_for_end(job.job_id).status, "cancelled");
  const auto first_pid = client.worker()->pid;

  auto warm_up = std::async(std::launch::async, [&] {
    return vellumo::prepare_processing_model_blocking(client.shell(), client.jobs(), ignores_cancel());
  });
  ASSERT_TRUE(eventually([&] { return !client.idle(); }));
  EXPECT_EQ(vellumo::shutdown_processing_worker_for_update(client.jobs()), std::nullopt);
  // A warm-up has no cancel file: it is stopped with its worker.
  const auto warm = warm_up.get();
  EXPECT_EQ(warm.status, "failed");
  EXPECT_TRUE(warm.message == "Processing stopped because Vellumo closed." || warm.message == "Processing cancelled.")
      << warm.message.value_or("");
  EXPECT_FALSE(client.worker());
  EXPECT_TRUE(group_gone(first_pid));
  EXPECT_EQ(vellumo::shutdown_processing_worker_for_update(client.jobs()), "The local processor is already shutting down.");
  EXPECT_EQ(client.start("redact_image", Json{{"input_path", "/in/a.png"}}).message,
            "Vellumo is closing; new processing cannot start.");

  vellumo::resume_processing_after_failed_shutdown(client.jobs());
  EXPECT_FALSE(vellumo::processor_is_shutting_down(*client.jobs().lifecycle));
  EXPECT_EQ(client.wait_for_end(client.start("redact_image", Json{{"input_path", "/in/a.png"}}).job_id).status,
            "complete");
  ASSERT_TRUE(client.worker());
  EXPECT_NE(client.worker()->pid, first_pid);
}

}  // namespace
