// The job layer: its command line (the long-lived JSON-lines worker or one request), the
// worker loop, and the dispatch of each request by its operation to the job that runs it.
#pragma once

#include <filesystem>
#include <functional>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "process_media/worker_state.h"
#include "veilcore/app/core/shared_types.h"

namespace veilcore {

// The operation vocabulary of requests.
enum class ProcessingOperation {
  probe_live_source,
  prepare_model,
  preview_image,
  preview_video_frame,
  redact_image,
  redact_video,
  redact_batch,
  redact_stream,
};

std::optional<ProcessingOperation> processing_operation_from(std::string_view name);
std::string_view to_string(ProcessingOperation operation);

// Runs one request and returns its result object, or throws (ProcessingCancelled included).
// `worker_state` is null in one-shot mode. An entry does what its operation needs before the
// job itself (building the job's BlurConfig, readying the warm engine) and then runs the job.
using OperationHandler = std::function<Json(const Json& request, ProcessorWorkerState* worker_state)>;
using OperationHandlers = std::map<ProcessingOperation, OperationHandler>;

// The processor's own table. An operation whose job is not part of this build has no entry.
const OperationHandlers& default_operation_handlers();

// Routes the request by its `operation`. Throws ValueError "Unsupported operation: <op>" for
// an operation outside the vocabulary; errors of the handler reach the caller unchanged.
Json execute_request(const Json& request, ProcessorWorkerState* worker_state = nullptr,
                     const OperationHandlers& handlers = default_operation_handlers());

// The request's operation as text; "" when it is missing or empty.
std::string _request_operation(const Json& request);

// A copy of `result` carrying `job_id` (in place, or last) when the id is not empty.
Json _job_result(const std::string& job_id, const Json& result);

// Writes a result as one protocol line.
void _print_result(const Json& result);

// Reads worker commands line by line until a shutdown command, the end of `input` or an
// interrupt (SIGINT, SIGTERM); one result per job, none for the job an interrupt stopped.
// Returns 0; errors of the protocol stream or of start-up reach the caller.
int run_worker(std::istream& input, const OperationHandlers& handlers = default_operation_handlers());

// The job layer's command line (`args` holds the program path first): --worker, or --request
// <path or -> [--cancel-file <path>]. Returns 0, 1, 2 (usage error) or 130; after an interrupt,
// 128 and the signal's number, with no result written.
int process_media_main(const std::vector<std::string>& args,
                       const OperationHandlers& handlers = default_operation_handlers());

// ---- Start-up of the job layer ----

// A work folder the processor created itself; removed with everything in it when the owner
// goes, errors ignored.
class OwnedWorkFolder {
 public:
  explicit OwnedWorkFolder(std::filesystem::path path) : path_(std::move(path)) {}
  ~OwnedWorkFolder();
  OwnedWorkFolder(OwnedWorkFolder&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  OwnedWorkFolder& operator=(OwnedWorkFolder&& other) noexcept {
    std::swap(path_, other.path_);
    return *this;
  }
  OwnedWorkFolder(const OwnedWorkFolder&) = delete;
  OwnedWorkFolder& operator=(const OwnedWorkFolder&) = delete;

  const std::filesystem::path& path() const noexcept { return path_; }

 private:
  std::filesystem::path path_;
};

// The private Core ML work folder: VELLUMO_COREML_WORK_DIR when set (created, never removed),
// else a fresh "vellumo-coreml-" folder in the private runtime folder, returned as owned and,
// with `export_variable`, recorded in VELLUMO_COREML_WORK_DIR. TMPDIR points at it afterwards.
std::optional<OwnedWorkFolder> configure_coreml_work_folder(bool export_variable);

// The job layer's own work-folder step (it reuses the entry's folder through the variable).
std::optional<OwnedWorkFolder> _configure_macos_coreml_workspace();

// The engine package root among VELLUMO_ENGINE_PATH and <job layer folder>/engine: the first
// that holds `veilcore`, directly or under `src`. Engine components are built in, so the
// root is only reported.
std::optional<std::filesystem::path> _load_vellumo_engine(const std::optional<std::string>& engine_path,
                                                          const std::filesystem::path& job_layer_dir);

}  // namespace veilcore
