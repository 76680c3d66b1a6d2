// Model warm-ups on the scripted worker: the answer for each way a warm-up ends, the refusals,
// and the recovery from a worker that never answers (replaced, or processing refused until the
// app restarts when its group cannot be signalled).
#include "processor_client/model_warmup.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <future>

#include "client_fixture.h"

namespace {

using client_test::Client;
using client_test::eventually;
using client_test::script;
using vellumo::BackendStatus;
using vellumo::Json;

// The whole sentence is compared, so a reworded answer fails the test. It is the answer to the
// warm-up whose recovery failed; the calls refused after it get a different text.
constexpr const char* kRestart =
    "Model warm-up timed out and the local processor could not be restarted. Restart Vellumo to recover.";

// Blocks the calling thread until the warm-up has its answer, so a test that wants to look at the
// client meanwhile must run this on another thread. Without settings no script is passed on.
BackendStatus warm_up(Client& client, Json settings = nullptr) {
  return vellumo::prepare_processing_model_blocking(client.shell(), client.jobs(), settings);
}

// The temporary lock lasts until the end of the return expression, so the size is read while the
// map is still held.
std::size_t records(const Client& client) { return (**client.jobs().jobs->lock()).size(); }

// The device the worker in the slot reported, as "kind/name/provider".
std::string device(const Client& client) {
  const auto worker = client.worker();
  if (!worker) return "no worker";
  // Copies the reported device out, so the lock is released before the string is built.
  const auto reported = **worker->processing_device->lock();
  return reported ? reported->kind + "/" + reported->name + "/" + reported->provider : "none";
}

// With a 300 ms wait and a 10 ms poll, a warm-up gets about thirty looks before it times out. The
// remaining waits stay as short_polls sets them.
vellumo::ProcessorClientTiming short_warmup() {
  auto timing = client_test::short_polls();
  timing.warmup_wait = std::chrono::milliseconds(300);
  timing.warmup_poll = std::chrono::milliseconds(10);
  return timing;
}

// Group signals that never reach anyone; the child itself can still be killed.
int refuse_group_signals(pid_t pid, int signal) {
  // A negative pid addresses a whole process group. The refusal imitates a failing kill, which
  // returns -1 and leaves its reason in errno.
  if (pid < 0) {
    errno = EPERM;
    return -1;
  }
  return ::kill(pid, signal);
}

// Group kills that take a while, so a recovery lasts long enough to be seen.
int slow_group_kills(pid_t pid, int signal) {
  // The sleep comes before the signal, so the worker is still alive during those 400 ms. Other
  // signals, and kills of a single process, go through at once.
  if (pid < 0 && signal == SIGKILL) std::this_thread::sleep_for(std::chrono::milliseconds(400));
  return ::kill(pid, signal);
}

TEST(ModelWarmup, EveryEndOfTheJobAnswersAndTakesItsRecord) {
  const Json ready_line = {{"ok", true}, {"status", "complete"}, {"operation", "prepare_model"},
                           {"message", "Standard model is ready."},
                           {"processing_device", {{"kind", "gpu"}, {"name", ""}, {"provider", "CUDAExecutionProvider"}}}};
  // The answer follows ok rather than the status word: "skipped" with ok true becomes "ready", and
  // as that line has no message, the job's opening message remains. A worker that exits without a
  // result is answered with its stderr text.
  const struct {
    const char* what;
    Json steps;
    BackendStatus expected;
  } cases[] = {
      {"ready", Json::array({Json{{"line", ready_line}}}), {true, "ready", "Standard model is ready."}},
      {"failed result",
       Json::array({Json{{"line", {{"ok", false}, {"status", "failed"}, {"message", "The model file is damaged."}}}}}),
       {false, "failed", "The model file is damaged."}},
      {"skipped, yet ok", Json::array({Json{{"line", {{"ok", true}, {"status", "skipped"}}}}}),
       {true, "ready", "Preparing processing model."}},
      {"worker died", Json::array({Json{{"stderr", "onnx session failed"}}, Json{{"exit", 3}}}),
       {false, "failed", "onnx session failed"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new client for each case keeps the counts below about one warm-up, and the worker that
    // died in the last case affects no other.
    Client client;
    const BackendStatus answer = warm_up(client, script(c.steps));
    EXPECT_EQ(answer.ok, c.expected.ok);
    EXPECT_EQ(answer.status, c.expected.status);
    EXPECT_EQ(answer.message, c.expected.message);
    // The record has already been removed when the blocking call returns, after a failure as well
    // as a success.
    EXPECT_EQ(records(client), 0u);
    EXPECT_TRUE(client.idle());
  }

  Client client;
  ASSERT_EQ(warm_up(client, script(Json::array({Json{{"line", ready_line}}}))).status, "ready");
  // The worker stays in the slot after a successful warm-up, so its device can still be read. The
  // line sent an empty name, which is stored as "GPU".
  EXPECT_EQ(device(client), "gpu/GPU/CUDAExecutionProvider");
}

TEST(ModelWarmup, RefusalsCreateNoRecord) {
  Client missing(client_test::scripted_worker(), R"({"schema_version": 2})");
  // Status and message come from two separate calls, so the refusal must also be repeatable.
  EXPECT_EQ(warm_up(missing).status, "unavailable");
  EXPECT_EQ(warm_up(missing).message, "Local processor is not configured for model warm-up.");

  Client busy;
  const auto job = busy.start("redact_video", Json{{"input_path", "/in/a.mp4"}},
                              script(Json::array({Json{{"wait_for_cancel", 30}}})));
  const BackendStatus during = warm_up(busy);
  EXPECT_EQ(during.status, "busy");
  EXPECT_EQ(during.message, "A local processing job is already running.");
  // The one record belongs to the running video job; the refused warm-up added none.
  EXPECT_EQ(records(busy), 1u);
  vellumo::request_processing_job_cancellation(busy.jobs(), job.job_id);
  EXPECT_EQ(busy.wait_for_end(job.job_id).status, "cancelled");

  Client closing;
  // This only marks the shutdown as begun. The stop sequence is a separate call and does not run
  // here, so the refusal comes from the mark alone.
  ASSERT_TRUE(vellumo::try_begin_processor_shutdown(closing.jobs()));
  const BackendStatus refused = warm_up(closing);
  EXPECT_EQ(refused.status, "unavailable");
  EXPECT_EQ(refused.message, "Vellumo is closing; new processing cannot start.");
  EXPECT_EQ(records(closing), 0u);
}

TEST(ModelWarmup, AWorkerThatNeverAnswersIsReplacedAndRefusesWarmUpsMeanwhile) {
  Client client;
  auto timing = short_warmup();
  timing.signal = slow_group_kills;
  client.use_timing(timing);
  auto first = std::async(std::launch::async, [&] { return warm_up(client, script(Json::array({Json{{"sleep", 30}}}))); });
  // The slot is empty until the worker has been launched, and reading the pid before then would
  // dereference an empty optional.
  ASSERT_TRUE(eventually([&] { return client.worker().has_value(); }));
  const auto old_pid = client.worker()->pid;
  // The recovery has its own refusal text, so the second warm-up must not be asked for until the
  // recovery is on record.
  ASSERT_TRUE(eventually([&] { return (*client.jobs().lifecycle->lock())->warmup_recovery_job_id.has_value(); }));
  const BackendStatus during = warm_up(client);
  EXPECT_EQ(during.status, "busy");
  EXPECT_EQ(during.message, "The local processor is recovering from a timed-out model warm-up.");

  // Waits for the recovery to finish, so the checks below see its final state and not a step of
  // it.
  const BackendStatus timed_out = first.get();
  EXPECT_FALSE(timed_out.ok);
  EXPECT_EQ(timed_out.status, "timeout");
  EXPECT_EQ(timed_out.message, "Model warm-up timed out. The local processor was restarted; retrying the model.");
  EXPECT_EQ(records(client), 0u);
  EXPECT_TRUE(client.idle());
  // Recovery leaves the slot empty; the replacement is launched by the warm-up further down.
  EXPECT_FALSE(client.worker());
  EXPECT_TRUE(vellumo::wait_for_macos_process_group_exit(static_cast<std::int32_t>(old_pid)));

  // The next warm-up starts a fresh worker, which a busy machine may take longer than the short
  // wait to answer: it waits as the app does.
  client.use_timing(client_test::short_polls());
  EXPECT_EQ(warm_up(client).status, "ready");
  ASSERT_TRUE(client.worker());
  // A different pid proves that a new process answered, not the old one waking up.
  EXPECT_NE(client.worker()->pid, old_pid);
}

TEST(ModelWarmup, AWorkerThatCannotBeStoppedRefusesProcessingUntilARestart) {
  Client client;
  auto timing = short_warmup();
  timing.signal = refuse_group_signals;
  // With group signals refused the group does not go away when told to, so these waits can run out
  // in full; 200 ms each keeps the test short.
  timing.worker_exit_wait = timing.group_exit_wait = std::chrono::milliseconds(200);
  client.use_timing(timing);
  const BackendStatus answer = warm_up(client, script(Json::array({Json{{"sleep", 30}}})));
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.status, "unavailable");
  EXPECT_EQ(answer.message, kRestart);

  const char* refusal = "Model warm-up recovery failed. Restart Vellumo to recover.";
  const auto job = client.start("redact_image", Json{{"input_path", "/in/a.png"}});
  // A job is answered "blocked" where a warm-up is answered "unavailable", though both carry the
  // same message.
  EXPECT_EQ(job.status, "blocked");
  EXPECT_EQ(job.message, refusal);
  EXPECT_EQ(warm_up(client).status, "unavailable");
  EXPECT_EQ(warm_up(client).message, refusal);
  // Still refused once the worker (killed on its own, not by group) is finished.
  EXPECT_TRUE(eventually([&] { return !client.worker(); }));
  // An empty slot does not lift the refusal, so it rests on the failed recovery and not on a
  // worker still being there.
  EXPECT_EQ(warm_up(client).message, refusal);
}

}  // namespace
