// The stop sequence on the scripted worker, for a quit and before an update, and processing
// reopening after an update that did not happen.
#include "processor_client/processor_lifecycle.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <cerrno>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>

#include "client_fixture.h"
#include "live_control/live_steering.h"
#include "processor_client/job_runner.h"
#include "processor_client/model_warmup.h"

namespace {

using client_test::Client;
using client_test::eventually;
using client_test::script;
using vellumo::Json;
namespace fs = std::filesystem;

Json waits_for_cancel() { return script(Json::array({Json{{"wait_for_cancel", 30}}})); }
Json ignores_cancel() { return script(Json::array({Json{{"sleep", 30}}})); }
// A warm-up that says it has begun on the worker, then ignores everything.
Json announced_warm_up() {
  return script(Json::array(
      {Json{{"line", {{"type", "event"}, {"event", "progress"}, {"message", "Warming up."}}}}, Json{{"sleep", 30}}}));
}

// Whether the warm-up runs on the worker. Its claim alone is not enough: a stop that comes
// before its command is written refuses it the worker, and it never runs.
bool warm_up_running(const Client& client) {
  return eventually([&] {
    const auto id = vellumo::active_processing_job_id(client.jobs());
    return id && client.job(*id).message == "Warming up.";
  });
}

bool group_gone(std::uint32_t pid) { return vellumo::wait_for_macos_process_group_exit(static_cast<std::int32_t>(pid)); }

// Short waits for a stop sequence that has to wait out a job ignoring its cancel file.
vellumo::ProcessorClientTiming quick_stops() {
  auto timing = client_test::short_polls();
  timing.cancel_wait = std::chrono::milliseconds(300);
  timing.worker_exit_wait = std::chrono::milliseconds(1000);
  return timing;
}

// A worker group that no signal reaches, as when it runs under another user.
int refuse_signals(pid_t, int) {
  errno = EPERM;
  return -1;
}

vellumo::ProcessorClientTiming unstoppable() {
  auto timing = quick_stops();
  timing.worker_exit_wait = std::chrono::milliseconds(300);
  timing.group_exit_wait = std::chrono::milliseconds(300);
  timing.warmup_wait = std::chrono::seconds(30);
  timing.signal = refuse_signals;
  return timing;
}

// Holds a dead worker's waiter where it has emptied the slot and taken the worker's job, until
// let go (at the latest when the hold goes; its state outlives the test for the detached waiter).
class WaiterHold {
 public:
  WaiterHold() = default;
  WaiterHold(const WaiterHold&) = delete;
  WaiterHold& operator=(const WaiterHold&) = delete;
  ~WaiterHold() { let_go(); }

