// What one processor output line does: to its job's record, to the page's events, to the asset
// scope and to the worker's device, without any process.
#include <gtest/gtest.h>

#include "client_fixture.h"
#include "processor_client/job_runner.h"

namespace {

using vellumo::Json;
using vellumo::ProcessingJob;
using vellumo::ProcessingJobs;

// Each test starts with one running job, "local-1", which has two real files on disk and holds the
// worker's claim. Lines are handled on the calling thread, so their effects can be checked as soon
// as line() returns.
class Messages : public ::testing::Test {
 protected:
  Messages() : shell_(webshell::Builder{}, webshell::Context{}) {
    record_ = std::make_shared<vellumo::LocalJobRecord>();
    // The payload starts with a request and a null result, so a test can see that a result line
    // fills the second and leaves the first.
    record_->job = vellumo::processing_job(true, "local-1", "redact_batch", "running", "batch", nullptr,
                                           Json{{"request", Json{{"items", 2}}}, {"result", nullptr}},
                                           "Processing started.");
    cancel_file_ = dir_.write("local-1.cancel", "cancel");
    control_file_ = dir_.write("local-1.recording.json", "{}");
    record_->cancel_file = cancel_file_;
    record_->control_file = control_file_;
    (**jobs_.jobs->lock())["local-1"] = record_;
    // A false answer here means that the claim was granted. Without it, the checks that a result
    // frees the worker would pass with nothing to free.
    EXPECT_FALSE(vellumo::claim_processing_job_with_kind(*jobs_.lifecycle, "local-1", vellumo::ClaimKind::processing));
  }

  // Feeds one line as the output reader does.
  void line(const Json& value) { line_text(value.dump()); }
  // Takes raw text so that tests can also send what a Json value cannot express, such as broken
  // JSON or invalid UTF-8.
  void line_text(std::string text) { vellumo::handle_processor_line(shell_, jobs_, device_, std::move(text)); }
  // Returns a copy, so a job fetched before a line does not show what that line changed; fetch it
  // again.
  ProcessingJob job() { return vellumo::get_processing_job(jobs_, "local-1"); }
  std::optional<vellumo::ProcessingDevice> device() { return **device_.lock(); }

