/*
 * Turns one still-picture request into a redacted file and supplies the path, skip and detector
 * checks around that job. process_image settles the paths first, may keep an output that is
 * already there, then reads, redacts and writes, looking for a cancellation between the stages. An
 * engine and settings can be handed in by a worker or are made on the way. Trouble is reported by
 * exception, so a returned result has "ok" true whether its status is "skipped" or "complete".
 */
#include "process_media/image.h"

#include <system_error>

#include "process_media/events.h"
#include "process_media/preview_support.h"
#include "process_media/regions.h"
#include "process_media/settings.h"
#include "process_media/still_image.h"
#include "process_media/values.h"
#include "process_media/worker_state.h"
#include "system/atomic_file.h"
#include "system/errors.h"
#include "system/paths.h"
#include "veilcore/app/ui/colour_profile.h"
#include "veilcore/app/ui/output_quality.h"

namespace veilcore {

namespace fs = std::filesystem;

namespace {

constexpr const char* kOperation = "redact_image";

// A name part from the settings, refused when it could leave the output folder.
std::string name_part(const Json* value, const char* fallback, const char* what) {
  // An empty value counts as unset, so a blank suffix setting still gives "_blurred".
  if (_is_empty(value)) return fallback;
  const std::string part = _text_form(*value);
  // A std::string can hold a NUL in its middle, where a system call would end the path. The dots
  // are refused only as the whole part: ".v2" passes, ".." does not.
  if (part.find('/') != std::string::npos || part.find('\0') != std::string::npos || part == "." || part == "..") {
    throw vsys::ValueError(std::string("The file name ") + what +
                           " must not contain a path separator or NUL, nor be \".\" or \"..\".");
  }
  return part;
}

void progress(const Json& request, int percent, const char* message) {
  _emit_progress(request, kOperation, percent, Json{{"message", message}});
}

Json result(const std::string& status, const fs::path& input, const fs::path& output, std::int64_t regions) {
  return Json{{"ok", true},
              {"status", status},
              {"operation", kOperation},
              {"input_path", input.string()},
              {"output_path", output.string()},
              {"regions_processed", regions}};
}

}  // namespace

fs::path output_path_for(const Json& request, const fs::path& input_path, std::string_view operation) {
  // An explicit path wins outright: the export settings are then not looked at, so a bad prefix
  // there raises nothing.
  if (const Json* explicit_path = _member(request, "output_path"); !_is_empty(explicit_path)) {
    return _path_value(*explicit_path, "output_path");
  }
  const Json& export_section = _section(_section(request, "settings"), "export");
  const Json* folder_value = _member(export_section, "outputFolder");
  // A bare input name has an empty parent path, so the output lands in the working directory.
  const fs::path folder =
      _is_empty(folder_value) ? input_path.parent_path() : _path_value(*folder_value, "settings.export.outputFolder");
  const std::string prefix = name_part(_member(export_section, "fileNamePrefix"), "", "prefix");
  const std::string suffix = name_part(_member(export_section, "fileNameSuffix"), "_blurred", "suffix");
  const std::string name = input_path.filename().string();
  const auto [stem, extension] = _split_file_name(name);
  // With default settings "a.png" becomes "a_blurred.png"; for "redact_video" "a.mov" becomes
  // "a_blurred.mp4".
  std::string output_extension(extension.empty() ? ".jpg" : extension);
  if (operation == "redact_video") output_extension = ".mp4";
  return folder / (prefix + std::string(stem) + suffix + output_extension);
}

void _refuse_output_onto_input(const fs::path& input_path, const fs::path& output_path) {
  std::error_code ec;
  // Compares the files themselves, not the spelling, so a link to the input is caught. For an
  // output that does not exist yet the call gives false or an error, and both let the job go on.
  if (fs::equivalent(input_path, output_path, ec) && !ec) {
    throw vsys::ValueError("The output path is the input file itself: " + output_path.string());
  }
}

bool _detection_requested(const BlurConfig& config) {
  if (config.manual_only) return false;
  // Head detection is an optional setting; left unset it counts as not asked for.
  return config.enable_face_detection || config.enable_head_detection.value_or(false) ||
         config.enable_body_detection || config.enable_plate_detection;
}

void _require_detector(const FrameResult& result, const BlurConfig& config) {
  if (!result.detector_available && _detection_requested(config)) {
    throw vsys::ValueError("No detector could run, so the output was not written.");
  }
}

std::string _request_input_path(const Json& request) {
  const Json* input_value = _member(request, "input_path");
  if (_is_empty(input_value)) throw vsys::ValueError("The request has no input_path.");
  return _path_value(*input_value, "input_path").string();
}

void _make_output_folder(const fs::path& input_path, const fs::path& output_path) {
  // A bare file name has no parent, and creating an empty path would fail.
  if (output_path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(output_path.parent_path(), ec);
    if (ec) {
      throw vsys::OSError("Could not create the output folder " + output_path.parent_path().string() + ": " +
                          ec.message() + ".");
    }
  }
  // Runs once the folders exist, because a path can be matched to a file only when every folder in
  // it resolves.
  _refuse_output_onto_input(input_path, output_path);
}

void _remove_abandoned_outputs_beside(const fs::path& output_path) {
  // Made absolute first, so that a bare file name gives the working directory rather than an empty
  // folder.
  vsys::remove_abandoned_partials_in(fs::absolute(output_path).parent_path());
}

bool _keeps_existing_output(const Json& request, const fs::path& output_path) {
  // The force flag outranks the skip setting, and the disk is asked only when both leave room for
  // skipping.
  return !_force_reprocess(request) &&
         _skip_existing(_section(request, "settings"), _section(request, "enterprise_payload")) &&
         vsys::entry_exists(output_path);
}

Json process_image(const Json& request, std::shared_ptr<FrameEngine> service, std::optional<BlurConfig> config) {
  const fs::path input_path = _request_input_path(request);
  const fs::path output_path = output_path_for(request, input_path, kOperation);
  // Must come before the skip test: an output path naming the input exists by definition and would
  // otherwise be reported as "skipped" instead of refused.
  _make_output_folder(input_path, output_path);
  if (_keeps_existing_output(request, output_path)) {
    Json skipped = result("skipped", input_path, output_path, 0);
    skipped["message"] = "Output already exists.";
    return skipped;
  }

  _check_cancelled(request);
  progress(request, 5, "Reading image");
  // The pixels are the file's own, so the file's profile still says what colours they are.
  const auto [image, colour_profile] = read_still_picture(input_path);
  if (!config) config = build_config(request);
  // Needs the decoded picture's size, and must be set before to_dict() hands the settings to the
  // engine.
  config->manual_blur_regions = _manual_regions_for_size(request, image.cols, image.rows);

  _check_cancelled(request);
  progress(request, 20, "Initializing model");
  service = _prepare_service(std::move(service), *config);

  _check_cancelled(request);
  progress(request, 50, "Redacting image");
  FrameResult frame = service->process_image(image, config->to_dict());
  // Stands before the write, so a refusal leaves whatever is at the output path as it was.
  _require_detector(frame, *config);
  const Json faces = frame.faces;
  const cv::Mat& output_image = _draw_debug_boxes_if_enabled(frame.processed_frame, faces, *config);

  _check_cancelled(request);
  // The check just above is the last one here; a cancellation that arrives later no longer stops
  // the write.
  _remove_abandoned_outputs_beside(output_path);
  if (const auto written = write_output_image(output_path, output_image, config->image_output_quality, colour_profile);
      !written) {
    const std::string message = "Failed to write output image: " + output_path.string();
    throw vsys::ValueError(written.out_of_space ? message + ". " + not_enough_space_for(output_path) : message);
  }
  progress(request, 100, "Image complete");
  return result("complete", input_path, output_path, frame.total_faces);
}

Json _redact_image_job(const Json& request, ProcessorWorkerState* worker_state) {
  if (!worker_state) return process_image(request);
  // The engine is chosen from these settings, so they are built first and moved only after
  // service_for has read them. process_image then finds them set and does not build them again.
  BlurConfig config = build_config(request);
  std::shared_ptr<FrameEngine> service = worker_state->service_for(config);
  return process_image(request, std::move(service), std::move(config));
}

}  // namespace veilcore