  std::function<void()> hook() const {
    return [state = state_] {
      std::unique_lock lock(state->mutex);
      state->held = true;
      state->changed.notify_all();
      state->changed.wait_for(lock, std::chrono::seconds(30), [&] { return state->let_go; });
    };
  }
  bool wait_until_held() const {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, std::chrono::seconds(30), [&] { return state_->held; });
  }
  void let_go() const {
    const std::lock_guard lock(state_->mutex);
    state_->let_go = true;
    state_->changed.notify_all();
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    bool held = false;
    bool let_go = false;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

bool ready(const std::future<void>& future) {
  return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

// What the test itself does when the stop sequence could not: ends the worker for good.
void kill_worker(const Client& client, std::uint32_t pid) {
  ASSERT_EQ(::kill(-static_cast<pid_t>(pid), SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return !client.worker(); }));
}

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
  client.use_timing(quick_stops());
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

TEST(ProcessorLifecycle, AJobWhoseWorkerDiesDuringTheStopIsFinalBeforeTheStopReturns) {
  Client client;
  const WaiterHold hold;
  auto timing = quick_stops();
  timing.cancel_wait = std::chrono::seconds(30);  // the stop waits on the job until its worker dies
  timing.exit_taken = hold.hook();
  client.use_timing(timing);
  const auto job = client.start("redact_video", Json{{"input_path", "/in/a.mp4"}}, ignores_cancel());
  const auto pid = client.worker()->pid;
  const fs::path cancel_file = client_test::isolated_runtime_dir() / "Vellumo" / (job.job_id + ".cancel");

  ASSERT_TRUE(vellumo::try_begin_processor_shutdown(client.jobs()));
  auto stopping = std::async(std::launch::async, [&] { vellumo::shutdown_processing_worker_started(client.jobs()); });
  ASSERT_EQ(client.wait_for(job.job_id, [](const auto& j) { return j.status == "cancelling"; }).status, "cancelling");
  // Its waiter empties the slot and takes the job, and is held there before it finishes the job.
  ASSERT_EQ(::kill(-static_cast<pid_t>(pid), SIGKILL), 0);
  ASSERT_TRUE(hold.wait_until_held());

  // Either the stop returns with the job half ended, or it has finished the job itself.
  ASSERT_TRUE(eventually([&] { return ready(stopping) || vellumo::terminal_status(client.job(job.job_id).status); }));
  const auto ended = client.job(job.job_id);
  EXPECT_EQ(ended.status, "cancelled");
  EXPECT_FALSE(ended.ok);
  EXPECT_EQ(ended.message, "Processing stopped because Vellumo closed.");
  EXPECT_FALSE(fs::exists(cancel_file));
  // The rest of the dead worker's ending is the held waiter's, and the stop waits for it.
  EXPECT_FALSE(ready(stopping));
  EXPECT_FALSE(vellumo::processor_shutdown_complete(client.jobs()));

  hold.let_go();
  stopping.get();
  EXPECT_EQ(client.job(job.job_id).message, "Processing stopped because Vellumo closed.");
  EXPECT_FALSE(client.worker());
  EXPECT_TRUE(client.idle());
  EXPECT_TRUE(group_gone(pid));
  EXPECT_TRUE(vellumo::processor_shutdown_complete(client.jobs()));
}

TEST(ProcessorLifecycle, AnUpdateStopsAWarmUpButNotAJobAndProcessingReopensAfterAFailedInstall) {
  Client client;
  auto timing = quick_stops();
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
    return vellumo::prepare_processing_model_blocking(client.shell(), client.jobs(), announced_warm_up());
  });
  ASSERT_TRUE(warm_up_running(client));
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

TEST(ProcessorLifecycle, AQuitThatStopsTheWorkerMidRecordingKeepsWhatWasRecorded) {
  Client client;
  client.use_timing(quick_stops());
  const auto job = client.start("redact_stream", Json{{"source_type", "rtsp"}}, ignores_cancel());
  const fs::path folder = fs::canonical(client.dir().mkdir("recordings"));
  ASSERT_EQ(vellumo::update_live_recording_control(client.jobs(), job.job_id, folder.string(), true).status,
            "recording_requested");
  const std::string stem = "Vellumo-recording-20260101-120000-000-0123456789abcdef";
  std::ofstream(folder / (stem + ".partial.mp4")) << "frames";
  vellumo::apply_processor_message(client.jobs(), job.job_id,
                                   Json{{"type", "event"}, {"event", "live_recording"}, {"status", "recording"},
                                        {"operation", "redact_stream"}, {"output_path", (folder / (stem + ".mp4")).string()},
                                        {"partial_output_path", (folder / (stem + ".partial.mp4")).string()}});

  ASSERT_TRUE(vellumo::try_begin_processor_shutdown(client.jobs()));
  vellumo::shutdown_processing_worker_started(client.jobs());
  EXPECT_FALSE(client.worker());
  // Kept by the stop sequence or by the gone worker's waiter, whichever ends the job, before the
  // stop returns.
  EXPECT_TRUE(fs::exists(folder / (stem + ".unfinished.mp4")));
  EXPECT_EQ(testsupport::files_in(folder), std::vector<std::string>{stem + ".unfinished.mp4"});
  EXPECT_EQ(testsupport::read_file(folder / (stem + ".unfinished.mp4")), "frames");
}

TEST(ProcessorLifecycle, AWorkerThatCannotBeStoppedKeepsItsJobAndItsPlaceWhileTheAppQuits) {
  Client client;
  client.use_timing(unstoppable());
  const auto job = client.start("redact_video", Json{{"input_path", "/in/a.mp4"}}, ignores_cancel());
  const auto pid = client.worker()->pid;
  ASSERT_TRUE(vellumo::try_begin_processor_shutdown(client.jobs()));
  vellumo::shutdown_processing_worker_started(client.jobs());
  EXPECT_TRUE(vellumo::processor_shutdown_complete(client.jobs())) << "the app may quit all the same";
  EXPECT_EQ(client.job(job.job_id).status, "cancelling");
  ASSERT_TRUE(client.worker());
  EXPECT_EQ(client.worker()->pid, pid);
  EXPECT_EQ(vellumo::active_processing_job_id(client.jobs()), job.job_id);

  kill_worker(client, pid);
  EXPECT_EQ(client.wait_for_end(job.job_id).status, "cancelled");
  EXPECT_TRUE(vellumo::processor_is_shutting_down(*client.jobs().lifecycle)) << "a quit never reopens";
}

TEST(ProcessorLifecycle, AnUpdateThatCouldNotStopTheWorkerReopensProcessingOnceTheWorkerHasGone) {
  Client client;
  client.use_timing(unstoppable());
  auto warm_up = std::async(std::launch::async, [&] {
    return vellumo::prepare_processing_model_blocking(client.shell(), client.jobs(), announced_warm_up());
  });
  ASSERT_TRUE(warm_up_running(client));
  const auto pid = client.worker()->pid;
  EXPECT_EQ(vellumo::shutdown_processing_worker_for_update(client.jobs()),
            "The local processor could not stop. Wait for it to exit before retrying the update.");
  // The reopening waits for the worker it could not stop.
  EXPECT_TRUE(vellumo::processor_is_shutting_down(*client.jobs().lifecycle));
  EXPECT_EQ(client.start("redact_image", Json{{"input_path", "/in/a.png"}}).message,
            "Vellumo is closing; new processing cannot start.");

  client.use_timing(client_test::short_polls());
  kill_worker(client, pid);
  EXPECT_EQ(warm_up.get().status, "failed");
  EXPECT_FALSE(vellumo::processor_is_shutting_down(*client.jobs().lifecycle));
  EXPECT_EQ(client.wait_for_end(client.start("redact_image", Json{{"input_path", "/in/a.png"}}).job_id).status,
            "complete");
}

}  // namespace
