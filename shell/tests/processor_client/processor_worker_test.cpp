// The worker's life with the scripted worker program installed as the app's processor: starts,
// reuse, the command line and environment it gets, its output and error lines, and its death.
#include "processor_client/processor_worker.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <stdexcept>

#include "client_fixture.h"
#include "system/atomic_file.h"

namespace {

using client_test::Client;
using client_test::eventually;
using client_test::script;
using vellumo::Json;
using vellumo::ProcessingJob;
namespace fs = std::filesystem;

// Jobs the scripted worker answers at once, and one that waits for its cancel file.
Json completes() { return script(Json::array({Json{{"line", {{"ok", true}, {"status", "complete"}}}}})); }
// The 30 looks like an upper limit in the script; the tests that use this job cancel it early
// instead of waiting it out.
Json waits_for_cancel() { return script(Json::array({Json{{"wait_for_cancel", 30}}})); }

// Gives 0 when no worker is held, a value no started worker has, so callers can compare pids
// without checking for a worker first.
std::uint32_t pid_of(const Client& client) {
  const auto worker = client.worker();
  return worker ? worker->pid : 0;
}

// Follows one worker through four jobs that run and one that is refused. The pid is read after the
// first job and compared later, which proves that neither finishing nor cancelling a job costs the
// worker its life.
TEST(ProcessorWorker, JobsInARowShareOneWorkerAndAJobDuringAnotherIsBlocked) {
  Client client;
  const fs::path line_file = client.dir() / "line.json";
  const fs::path env_file = client.dir() / "env.json";
  const auto first = client.start(
      "redact_image", Json{{"input_path", "/in/a.png"}},
      script(Json::array({Json{{"record_line", line_file.string()}}, Json{{"record_env", env_file.string()}},
                          Json{{"line", {{"ok", true}, {"status", "complete"}}}}})));
  EXPECT_TRUE(first.ok);
  EXPECT_EQ(first.status, "running");
  EXPECT_EQ(first.message, "Processing started.");
  EXPECT_EQ(client.wait_for_end(first.job_id).status, "complete");
  const auto pid = pid_of(client);
  ASSERT_GT(pid, 0u);

  // One compact line, keys sorted, as the job runner built it.
  const std::string line = testsupport::read_file(line_file);
  // The job id comes first in the text and the request follows at once, which fixes both the key
  // order and the absence of spaces.
  EXPECT_EQ(line.rfind("{\"job_id\":\"" + first.job_id + "\",\"request\":{\"cancel_file\":\"", 0), 0u) << line;
  EXPECT_TRUE(line.ends_with(",\"type\":\"process\"}\n")) << line;
  // The path is derived from the job id: for an id of local-1000 the file is
  // Vellumo/local-1000.cancel in the runtime folder.
  EXPECT_EQ(Json::parse(line)["request"]["cancel_file"],
            (client_test::isolated_runtime_dir() / "Vellumo" / (first.job_id + ".cancel")).string());
  const Json env = Json::parse(testsupport::read_file(env_file));
  EXPECT_EQ(env["VELLUMO_ENGINE_PATH"], (client.dir() / "resources/services/local-processor/engine").string());
  EXPECT_EQ(env["VELLUMO_USER_DATA_DIR"], (client.dir() / "data").string());
  // The data folder has to exist once the worker runs, not just be named in its environment.
  EXPECT_TRUE(fs::is_directory(client.dir() / "data"));
  EXPECT_FALSE(env.contains("VELLUMO_REQUIRE_COREML"));

  const auto second = client.start("redact_image", Json{{"input_path", "/in/b.png"}}, completes());
  EXPECT_EQ(client.wait_for_end(second.job_id).status, "complete");
  EXPECT_EQ(pid_of(client), pid);

  // This job holds the worker until its cancel file appears, so the next start is sure to meet a
  // busy worker.
  const auto long_job = client.start("redact_video", Json{{"input_path", "/in/c.mp4"}}, waits_for_cancel());
  const auto during = client.start("redact_image", Json{{"input_path", "/in/d.png"}}, completes());
  EXPECT_FALSE(during.ok);
  EXPECT_EQ(during.status, "blocked");
  EXPECT_EQ(during.message, "A local processing job is already running.");
  // The refused job got an id in its reply but no record, so asking for it later finds nothing.
  EXPECT_EQ(client.job(during.job_id).message, "Processing job was not found.");

  // The request only moves the job to "cancelling". The final "cancelled" arrives when the worker
  // has answered, hence the separate wait.
  const auto cancelling = vellumo::request_processing_job_cancellation(client.jobs(), long_job.job_id);
  EXPECT_EQ(cancelling.status, "cancelling");
  const auto cancelled = client.wait_for_end(long_job.job_id);
  EXPECT_EQ(cancelled.status, "cancelled");
  EXPECT_EQ(cancelled.message, "Processing cancelled.");
  // Only the first job recorded its line, so the path read back here is that job's cancel file. It
  // must be gone after the job's end.
  EXPECT_FALSE(fs::exists(Json::parse(testsupport::read_file(line_file))["request"]["cancel_file"].get<std::string>()));
  EXPECT_TRUE(client.idle());
  // The payload has path instead of input_path, so this job also shows that the fallback name is
  // enough to start one.
  EXPECT_EQ(client.wait_for_end(client.start("redact_image", Json{{"path", "/in/e.png"}}, completes()).job_id).status,
            "complete");
  EXPECT_EQ(pid_of(client), pid);
}

// How a dead worker's job ends depends on three things: whether the job was being cancelled,
// whether the error tail holds any visible text, and how the process ended. Cancelling wins over
// the rest, then a non-blank tail becomes the message, and otherwise a fixed sentence is used.
TEST(ProcessorWorker, AWorkerThatDiesEndsItsJobAndTheNextJobStartsAnother) {
  const struct {
    const char* what;
    Json steps;
    // Also decides who ends the worker. With false the script ends itself; with true the test
    // cancels and then kills, because the script's long sleep doesn't look at the cancel file.
    bool cancel_first;
    std::string status;
    std::string message;
  } cases[] = {
      {"exit 0 without a result", Json::array({Json{{"exit", 0}}}), false, "failed",
       "Local processor worker stopped before returning a result."},
      {"killed, empty tail", Json::array({Json{{"kill", true}}}), false, "failed", "Local processor worker failed."},
      {"blank tail", Json::array({Json{{"stderr", "  "}}, Json{{"sleep", 0.2}}, Json{{"exit", 3}}}), false, "failed",
       "Local processor worker failed."},
      {"a tail", Json::array({Json{{"stderr", "boom"}, {"count", 2}}, Json{{"sleep", 0.2}}, Json{{"exit", 1}}}), false,
       "failed", "boom 1\nboom 2"},
      {"dies while cancelling", Json::array({Json{{"sleep", 30}}}), true, "cancelled", "Processing cancelled."},
  };
  Client client;
  // Starts at 0, which is also what pid_of gives without a worker, so the first case demands a
  // real worker as well.
  std::uint32_t previous = 0;
  for (const auto& c : cases) {
    const auto job = client.start("redact_video", Json{{"input_path", "/in/a.mp4"}}, script(c.steps));
    ASSERT_EQ(job.status, "running") << c.what;
    const auto pid = pid_of(client);
    // The previous case's worker is dead, so a different pid shows that this job got a process of
    // its own.
    EXPECT_NE(pid, previous) << c.what;
    previous = pid;
    if (c.cancel_first) {
      vellumo::request_processing_job_cancellation(client.jobs(), job.job_id);
      ::kill(static_cast<pid_t>(pid), SIGKILL);
    }
    const auto ended = client.wait_for_end(job.job_id);
    EXPECT_EQ(ended.status, c.status) << c.what;
    EXPECT_EQ(ended.message, c.message) << c.what;
    EXPECT_FALSE(ended.ok) << c.what;
    // The job's end can be seen before the worker slot is cleared and the job let go, so this
    // state is waited for. The next case needs it, as a start during an active job is blocked.
    EXPECT_TRUE(eventually([&] { return !client.worker() && client.idle(); })) << c.what;
    EXPECT_FALSE(fs::exists(client_test::isolated_runtime_dir() / "Vellumo" / (job.job_id + ".cancel"))) << c.what;
  }
  // A worker that exits after its job's result changes no job.
  const auto last = client.start("redact_image", Json{{"input_path", "/in/a.png"}},
                                 script(Json::array({Json{{"line", {{"ok", true}}}}, Json{{"exit", 1}}})));
  // Waiting until the worker is gone makes sure that its exit has been handled before the job is
  // read. A failing exit code must not turn the completed job into a failed one.
  EXPECT_TRUE(eventually([&] { return !client.worker(); }));
  EXPECT_EQ(client.job(last.job_id).status, "complete");
}

// The worker dies in the middle of the second of two items. The job's result must still list the
// first item as it was reported, and the half-written file of the second must be removed, without
// touching a partial file that belongs to a living process.
TEST(ProcessorWorker, ABatchWhoseWorkerDiesKeepsItsFinishedItemsAndLosesTheDeadWritersPartial) {
  Client client;
  const fs::path folder = client.dir() / "out";
  fs::create_directories(folder);
  const fs::path first = folder / "a_blurred.png";
  const fs::path second = folder / "b_blurred.mp4";
  const Json saved{{"ok", true}, {"status", "complete"}, {"media_id", "m1"}, {"output_path", first.string()}};
  // Holds the members that the item events share; each event below starts from this and changes or
  // adds what it needs.
  const auto item = [](int index, const char* id) {
    return Json{{"type", "event"}, {"event", "progress"}, {"operation", "redact_batch"}, {"batch_index", index},
                {"batch_media_id", id}};
  };
  Json starting_first = item(0, "m1");
  // This names the file being written for the item. For the second item it is what links the dead
  // worker's partial files to the job.
  starting_first["item_output_path"] = first.string();
  Json first_ended = item(0, "m1");
  // Turns the progress event into the one that reports a finished item. Its result object is
  // expected back unchanged in the job's results.
  first_ended["event"] = "batch_item_result";
  first_ended["result"] = saved;
  Json starting_second = item(1, "m2");
  starting_second["item_output_path"] = second.string();
  const struct {
    const char* what;
    bool cancel_first;
    std::string status;
    std::string message;
  } cases[] = {{"killed", false, "failed", "Local processor worker failed."},
               {"killed while cancelling", true, "cancelled", "Processing cancelled."}};
  for (const auto& c : cases) {
    // The killed writer's partial of the running item, and one of a writer that still runs.
    const fs::path dead = folder / ("b_blurred.partial-" + vsys::writer_tag({testsupport::dead_pid(), 1}) +
                                    "-0123456789abcdef.mp4");
    // Without an argument writer_tag gives the tag of this test process, which is alive, whereas
    // the other file carries the pid of a dead process. Otherwise the two names follow the same
    // pattern, so only the writer can tell them apart.
    const fs::path live = folder / ("b_blurred.partial-" + vsys::writer_tag() + "-0123456789abcdef.mp4");
    // The test makes both partials itself, since the script only prints lines and sleeps.
    std::ofstream(dead) << "half";
    std::ofstream(live) << "half";
    const auto job = client.start(
        "redact_batch", Json{{"items", Json::array()}},
        script(Json::array({Json{{"line", starting_first}}, Json{{"line", first_ended}}, Json{{"line", starting_second}},
                            Json{{"sleep", 30}}})));
    // Index 1 is set by the third line. Lines are handled in order, so by then the first item's
    // result has been taken in and the kill can't race with it.
    ASSERT_TRUE(eventually([&] { return client.job(job.job_id).batch_index == 1u; })) << c.what;
    if (c.cancel_first) vellumo::request_processing_job_cancellation(client.jobs(), job.job_id);
    ::kill(static_cast<pid_t>(pid_of(client)), SIGKILL);
    const auto ended = client.wait_for_end(job.job_id);
    EXPECT_EQ(ended.status, c.status) << c.what;
    // The second item gets no entry in results, and ok is false even though one item was saved.
    // Status and message are the same as the job's own.
    EXPECT_EQ(ended.payload["result"], (Json{{"ok", false},
                                            {"status", c.status},
                                            {"operation", "redact_batch"},
                                            {"message", c.message},
                                            {"results", Json::array({saved})}}))
        << c.what;
    EXPECT_FALSE(fs::exists(dead)) << c.what;
    EXPECT_TRUE(fs::exists(live)) << c.what;
    // Clears the surviving file, so that the next case starts from the same folder.
    fs::remove(live);
  }
}

// The numbers add up as follows: 150 lines leave 51 to 150 in a tail of 100. Two more lines push
// out 51 and 52, so the tail then starts at 53, with the mended line at index 98 and "after" at
// 99.
TEST(ProcessorWorker, TheErrorTailKeepsTheLast100LinesOfItsJobOnly) {
  Client client;
  const Json steps = Json::array({Json{{"stderr", "line"}, {"count", 150}},
                                  Json{{"sleep", 0.5}},
                                  Json{{"stderr_hex", "62616420ff6c696e65"}},  // "bad \xffline"
                                  Json{{"stderr", "after"}},
                                  Json{{"wait_for_cancel", 30}},
                                  Json{{"sleep", 0.3}},
                                  Json{{"stderr", "between jobs"}, {"count", 3}}});
  const auto job = client.start("redact_video", Json{{"input_path", "/in/a.mp4"}}, script(steps));
  // Returns a copy made while the lock is still held, as the guard lives to the end of the
  // expression. Each call is a fresh snapshot, so two calls may see different tails.
  const auto tail = [&] { return (**client.jobs().jobs->lock()).at(job.job_id)->stderr_tail; };
  // The emptiness check has to come first, because back() on an empty vector is undefined. The
  // script's sleep of half a second then keeps the tail still while the size and front are
  // checked.
  ASSERT_TRUE(eventually([&] { return !tail().empty() && tail().back() == "line 150"; })) << tail().size();
  EXPECT_EQ(tail().size(), 100u);
  EXPECT_EQ(tail().front(), "line 51");
  // A line that is not UTF-8 is mended, and reading goes on after it.
  ASSERT_TRUE(eventually([&] { return tail().back() == "after"; }));
  EXPECT_EQ(tail()[98], "bad \xEF\xBF\xBDline");
  EXPECT_EQ(tail().front(), "line 53");

  vellumo::request_processing_job_cancellation(client.jobs(), job.job_id);
  EXPECT_EQ(client.wait_for_end(job.job_id).status, "cancelled");
  // Longer than the script's pause of 0.3 seconds, so the lines "between jobs" are written while
  // no job is active.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  const auto next = client.start("redact_video", Json{{"input_path", "/in/b.mp4"}}, waits_for_cancel());
  // The late lines belong to no job: they neither extend the ended job's tail nor show up in that
  // of the next one.
  EXPECT_EQ(tail().back(), "after");
  EXPECT_TRUE((**client.jobs().jobs->lock()).at(next.job_id)->stderr_tail.empty());
  vellumo::request_processing_job_cancellation(client.jobs(), next.job_id);
  client.wait_for_end(next.job_id);
}

// Lines that can't be used must not end the reading or fail the job. The progress, device and
// result lines that follow the two bad ones still have to take effect.
TEST(ProcessorWorker, OutputLinesThatAreNotJsonOrNotUtf8AreSkipped) {
  Client client;
  const Json steps = Json::array({Json{{"text", "Loading models..."}}, Json{{"bytes_hex", "7b226f6b223a20ff7d"}},
                                  Json{{"line", {{"type", "event"}, {"event", "progress"}, {"progress", 50}}}},
                                  Json{{"line", {{"type", "event"}, {"event", "progress"},
                                                 {"processingDevice", {{"kind", "gpu"}, {"provider", "CoreML"}}}}}},
                                  Json{{"line", {{"ok", true}, {"output_path", "/out/a.png"}}}}});
  const auto job = client.start("redact_image", Json{{"input_path", "/in/a.png"}}, script(steps));
  const auto ended = client.wait_for_end(job.job_id);
  EXPECT_EQ(ended.status, "complete");
  EXPECT_EQ(ended.message, "Processing complete: /out/a.png");
  // Copies the optional device while the lock is held, so the checks below don't depend on the
  // worker any more.
  const auto device = **client.worker()->processing_device->lock();
  ASSERT_TRUE(device);
  // The event gave only a kind and a provider; the display name is derived from the kind "gpu".
  EXPECT_EQ(device->name, "GPU");
}

// Calls the start function directly, without jobs, to fix when the held worker is handed back and
// when it is replaced: other paths, a dead process and a closing app each give a different
// outcome.
TEST(ProcessorWorker, AStartReusesOnlyARunningWorkerWithTheSamePaths) {
  Client client;
  const auto paths = vellumo::local_processor_paths(client.shell());
  ASSERT_TRUE(paths);
  const auto first = vellumo::get_or_start_local_processor_worker(client.shell(), client.jobs(), *paths);
  ASSERT_TRUE(first.worker) << first.error;
  // The worker reports its device on its own output after the start has returned, so the value
  // appears a little later, and with no job involved.
  EXPECT_TRUE(eventually([&] { return (**first.worker->processing_device->lock()).has_value(); }));
  EXPECT_EQ((**first.worker->processing_device->lock())->provider, "CPUExecutionProvider");
  const auto again = vellumo::get_or_start_local_processor_worker(client.shell(), client.jobs(), *paths);
  EXPECT_TRUE(again.worker->same_worker(*first.worker));

  auto other = *paths;
  // Only the engine folder differs, and that is enough for the paths to count as different.
  other.engine = client.dir().mkdir("other-engine");
  const auto replaced = vellumo::get_or_start_local_processor_worker(client.shell(), client.jobs(), other);
  ASSERT_TRUE(replaced.worker);
  EXPECT_FALSE(replaced.worker->same_worker(*first.worker));
  // The old worker is already dead when the start returns, so two workers don't run side by side.
  // Its output reader ends on its own thread, which is why the next check waits.
  EXPECT_FALSE(vellumo::worker_is_running(*first.worker));
  EXPECT_TRUE(eventually([&] { return first.worker->stdout_closed->load(); }));

  // A worker that has exited is replaced even when its waiter has not finished it yet.
  ::kill(static_cast<pid_t>(replaced.worker->pid), SIGKILL);
  // Waits on the child itself and not on the worker slot, so the slot may still name the dead
  // worker when the next start is made.
  EXPECT_TRUE(vellumo::wait_for_processor_worker_exit(*replaced.worker->child));
  const auto fresh = vellumo::get_or_start_local_processor_worker(client.shell(), client.jobs(), other);
  ASSERT_TRUE(fresh.worker);
  EXPECT_NE(fresh.worker->pid, replaced.worker->pid);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the old waiter finishes: nothing changes
  // The old worker's waiter may clear the slot only while it still holds that same worker. Without
  // that rule it would drop the fresh one here.
  EXPECT_TRUE(client.worker()->same_worker(*fresh.worker));

  (**client.jobs().lifecycle->lock()).closing = true;
  // The running worker has these very paths, yet it isn't handed out: the closing flag is tested
  // before any reuse.
  EXPECT_EQ(vellumo::get_or_start_local_processor_worker(client.shell(), client.jobs(), other).error,
            "Vellumo is closing; the local processor cannot start.");
  (**client.jobs().lifecycle->lock()).closing = false;
}

TEST(ProcessorWorker, AForcedStopEmptiesTheGroupAndOnlyTheChildCounts) {
  Client client;
  const auto job = client.start("redact_video", Json{{"input_path", "/in/a.mp4"}}, waits_for_cancel());
  const auto worker = client.worker();
  ASSERT_TRUE(worker);
  // True means the child has gone by the time the call returns, as the next line checks.
  EXPECT_TRUE(vellumo::force_stop_processor_worker(*worker));
  EXPECT_FALSE(vellumo::worker_is_running(*worker));
  EXPECT_TRUE(vellumo::wait_for_macos_process_group_exit(static_cast<std::int32_t>(worker->pid)));
  // A forced stop is not a cancellation, so the job ends with the sentence for a worker that died
  // with an empty tail.
  EXPECT_EQ(client.wait_for_end(job.job_id).message, "Local processor worker failed.");
  // Nothing to signal and a child that is gone: true at once.
  auto no_group = *worker;
  // To the system calls that signal a group, 0 stands for the caller's own group. A pid of 0 must
  // therefore mean that there is nothing to signal, or the test would hit itself.
  no_group.pid = 0;
  EXPECT_TRUE(vellumo::force_stop_processor_worker(no_group));
  EXPECT_TRUE(vellumo::wait_for_macos_process_group_exit(0));
}

// Goes through the ways a start can fail, in the order in which the start meets them, and checks
// after each what is left behind: a record or none, a worker or none.
TEST(ProcessorWorker, RefusedAndFailedStartsSayWhyAndLeaveNoWorkerClaimed) {
  Client client;
  // No file path for a job that needs one: refused before anything else.
  for (const Json& payload : {Json{{"input_path", 42}, {"path", "/in/a.png"}}, Json(nullptr), Json::array()}) {
    // In the first payload the number under input_path hides the usable path beside it; null and
    // an array have no members at all.
    const auto refused = client.start("redact_image", payload, completes());
    EXPECT_EQ(refused.status, "blocked");
    EXPECT_EQ(refused.message, "Local processing needs a real file path. Use the desktop file picker instead of "
                               "browser-only file drop.");
    EXPECT_EQ(refused.payload, payload);
    // The operation itself is accepted, so the id has the usual prefix and not the "blocked-" of a
    // refused operation.
    EXPECT_EQ(refused.job_id.rfind("local-", 0), 0u);
  }
  // A live job whose control file cannot be written: no record, no control file, no worker.
  const auto live = [&] {
    // The limit is tied to this lambda's scope: it makes the control file's write fail during the
    // start and is lifted before the checks run.
    const client_test::FileSizeLimit limit;
    return client.start("redact_stream", Json{{"source_type", "rtsp"}}, completes());
  }();
  EXPECT_EQ(live.status, "failed");
  EXPECT_EQ(live.message->rfind("Failed to initialize live recording control: ", 0), 0u);
  EXPECT_EQ(client.job(live.job_id).message, "Processing job was not found.");
  EXPECT_FALSE(fs::exists(client_test::isolated_runtime_dir() / "Vellumo" / (live.job_id + ".recording.json")));
  // The control file is written before a worker is started, so its failure leaves no process
  // behind.
  EXPECT_FALSE(client.worker());

  // A processor that cannot be started: the record stays, "failed", and the worker is free.
  const fs::path processor = client.dir() / "resources/services/local-processor/runtime/VellumoProcessor";
  // The program is taken away first, and a plain text file that can't be executed is put in its
  // place.
  fs::remove(processor);
  client.dir().write("resources/services/local-processor/runtime/VellumoProcessor", "not a program");
  const auto failed = client.start("redact_batch", Json{{"items", Json::array()}}, completes());
  EXPECT_EQ(failed.status, "failed");
  EXPECT_EQ(failed.message->rfind("Failed to run local processor worker: Could not start ", 0), 0u) << *failed.message;
  // Unlike the refusals above, this job was already stored when the start failed, so it can still
  // be looked up.
  EXPECT_EQ(client.job(failed.job_id).status, "failed");
  EXPECT_TRUE(client.idle());
  EXPECT_FALSE(client.worker());

  // Without the build description the processor counts as not configured. That is found before any
  // attempt to run it, so the status is "blocked" and not "failed".
  fs::remove(client.dir() / "resources/services/local-processor/processor-build.json");
  const auto missing = client.start("redact_batch", Json{{"items", Json::array()}}, completes());
  EXPECT_EQ(missing.status, "blocked");
  EXPECT_EQ(missing.message->rfind("Local processor is not configured. ", 0), 0u);
  EXPECT_NE(missing.message->find("services/local-processor/engine"), std::string::npos);
}

// A live start that feeds the camera: the worker is registered before its command is written,
// and a start that cannot register or write leaves no job on the worker and no registration.
TEST(ProcessorWorker, ALiveStartWithTheCameraRegistersTheWorkerBeforeItsCommand) {
  Client client;
  client_test::RecordingBroker broker;
  const fs::path line_file = client.dir() / "live-line.json";
  const Json live = {{"source_type", "rtsp"}, {"virtual_camera_enabled", true}};
  const Json records = script(Json::array({Json{{"record_line", line_file.string()}}, Json{{"wait_for_cancel", 30}}}));
  // Also checks that the job's recording control file is gone, since a live start writes it before
  // it gets as far as the worker.
  const auto failed = [](const ProcessingJob& job, const std::string& why) {
    EXPECT_EQ(job.status, "failed");
    EXPECT_EQ(job.message, "Failed to run local processor worker: " + why);
    EXPECT_FALSE(fs::exists(client_test::isolated_runtime_dir() / "Vellumo" / (job.job_id + ".recording.json")));
  };

  // Any status but 0 from the broker stands for a refusal; 0 further down lets the same start
  // through.
  broker.status = 3;
  failed(client.start("redact_stream", live, records, std::nullopt, broker.calls()),
         "Vellumo processor could not be verified.");
  // The worker outlives the refused start, so its pid can still be read and compared with what the
  // broker was given.
  const auto pid = static_cast<std::int32_t>(pid_of(client));
  EXPECT_EQ(broker.registered, std::vector<std::int32_t>{pid});
  // A registration that was refused never took hold, so there is nothing to take back.
  EXPECT_TRUE(broker.unregistered.empty());
  // The worker takes commands in order: once a later job is done, a written one would have run.
  ASSERT_EQ(client.wait_for_end(client.start("redact_image", Json{{"input_path", "/in/a.png"}}, completes()).job_id).status,
            "complete");
  EXPECT_FALSE(fs::exists(line_file)) << "the refused job never reached the worker";

  broker.status = 0;
  const auto running = client.start("redact_stream", live, records, std::nullopt, broker.calls());
  EXPECT_EQ(running.status, "running");
  EXPECT_EQ(broker.registered, (std::vector<std::int32_t>{pid, pid}));
  // Recorded before the job waits for its cancel file, so complete once the job has ended.
  vellumo::request_processing_job_cancellation(client.jobs(), running.job_id);
  ASSERT_EQ(client.wait_for_end(running.job_id).status, "cancelled");
  EXPECT_EQ(Json::parse(testsupport::read_file(line_file))["job_id"], running.job_id);

  // A write that fails after the registration takes the registration back.
  try {
    // The exception leaves the block while the guard is held, which poisons the mutex. From here
    // on each attempt to write to this worker fails.
    const auto writer = client.worker()->stdin_writer->lock();
    throw std::runtime_error("a writer fails");
  } catch (const std::runtime_error&) {
  }
  failed(client.start("redact_stream", live, records, std::nullopt, broker.calls()),
         "local processor stdin mutex poisoned");
  // The third registration was made before the write failed. The single entry in unregistered is
  // its reversal, and it also shows that the cancelled session before added none.
  EXPECT_EQ(broker.registered.size(), 3U);
  EXPECT_EQ(broker.unregistered, std::vector<std::int32_t>{pid});

  // Without the camera control there is no registration and no command.
  try {
    // Poisons the camera control in the same way. It is needed before the registration, so the
    // count stays at 3 and the poisoned writer is not reached.
    const auto held = client.jobs().camera_control->lock();
    throw std::runtime_error("a holder fails");
  } catch (const std::runtime_error&) {
  }
  failed(client.start("redact_stream", live, records, std::nullopt, broker.calls()),
         "Vellumo Camera control is unavailable.");
  EXPECT_EQ(broker.registered.size(), 3U);
  EXPECT_TRUE(client.idle());
}

// The last argument fixes the clock at 1000 ms for both starts. The id local-1000 is still taken
// by the ended job, so the second start moves on to local-1001.
TEST(ProcessorWorker, AJobStartedInTheSameMillisecondGetsTheNextFreeId) {
  Client client;
  const auto first = client.start("redact_image", Json{{"input_path", "/in/a.png"}}, completes(), 1000);
  EXPECT_EQ(first.job_id, "local-1000");
  client.wait_for_end(first.job_id);
  const auto second = client.start("redact_image", Json{{"input_path", "/in/b.png"}}, completes(), 1000);
  EXPECT_EQ(second.job_id, "local-1001");
  client.wait_for_end(second.job_id);
  // The first record survives with its own request; with a shared id the second job would have
  // overwritten it.
  EXPECT_EQ(client.job("local-1000").payload["request"]["input_path"], "/in/a.png");
}

}  // namespace
