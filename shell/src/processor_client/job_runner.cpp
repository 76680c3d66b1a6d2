/*
 * Carries a processing job from the page's request to its recorded end. A start checks the input
 * and the installed processor, prepares the job's files, claims the single worker, records the job
 * and only then writes the command. After that the worker's output drives the job: a parsed line
 * opens the files it names, updates the device, is merged into the job's record by id and may be
 * passed on to the page. The record is shared state changed under the job table's lock; the claim
 * and the camera registration have their own locks. A result closes the record first and releases
 * the worker last.
 */
#include "processor_client/job_runner.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <system_error>

#include "live_control/live_control_file.h"
#include "live_control/live_recordings.h"
#include "live_control/macos_virtual_camera.h"
#include "processor_client/job_table.h"
#include "processor_client/local_processor_paths.h"
#include "processor_client/processor_lifecycle.h"
#include "processor_client/processor_request.h"
#include "system/errors.h"
#include "system/logging.h"
#include "system/runtime_dir.h"

namespace vellumo {
namespace fs = std::filesystem;

namespace {

const vsys::Logger& logger() { return vsys::get_logger("job_runner"); }

constexpr const char* kNeedsFilePath =
    "Local processing needs a real file path. Use the desktop file picker instead of browser-only file drop.";
constexpr const char* kNotConfigured =
    "Local processor is not configured. Vellumo needs its processing engine in services/local-processor/engine and "
    "the VellumoProcessor runtime in services/local-processor/runtime inside the app's resources.";

// The pointer refers into `object` and is valid only as long as that value lives unchanged. A
// value that is not an object has no members to find, so it gives null instead of an exception.
const Json* member(const Json& object, const char* key) {
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

// A missing key and a value of another type both count as different; nothing is converted to text
// for the comparison.
bool text_is(const Json& object, const char* key, std::string_view value) {
  const Json* found = member(object, key);
  return found && found->is_string() && found->get_ref<const std::string&>() == value;
}

// The value rules of every update: a counter takes only a non-negative integer, a timing any
// number, a text field only a string; anything else leaves the field as it was.
void take_counter(std::optional<std::uint64_t>& field, const Json& line, const char* key) {
  const Json* value = member(line, key);
  if (!value) return;
  // The parser stores non-negative integers as unsigned, and the second branch accepts signed
  // values that are not below zero. Both -1 and 3.0 fail the two tests, so the field keeps its
  // value.
  if (value->is_number_unsigned()) {
    field = value->get<std::uint64_t>();
  } else if (value->is_number_integer() && value->get<std::int64_t>() >= 0) {
    field = static_cast<std::uint64_t>(value->get<std::int64_t>());
  }
}

void take_number(std::optional<double>& field, const Json& line, const char* key) {
  const Json* value = member(line, key);
  if (value && value->is_number()) field = value->get<double>();
}

void take_text(std::optional<std::string>& field, const Json& line, const char* key) {
  const Json* value = member(line, key);
  if (value && value->is_string()) field = value->get<std::string>();
}

bool is_event(const Json& line) { return text_is(line, "type", "event"); }

// A line typed "event" is never a result, even when it carries "ok". The boolean check here is
// what lets apply_result read "ok" without testing it again.
bool is_result(const Json& line) {
  if (is_event(line)) return false;
  const Json* ok = member(line, "ok");
  return ok && ok->is_boolean();
}

// Returns the partial file of a recording the event finished, to be cleaned up afterwards.
std::optional<fs::path> apply_event(LocalJobRecord& record, const Json& line) {
  ProcessingJob& job = record.job;
  std::optional<double> progress;
  take_number(progress, line, "progress");
  // The worker reports percent and the record keeps a fraction: 42 becomes 0.42, while 130 and -5
  // are held to 1.0 and 0.0. A line without the key leaves the old progress.
  if (progress) job.progress = std::clamp(*progress / 100.0, 0.0, 1.0);

  std::optional<std::uint64_t> batch_index;
  take_counter(batch_index, line, "batch_index");
  // An empty index differs from every number, so the first indexed event clears the fields too.
  // Going from item 2 to item 3 clears them, and a second event for item 3 does not. This has to
  // run before the reads below, or it would wipe the values that came with this very line.
  if (batch_index && job.batch_index != batch_index) {
    // A new item: nothing of the previous one's counters and names carries over.
    job.frames_processed.reset();
    job.frames_written.reset();
    job.total_frames.reset();
    job.processing_fps.reset();
    job.elapsed_seconds.reset();
    job.remaining_seconds.reset();
    job.regions_processed.reset();
    job.current_media_id.reset();
    job.current_item_name.reset();
    job.item_operation.reset();
  }
  take_counter(job.frames_processed, line, "frames_processed");
  take_counter(job.frames_written, line, "frames_written");
  take_counter(job.total_frames, line, "total_frames");
  take_number(job.processing_fps, line, "fps");
  take_number(job.elapsed_seconds, line, "elapsed_sec");
  take_number(job.remaining_seconds, line, "remaining_sec");
  take_counter(job.regions_processed, line, "regions_processed");
  take_counter(job.batch_total, line, "batch_total");
  take_text(job.current_media_id, line, "batch_media_id");
  take_text(job.current_item_name, line, "batch_media_name");
  take_text(job.item_operation, line, "item_operation");
  take_text(job.message, line, "message");
  if (batch_index) job.batch_index = batch_index;

  // An ended item is kept for the batch's record and no longer counts as running. The early return
  // also keeps an "item_output_path" in the same line from being noted as an output still being
  // written.
  if (text_is(line, "event", "batch_item_result")) {
    const Json* result = member(line, "result");
    if (result && result->is_object()) record.finished_items.push_back(*result);
    record.running_item_output.reset();
    return std::nullopt;
  }
  if (const Json* output = member(line, "item_output_path"); output && output->is_string()) {
    // A relative path would depend on the working directory, so it is passed over and the earlier
    // value stays.
    const fs::path path = output->get<std::string>();
    if (path.is_absolute()) record.running_item_output = path;
  }

  if (!text_is(line, "event", "live_recording")) return std::nullopt;
  const Json* status = member(line, "status");
  if (!status || !status->is_string()) return std::nullopt;
  const auto& word = status->get_ref<const std::string&>();
  // The paths the worker reports are kept only if they pass validation against this record; a
  // refused pair leaves the active recording as it was.
  if (word == "recording") {
    if (auto paths = validated_live_recording_paths(record, line)) record.active_recording = std::move(*paths);
  } else if ((word == "saved" || word == "failed") && record.active_recording &&
             live_recording_event_matches(record.active_recording->final_path, line)) {
    // The exchange empties the record's recording while handing out its partial path, so a
    // repeated "saved" or "failed" finds nothing active and starts no second clean-up.
    return std::exchange(record.active_recording, std::nullopt)->partial_path;
  }
  return std::nullopt;
}

// Any result is the job's last line, whatever its status word: the job's files go and its
// recording is taken for clean-up (returned).
std::optional<fs::path> apply_result(LocalJobRecord& record, const Json& line) {
  ProcessingJob& job = record.job;
  job.ok = line.at("ok").get<bool>();
  const Json* status = member(line, "status");
  // Without a text status, "ok" decides: true gives "complete" and false gives "failed".
  job.status = status && status->is_string() ? status->get<std::string>() : job.ok ? "complete" : "failed";
  // A job that did not succeed keeps the progress it had reached.
  if (job.ok) job.progress = 1.0;
  take_counter(job.frames_processed, line, "frames_processed");
  take_counter(job.frames_written, line, "frames_written");
  take_counter(job.total_frames, line, "total_frames");
  take_counter(job.regions_processed, line, "regions_processed");
  // A result names its timings differently from an event: "processing_fps" and
  // "processing_time_sec" here, "fps" and "elapsed_sec" there. Both end in the same two fields.
  take_number(job.processing_fps, line, "processing_fps");
  take_number(job.elapsed_seconds, line, "processing_time_sec");
  const Json* message = member(line, "message");
  const Json* output = member(line, "output_path");
  // The line's own message wins, then the output path of a successful job. With neither, the
  // message of the last event stays.
  if (message && message->is_string()) {
    job.message = message->get<std::string>();
  } else if (job.ok && output && output->is_string()) {
    job.message = "Processing complete: " + output->get<std::string>();
  }
  // The request stored at the start is carried over, so the final payload holds both what was
  // asked and the whole result line, which replaces the null placed there at the start.
  Json request = job.payload.is_object() && job.payload.contains("request") ? job.payload["request"] : Json();
  job.payload = Json{{"request", std::move(request)}, {"result", line}};

  remove_job_files(record);
  record.recording_output_dir.reset();
  record.running_item_output.reset();
  // The path is returned instead of being cleaned up here because the caller still holds the table
  // lock.
  if (auto recording = std::exchange(record.active_recording, std::nullopt)) return recording->partial_path;
  return std::nullopt;
}

void allow_output_file(webshell::App& app, const Json& line, const char* key) {
  const Json* path = member(line, key);
  // The scope admits only existing regular files (links followed); anything else is passed over.
  if (path && path->is_string()) app.asset_scope().allow_file(path->get_ref<const std::string&>());
}

// Entries go back through allow_processor_output_assets, so lists nested inside an entry are
// followed as well. An entry that is not an object is ignored there.
void allow_each(webshell::App& app, const Json& line, const char* key) {
  const Json* entries = member(line, key);
  if (!entries || !entries->is_array()) return;
  for (const Json& entry : *entries) allow_processor_output_assets(app, entry);
}

// Chooses the page event for a "redact_stream" line; nothing means the line is not forwarded. Four
// kinds of worker event share the status name, and an unknown event name is dropped.
std::optional<const char*> live_event_name(const Json& line) {
  if (!text_is(line, "operation", "redact_stream")) return std::nullopt;
  const Json* type = member(line, "type");
  if (type && type->is_string() && type->get_ref<const std::string&>() == "event") {
    const Json* event = member(line, "event");
    if (!event || !event->is_string()) return std::nullopt;
    const auto& name = event->get_ref<const std::string&>();
    if (name == "started" || name == "progress" || name == "live_settings" || name == "live_background_blur") {
      return "vellumo-live-status";
    }
    if (name == "live_frame") return "vellumo-live-frame";
    if (name == "live_recording") return "vellumo-live-recording";
    if (name == "live_virtual_camera") return "vellumo-live-virtual-camera";
    return std::nullopt;
  }
  // Only lines that are not events get here, so a boolean "ok", true or false, marks the live
  // job's result, and it reaches the page as a status.
  const Json* ok = member(line, "ok");
  if (ok && ok->is_boolean()) return "vellumo-live-status";
  return std::nullopt;
}

// A page that cannot be told misses this event only; the job goes on.
void emit_quietly(webshell::App& app, const char* event, const std::string& text) {
  try {
    app.emit(event, text);
  } catch (const std::exception& error) {
    logger().warning("Could not send %s to the page: %s", event, error.what());
  }
}

// Builds a reply that echoes the request with its payload as received, not wrapped under "request"
// as in a recorded job. It does not touch the job table.
ProcessingJob as_sent(const ProcessingJobRequest& request, const std::string& id, const char* status,
                      std::string message) {
  return processing_job(false, id, request.operation, status, request.media_id, request.settings, request.payload,
                        std::move(message));
}

// The live job's wish for the virtual camera: true only for the JSON value true.
bool virtual_camera_wanted(const Json& payload) {
  if (!payload.is_object()) return false;
  auto found = payload.find("virtual_camera_enabled");
  // The second spelling is read only when the first is absent: a "virtual_camera_enabled" of false
  // or null wins over a "virtualCameraEnabled" of true.
  if (found == payload.end()) found = payload.find("virtualCameraEnabled");
  return found != payload.end() && found->is_boolean() && found->get<bool>();
}

void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

// The next free "local-<ms>": jobs started in the same millisecond keep their own records.
std::string free_local_job_id(const ProcessingJobs& jobs, std::uint64_t start_ms) {
  // With "local-1000" and "local-1001" in the table, a start at 1000 gets "local-1002". The lock
  // is let go on return, so the caller can lock the table again.
  const auto table = lock_job_table(jobs);
  std::string id = job_id("local", start_ms);
  while (table->count(id)) id = job_id("local", ++start_ms);
  return id;
}

}  // namespace

ProcessingJob start_local_processing_job(webshell::App& app, const ProcessingJobs& jobs,
                                         const ProcessingJobRequest& request, std::uint64_t start_ms,
                                         const CameraBrokerCalls& broker) {
  // Until the claim succeeds, a refusal leaves no record behind. Once it has succeeded, an error
  // must also give the claim back and end the record, which the last steps of this function do.
  const std::string id = free_local_job_id(jobs, start_ms);
  const std::string& operation = request.operation;
  const Json payload = request.payload;

  const auto input_path = job_input_path(payload);
  // Batch and stream jobs may go on without a single input path. Other operations stop here,
  // before a file is written or the worker is claimed.
  if (!input_path && operation != "redact_batch" && operation != "redact_stream") {
    return as_sent(request, id, "blocked", kNeedsFilePath);
  }
  const auto paths = local_processor_paths(app);
  if (!paths) return as_sent(request, id, "blocked", kNotConfigured);

  // Cancel and control files live in the private runtime folder, never the shared one.
  fs::path runtime;
  try {
    runtime = vsys::private_runtime_dir();
  } catch (const vsys::Error& error) {
    return as_sent(request, id, "failed", std::string("Failed to run local processor worker: ") + error.what());
  }
  const fs::path cancel_file = runtime / (id + ".cancel");
  // The mere presence of this file asks the processor to stop, so one left over under the same id
  // would cancel the new job at once.
  remove_quietly(cancel_file);

  std::optional<fs::path> control_file;
  const bool live = operation == "redact_stream";
  // The wish for the camera counts only for a live job; on another operation it is ignored.
  const bool virtual_camera = live && virtual_camera_wanted(payload);
  if (live) {
    control_file = runtime / (id + ".recording.json");
    remove_quietly(*control_file);
    // The file gets its first content before the command that refers to it is sent. From here on,
    // each way out that ends the job has to remove it.
    if (const auto error = write_initial_live_control_file(*control_file, virtual_camera)) {
      return as_sent(request, id, "failed", "Failed to initialize live recording control: " + *error);
    }
  }

  const Json processor_request =
      build_local_processor_request(operation, input_path, request, payload, cancel_file, control_file);
  // This can block for a while when the previous job has ended but not yet released the worker. A
  // refused job has no record, so its control file is removed by hand.
  if (const auto refusal = claim_worker_after_ended_job(jobs, id, ClaimKind::processing)) {
    if (control_file) remove_quietly(*control_file);
    return as_sent(request, id, "blocked", *refusal);
  }

  const ProcessingJob snapshot = processing_job(true, id, operation, "running", request.media_id, request.settings,
                                                Json{{"request", payload}, {"result", nullptr}}, "Processing started.");
  {
    // The record must be in the table before the command is written, because output lines for an
    // unknown id are dropped. The block ends the lock before the worker is started, since handling
    // the worker's output takes the same lock.
    const auto table = lock_job_table(jobs);
    auto record = std::make_shared<LocalJobRecord>();
    record->job = snapshot;
    record->cancel_file = cancel_file;
    record->control_file = control_file;
    (*table)[id] = std::move(record);
  }

  std::optional<std::string> error;
  const WorkerStart started = get_or_start_local_processor_worker(app, jobs, *paths);
  if (!started.worker) error = started.error;
  if (!error) {
    const LocalProcessorWorker& worker = *started.worker;
    const Json command{{"type", "process"}, {"job_id", id}, {"request", processor_request}};
    // Without the virtual camera the command is written straight away and the camera control lock
    // is not needed.
    if (!virtual_camera) {
      error = write_local_processor_command(*worker.stdin_writer, command);
    } else if (auto camera = jobs.camera_control->lock(); !camera) {
      error = "Vellumo Camera control is unavailable.";
    } else {
      // The camera control lock is held from the registration through the command's write.
      std::optional<std::int32_t> pid;
      // The child's lock lasts only for reading the pid and is released before the broker is
      // called.
      if (const auto child = worker.child->lock()) pid = static_cast<std::int32_t>((*child)->pid());
      if (!pid) {
        error = "local processor worker mutex poisoned";
      } else if (auto refused = register_macos_virtual_camera_worker(static_cast<std::uint32_t>(*pid), broker)) {
        error = std::move(refused);
      } else {
        error = write_local_processor_command(*worker.stdin_writer, command);
        // A failed write takes the registration back while the camera control lock is still held.
        if (error && *pid >= 1) broker.unregister_worker(*pid);
      }
    }
  }
  // The answer is the copy made before the command went out; by now the record in the table may
  // already show progress or a result.
  if (!error) return snapshot;

  // The failure steps: the record stays, "failed", and frees the worker for the next claim.
  const std::string message = "Failed to run local processor worker: " + *error;
  // The claim is released before the table is locked, so the two locks are not held together.
  take_active_worker_job(*jobs.lifecycle, id);
  const auto table = lock_job_table(jobs);
  const auto found = table->find(id);
  // The record may have been removed since it was inserted; the caller still gets the same failure
  // text, built from the request.
  if (found == table->end()) return as_sent(request, id, "failed", message);
  LocalJobRecord& record = *found->second;
  record.job.ok = false;
  record.job.status = "failed";
  record.job.message = message;
  remove_job_files(record);
  return record.job;
}

void handle_processor_line(webshell::App& app, const ProcessingJobs& jobs, ProcessingDeviceSlot& device,
                           std::string text) {
  ProcessorLine line;
  try {
    // The parser refuses text that is not UTF-8 as it refuses text that is not JSON.
    line.value = Json::parse(text);
  } catch (const Json::parse_error& error) {
    logger().warning("Skipped a local processor output line of %zu bytes that is not JSON: %s", text.size(),
                     error.what());
    return;
  }
  // The text is moved only after parsing, because the warning above still needs its length.
  line.text = std::move(text);
  // The files are admitted first, so a page that receives the line further down can already load
  // them.
  allow_processor_output_assets(app, line.value);
  update_processing_device(device, line.value);
  if (line.value.is_object()) {
    const Json* id = member(line.value, "job_id");
    // A line without a text "job_id" skips only this step; the two forwards below still look at
    // it.
    if (id && id->is_string()) apply_processor_message(jobs, id->get_ref<const std::string&>(), line.value);
  }
  emit_video_preview_event(app, line);
  emit_live_processor_event(app, line);
}

void apply_processor_message(const ProcessingJobs& jobs, const std::string& job_id, const Json& line) {
  if (!line.is_object()) return;
  // The event test goes first, so a line that could pass for both is merged as an event and does
  // not end the job.
  const bool event = is_event(line);
  const bool result = !event && is_result(line);
  if (!event && !result) return;
  std::optional<fs::path> finished_recording;
  {
    const auto table = lock_job_table(jobs);
    const auto found = table->find(job_id);
    if (found == table->end()) return;
    finished_recording = event ? apply_event(*found->second, line) : apply_result(*found->second, line);
  }
  // Outside the table lock: the clean-up may retry for seconds.
  if (finished_recording) cleanup_live_recording_partial(*finished_recording);
  // Only a result goes on to release the worker. During the clean-up above, a new start can meet
  // an ended record with its claim still held, and it then waits.
  if (!result) return;
  const auto camera = jobs.camera_control->lock();  // poisoned: on without it
  // The camera registration is dropped only if this job's claim was actually taken, so a late
  // result of another job leaves it alone.
  if (take_active_worker_job(*jobs.lifecycle, job_id)) unregister_active_macos_virtual_camera_worker(*jobs.worker);
}

void emit_video_preview_event(webshell::App& app, const ProcessorLine& line) {
  if (line.value.is_object() && is_event(line.value) && text_is(line.value, "event", "video_preview")) {
    emit_quietly(app, "vellumo-video-preview", line.text);
  }
}

// The page receives the worker's original text, not a new serialization of the parsed value.
void emit_live_processor_event(webshell::App& app, const ProcessorLine& line) {
  if (!line.value.is_object()) return;
  if (const auto name = live_event_name(line.value)) emit_quietly(app, *name, line.text);
}

void allow_processor_output_assets(webshell::App& app, const Json& line) {
  if (!line.is_object()) return;
  allow_output_file(app, line, "output_path");
  allow_output_file(app, line, "preview_output_path");
  allow_each(app, line, "items");
  // Both lists and the single result below lead back into this function, so the depth is bounded
  // by the nesting of the line itself.
  allow_each(app, line, "results");
  // A batch item's result as the item ends (event "batch_item_result").
  if (const Json* result = member(line, "result"); result && result->is_object()) {
    allow_processor_output_assets(app, *result);
  }
}

}  // namespace vellumo