  testsupport::TempDir dir_;
  webshell::FakeWebShell shell_;
  ProcessingJobs jobs_;
  vellumo::ProcessingDeviceSlot device_;
  std::shared_ptr<vellumo::LocalJobRecord> record_;
  std::filesystem::path cancel_file_;
  std::filesystem::path control_file_;
};

// Starts from a progress event for "local-1". Members passed in are added, and replace a default
// of the same name.
Json event(Json members) {
  Json line = {{"type", "event"}, {"event", "progress"}, {"job_id", "local-1"}};
  line.update(members);
  return line;
}

TEST_F(Messages, ProgressIsAFractionClampedToOne) {
  // Percentages are divided by 100 and then clamped: 42.5 gives 0.425, 150 gives 1.0 and -3 gives
  // 0.0. The cases share one record, so each starts from the value the previous one left; the text
  // "50" follows a 0.0 and still reads 0.0.
  const std::pair<Json, double> cases[] = {{42.5, 0.425}, {150, 1.0}, {-3, 0.0}, {"50", 0.0}, {100, 1.0}};
  for (const auto& [progress, fraction] : cases) {
    line(event({{"progress", progress}}));
    EXPECT_DOUBLE_EQ(job().progress, fraction) << progress;
  }
}

TEST_F(Messages, CountersTakeNonNegativeIntegersAndTimingsAnyNumber) {
  line(event({{"frames_processed", 5}, {"fps", 12}, {"total_frames", 90}}));
  // 2.0 is a whole number but is held as floating point, so it does not count as an integer and
  // the counter stays at 5.
  line(event({{"frames_processed", 2.0}}));
  // A negative count, a number sent as text and a message that is no text are each ignored,
  // leaving 5, 90 and the opening message. The job itself keeps running.
  line(event({{"frames_processed", -1}, {"total_frames", "91"}, {"message", 7}}));
  const auto j = job();
  EXPECT_EQ(j.frames_processed, 5u);
  EXPECT_EQ(j.total_frames, 90u);
  EXPECT_EQ(j.processing_fps, 12.0);
  EXPECT_EQ(j.message, "Processing started.");
  EXPECT_TRUE(j.ok);
  EXPECT_EQ(j.status, "running");
}

TEST_F(Messages, ANewBatchItemClearsThePreviousItemsFields) {
  // Fills every field that belongs to an item, so that the next index has something to clear.
  line(event({{"batch_index", 0}, {"batch_total", 2}, {"progress", 30}, {"message", "Item 1"},
              {"frames_processed", 4}, {"frames_written", 3}, {"total_frames", 10}, {"fps", 9.5},
              {"elapsed_sec", 1.5}, {"remaining_sec", 2.5}, {"regions_processed", 7},
              {"batch_media_id", "a"}, {"batch_media_name", "a.mp4"}, {"item_operation", "redact_video"}}));
  auto j = job();
  EXPECT_EQ(j.batch_index, 0u);
  EXPECT_EQ(j.current_item_name, "a.mp4");
  EXPECT_EQ(j.remaining_seconds, 2.5);

  // Going from index 0 to 1 clears the old item's fields first and then stores what this line
  // brings. In the other order its own frames_processed of 1 would be lost.
  line(event({{"batch_index", 1}, {"frames_processed", 1}}));
  j = job();
  EXPECT_EQ(j.batch_index, 1u);
  EXPECT_EQ(j.frames_processed, 1u);
  // These are optionals, so the check is that they are absent, not that they are zero.
  // frames_processed is left out because the new line supplied it.
  EXPECT_FALSE(j.frames_written || j.total_frames || j.processing_fps || j.elapsed_seconds || j.remaining_seconds ||
               j.regions_processed || j.current_media_id || j.current_item_name || j.item_operation);
  // The total, the progress and the message describe the batch as a whole and outlive the change
  // of item; the progress of 30 sent with item 0 still reads 0.3.
  EXPECT_EQ(j.batch_total, 2u);
  EXPECT_DOUBLE_EQ(j.progress, 0.3);
  EXPECT_EQ(j.message, "Item 1");

  line(event({{"frames_written", 1}}));
  // Repeating the current index is not a new item, so the frames_written stored just before
  // survives.
  line(event({{"batch_index", 1}, {"total_frames", 5}}));
  j = job();
  EXPECT_EQ(j.frames_written, 1u);
  EXPECT_EQ(j.total_frames, 5u);
}

TEST_F(Messages, ACompleteResultStoresTheLineRemovesTheFilesAndFreesTheWorker) {
  // Gives the job values that differ from those of a finished one, so the checks below can tell
  // what the result overwrote from what it left.
  line(event({{"progress", 40}, {"remaining_sec", 3.0}, {"batch_index", 1}}));
  const Json result = {{"ok", true}, {"output_path", "/out/a.png"}, {"job_id", "local-1"},
                       {"frames_processed", 8}, {"processing_fps", 4.0}, {"processing_time_sec", 2.0}};
  line(result);
  const auto j = job();
  EXPECT_TRUE(j.ok);
  EXPECT_EQ(j.status, "complete");
  EXPECT_EQ(j.progress, 1.0);
  // The result carries no message, so one is made from its output path.
  EXPECT_EQ(j.message, "Processing complete: /out/a.png");
  EXPECT_EQ(j.frames_processed, 8u);
  // Results name their timings differently from events: processing_time_sec ends up in the same
  // field as elapsed_sec.
  EXPECT_EQ(j.elapsed_seconds, 2.0);
  EXPECT_EQ(j.remaining_seconds, 3.0);  // results leave the item's position alone
  EXPECT_EQ(j.batch_index, 1u);
  // The whole line replaces the null result, while the request stays as it was.
  EXPECT_EQ(j.payload, Json({{"request", {{"items", 2}}}, {"result", result}}));
  EXPECT_FALSE(std::filesystem::exists(cancel_file_));
  EXPECT_FALSE(std::filesystem::exists(control_file_));
  EXPECT_FALSE(vellumo::active_processing_job_id(jobs_));
  EXPECT_TRUE(shell_.events().empty());
}

TEST_F(Messages, ResultStatusesAreStoredAsSentAndAnyResultEndsTheJobsHold) {
  // Without a status, ok false is stored as "failed". Progress jumps to 1.0 only in the case with
  // ok true; the two failures stay at 0.4, and a missing message keeps the earlier one.
  const struct {
    Json result;
    std::string status;
    double progress;
    std::string message;
  } cases[] = {
      {{{"ok", false}}, "failed", 0.4, "Processing started."},
      {{{"ok", false}, {"status", "cancelled"}, {"message", "Processing cancelled."}}, "cancelled", 0.4,
       "Processing cancelled."},
      // A word the processor invents is kept, but the job's files and its claim go all the same.
      {{{"ok", true}, {"status", "half-done"}, {"message", "Odd."}}, "half-done", 1.0, "Odd."},
  };
  for (const auto& c : cases) {
    // All cases share one record, and each result ends the job, removes its cancel file and drops
    // its claim. All of that is put back here, or the later cases would pass on what the first one
    // did.
    record_->job.status = "running";
    record_->job.progress = 0.4;
    record_->job.message = "Processing started.";
    record_->cancel_file = cancel_file_;
    dir_.write("local-1.cancel", "cancel");
    (*jobs_.lifecycle->lock())->active_job_id = "local-1";
    Json result = c.result;
    result["job_id"] = "local-1";
    line(result);
    const auto j = job();
    EXPECT_EQ(j.status, c.status);
    EXPECT_DOUBLE_EQ(j.progress, c.progress);
    EXPECT_EQ(j.message, c.message);
    EXPECT_FALSE(std::filesystem::exists(cancel_file_)) << c.status;
    EXPECT_FALSE(vellumo::active_processing_job_id(jobs_)) << c.status;
  }
}

TEST_F(Messages, LinesThatAreNeitherEventsNorResultsChangeNothing) {
  // Comparing the whole serialized job catches a change in any field it writes, not just in those
  // a test thought to name.
  const std::string before = vellumo::write_reply(job());
  // The text "true" is not a boolean, so the line is no result, even with a status and the right
  // job id.
  line({{"ok", "true"}, {"status", "complete"}, {"job_id", "local-1"}, {"operation", "redact_stream"}});
  line({{"type", "event"}, {"ok", true}, {"status", "complete"}, {"job_id", "local-2"}});
  line({{"ok", true}, {"job_id", 1}});
  line_text("not json at all");
  // The byte 0xff cannot occur in UTF-8. The line would otherwise be a valid result for this job,
  // so it must be dropped as a whole.
  line_text("{\"ok\": true, \"job_id\": \"local-1\", \"message\": \"\xff\"}");
  // This one is valid JSON, but an array and not an object.
  line_text("[1, 2]");
  EXPECT_EQ(vellumo::write_reply(job()), before);
  EXPECT_EQ(vellumo::active_processing_job_id(jobs_), "local-1");
  EXPECT_TRUE(shell_.events().empty());
  // A bad line never stops what follows.
  line({{"ok", true}, {"job_id", "local-1"}});
  EXPECT_EQ(job().status, "complete");
}

TEST_F(Messages, PreviewsAndLiveLinesAreForwardedUnchanged) {
  // An empty event means nothing is sent. Video previews go out with or without an operation,
  // while live lines need exactly "redact_stream", capitals included. None of the lines names a
  // job, so forwarding does not depend on finding a record.
  const struct {
    std::string text;
    std::optional<std::string> event;
  } cases[] = {
      {R"({"type": "event", "event": "video_preview", "operation": "redact_video", "frame": "data:x"})",
       "vellumo-video-preview"},
      {R"({"type": "event", "event": "video_preview"})", "vellumo-video-preview"},
      {R"({"type": "event", "event": "live_frame", "operation": "redact_stream", "frame_src": "data:y"})",
       "vellumo-live-frame"},
      {R"({"type": "event", "event": "live_frame", "operation": "redact_video"})", std::nullopt},
      {R"({"type": "event", "event": "started", "operation": "redact_stream"})", "vellumo-live-status"},
      {R"({"type": "event", "event": "progress", "operation": "redact_stream", "progress": 2})", "vellumo-live-status"},
      {R"({"type": "event", "event": "live_settings", "operation": "redact_stream"})", "vellumo-live-status"},
      {R"({"type": "event", "event": "live_background_blur", "operation": "redact_stream"})", "vellumo-live-status"},
      {R"({"type": "event", "event": "live_recording", "operation": "redact_stream"})", "vellumo-live-recording"},
      {R"({"type": "event", "event": "live_virtual_camera", "operation": "redact_stream"})",
       "vellumo-live-virtual-camera"},
      {R"({"type": "event", "event": "model_ready", "operation": "redact_stream"})", std::nullopt},
      {R"({"type": "event", "event": 3, "operation": "redact_stream"})", std::nullopt},
      {R"({"ok": false, "status": "cancelled", "operation": "redact_stream"})", "vellumo-live-status"},
      {R"({"type": "result", "ok": true, "operation": "redact_stream"})", "vellumo-live-status"},
      {R"({"ok": "true", "operation": "redact_stream"})", std::nullopt},
      {R"({"ok": true, "operation": "Redact_Stream"})", std::nullopt},
      {R"({"type": "event", "event": "progress", "operation": "redact_batch"})", std::nullopt},
  };
  for (const auto& c : cases) {
    // The shell keeps the events of earlier cases, so each case is judged by how much the list
    // grows.
    const auto before = shell_.events().size();
    line_text(c.text);
    const auto events = shell_.events();
    if (!c.event) {
      EXPECT_EQ(events.size(), before) << c.text;
      continue;
    }
    ASSERT_EQ(events.size(), before + 1) << c.text;
    EXPECT_EQ(events.back().event, *c.event);
    // The text is compared byte for byte. Parsing the line and writing it out again would change
    // its spacing and fail here.
    EXPECT_EQ(events.back().json, c.text);
  }
}

TEST_F(Messages, FilesALineNamesAreAdmittedWhereverTheyAre) {
  const auto output = dir_.write("out/a.png", "png");
  const auto preview = dir_.write("out/a-preview.jpg", "jpg");
  const auto item = dir_.write("out/b.mp4", "mp4");
  const auto nested = dir_.write("out/c.png", "png");
  // The link leads to b.mp4, and the line names only the link, so the admitted entry must be the
  // resolved target.
  std::filesystem::create_symlink(item, dir_ / "link.mp4");
  dir_.mkdir("out/folder");
  // Output and preview paths are picked up at the top level, in results and in the items nested
  // there. The missing file, the folder and the entry that is no object are passed over without
  // stopping the rest. c.png is named twice but expected once.
  line({{"ok", true},
        {"job_id", "local-9"},  // an unknown job still opens its files
        {"output_path", output.string()},
        {"preview_output_path", preview.string()},
        {"results", Json::array({Json{{"output_path", (dir_ / "link.mp4").string()},
                                      {"items", Json::array({Json{{"preview_output_path", nested.string()}}})}},
                                 Json{{"output_path", (dir_ / "out/missing.png").string()}},
                                 Json{{"output_path", (dir_ / "out/folder").string()}}, "not an object"})},
        {"items", Json{{"output_path", nested.string()}}}});
  const auto admitted = shell_.asset_scope().files();
  // Paths are compared in canonical form and in the order the line names them: output, preview,
  // the link's target, then the nested file.
  const std::vector<std::filesystem::path> expected = {
      std::filesystem::canonical(output), std::filesystem::canonical(preview), std::filesystem::canonical(item),
      std::filesystem::canonical(nested)};
  EXPECT_EQ(admitted, expected);
  EXPECT_TRUE(shell_.asset_scope().directories().empty());
}

TEST_F(Messages, AReportedDeviceIsStoredOnlyWhenWellFormed) {
  // The cases build on one another, because a refused line must leave the device stored before it:
  // the unknown kind "npu" and the blank provider both keep the earlier GPU. Kinds are trimmed and
  // lower-cased. A CPU is stored as "CPU" even when the line calls it "Xeon", while a GPU keeps
  // its trimmed name and falls back to "GPU" when that is blank.
  const struct {
    Json line;
    std::optional<std::array<std::string, 3>> device;  // kind, name, provider after the line
  } cases[] = {
      {{{"processingDevice", {{"kind", " CPU "}, {"name", "Xeon"}, {"provider", " CPUExecutionProvider "}}}},
       std::array<std::string, 3>{"cpu", "CPU", "CPUExecutionProvider"}},
      {{{"type", "event"}, {"processing_device", {{"kind", "gpu"}, {"name", " "}, {"provider", "CoreMLExecutionProvider"}}}},
       std::array<std::string, 3>{"gpu", "GPU", "CoreMLExecutionProvider"}},
      {{{"processing_device", {{"kind", "npu"}, {"name", "N"}, {"provider", "P"}}}},
       std::array<std::string, 3>{"gpu", "GPU", "CoreMLExecutionProvider"}},
      {{{"processing_device", {{"kind", "cpu"}, {"provider", "  "}}}},
       std::array<std::string, 3>{"gpu", "GPU", "CoreMLExecutionProvider"}},
      // The snake_case member wins even when the camelCase one is well formed.
      {{{"processing_device", {{"kind", 1}}}, {"processingDevice", {{"kind", "cpu"}, {"provider", "CPU"}}}},
       std::array<std::string, 3>{"gpu", "GPU", "CoreMLExecutionProvider"}},
      {{{"processing_device", {{"kind", "GPU"}, {"name", " M-chip "}, {"provider", "CoreMLExecutionProvider"}}}},
       std::array<std::string, 3>{"gpu", "M-chip", "CoreMLExecutionProvider"}},
  };
  // The slot must start empty, or the first case could pass on a device that was already there.
  EXPECT_FALSE(device());
  for (const auto& c : cases) {
    line(c.line);
    const auto stored = device();
    ASSERT_TRUE(stored) << c.line;
    EXPECT_EQ((std::array<std::string, 3>{stored->kind, stored->name, stored->provider}), *c.device) << c.line;
  }
}

}  // namespace
