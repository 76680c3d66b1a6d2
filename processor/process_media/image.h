// The "redact_image" job: one image file redacted by the frame engine and written next to it
// or into the chosen folder; and the output naming rule that every export job shares.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "veilcore/app/core/shared_types.h"
#include "veilcore/app/services/frame_engine.h"
#include "veilcore/app/ui/blur_config.h"

namespace veilcore {

class ProcessorWorkerState;

// The request's `output_path` when non-empty; otherwise export `outputFolder` (else the input's
// folder) / `fileNamePrefix` + stem + `fileNameSuffix` (default "_blurred") + extension (".mp4"
// for "redact_video", else the input's own, else ".jpg"). Pure. A prefix or suffix that holds a
// path separator or NUL, or is "." or "..", is a vsys::ValueError.
std::filesystem::path output_path_for(const Json& request, const std::filesystem::path& input_path,
                                      std::string_view operation);

// vsys::ValueError when `output_path` is the input file itself (same file through any path).
void _refuse_output_onto_input(const std::filesystem::path& input_path, const std::filesystem::path& output_path);

// The request's `input_path` as text; vsys::ValueError when it is missing or empty.
std::string _request_input_path(const Json& request);

// Creates the output's folder with its parents (it stays even when the job then fails) and
// refuses an output onto the input itself.
void _make_output_folder(const std::filesystem::path& input_path, const std::filesystem::path& output_path);

// Before an export writes its output: the partial files that processors which died while
// writing left in the output's folder are removed, whatever output they were for.
void _remove_abandoned_outputs_beside(const std::filesystem::path& output_path);

// Whether the job keeps an existing output: no force flag, skipping asked for, and something
// already at the output path.
bool _keeps_existing_output(const Json& request, const std::filesystem::path& output_path);

// Whether the settings ask any detector to run.
bool _detection_requested(const BlurConfig& config);

// vsys::ValueError when detection was requested but no detector could run on the frame, so
// an unredacted picture is never written as a redacted one.
void _require_detector(const FrameResult& result, const BlurConfig& config);

// Runs the job and returns its RedactImageResult. `service` and `config` come from the worker
// (one-shot mode passes neither); the config's manual regions are replaced by the request's.
// Raises ProcessingCancelled when the cancel file appears; nothing is written then.
Json process_image(const Json& request, std::shared_ptr<FrameEngine> service = nullptr,
                   std::optional<BlurConfig> config = std::nullopt);

// The dispatcher's entry: with a worker state, the settings are built and the warm engine
// prepared first.
Json _redact_image_job(const Json& request, ProcessorWorkerState* worker_state);

}  // namespace veilcore
