/*
 * Makes detector and body ReID model files available, downloading them when needed. Each model is
 * a constant row of functions, and ensure_row turns a row and the caller's options into one call
 * of _ensure_protected_model. A detection tier is a list of such rows, worked through in order.
 * The prepare and download functions use the same rows and differ only in whether progress and
 * cancellation are passed on.
 */
#include "veilcore/app/core/model_manager_provisioning.h"

#include "veilcore/app/core/detector_release.h"
#include "veilcore/app/core/model_manager_inventory.h"

namespace veilcore {

namespace fs = std::filesystem;

namespace {

// One downloadable model: its label, first URL setting, and how its URL, target and check are
// worked out (each anew on every call, from the environment and pins in force).
struct ModelRow {
  std::string_view label;
  std::string_view url_env_name;
  // These are plain function pointers, so a lambda in a row must not capture anything. Holding
  // functions instead of results also means that no setting is read when the constants are
  // initialised.
  std::string (*url)();
  fs::path (*target)();
  ArtifactValidator (*validator)();
};

// Captures an owned copy of the name: the callers pass a view of a temporary string, which is gone
// by the time the validator runs.
ArtifactValidator release_validator(std::string_view name) {
  return [file = std::string(name)](const fs::path& path) { validate_asset(path, file); };
}

const ModelRow STANDARD_ROW{
    "Standard detector", STANDARD_MODEL_URL_ENV, get_standard_model_url,
    [] { return _downloadable_model_target(STANDARD_YOLOX_MODEL()); },
    [] { return release_validator(STANDARD_YOLOX_MODEL().filename().string()); }};

const ModelRow ULTRA_YOLOX_ROW{
    "ultra YOLOX", ULTRA_MODEL_URL_ENV, get_ultra_model_url,
    [] { return _downloadable_model_target(ULTRA_YOLOX_MODEL()); },
    [] { return release_validator(ULTRA_YOLOX_MODEL().filename().string()); }};

// Target and check both come from platform functions, where the rows above name one fixed file.
// The two must agree on the file, or a good download would be refused.
const ModelRow ULTRA_SUPER_ROW{
    "ultra super", ULTRA_SUPER_MODEL_URL_ENV, [] { return get_ultra_super_model_url(); },
    [] { return _ultra_super_download_target_for_platform(); },
    [] { return _ultra_super_artifact_validator_for_platform(); }};

// Held to their pinned models too, so a cut-short or substituted file is never taken for them.
const ModelRow ULTRA_SCRFD_ROW{
    "ultra SCRFD", ULTRA_SCRFD_MODEL_URL_ENV, get_ultra_scrfd_model_url,
    [] { return _downloadable_model_target(ULTRA_SCRFD_MODEL()); },
    [] { return ArtifactValidator(validate_ultra_scrfd_model); }};

// The target depends on whether the shipped file holds the pinned model, so the path can differ
// from one call to the next.
const ModelRow BODY_REID_ROW{
    "body ReID", BODY_REID_MODEL_URL_ENV, get_body_reid_model_url, body_reid_model_target,
    [] { return ArtifactValidator(validate_body_reid_model); }};

fs::path ensure_row(const ModelRow& row, const ModelEnsureOptions& options) {
  const fs::path target = options.dest ? *options.dest : row.target();
  // An empty URL falls back to the row's setting, unlike in the portrait download, where an empty
  // text counts as not configured. A given destination is used as it stands. Neither option
  // replaces the validator, so a file from a custom URL is held to the same check.
  const std::string url = options.url && !options.url->empty() ? *options.url : row.url();
  return _ensure_protected_model(row.label, url, row.url_env_name, target,
                                 {.progress_callback = options.progress_callback,
                                  .cancel_event = options.cancel_event,
                                  .artifact_validator = row.validator()});
}

// The ensure_* members a tier's asset set needs, in order.
std::vector<const ModelRow*> detection_rows(const Json& detection_model) {
  const std::string tier = normalize_detection_model(detection_model);
  if (tier == MODEL_ULTRA) return {&ULTRA_YOLOX_ROW, &ULTRA_SCRFD_ROW};
  if (tier == MODEL_ULTRA_SUPER) return {&ULTRA_SUPER_ROW, &ULTRA_SCRFD_ROW};
  // One download is enough here: the standard SCRFD file is not fetched, and
  // resolve_scrfd_model_path returns its shipped path directly. Any tier other than the two above
  // ends up in this case.
  return {&STANDARD_ROW};
}

// Handles the rows one after another, and the paths come back in row order. An exception from one
// row ends the loop: later rows are not tried and the caller gets no paths, though nothing here
// removes files already installed.
std::vector<fs::path> ensure_rows(const std::vector<const ModelRow*>& rows, const ModelDownloadControls& controls) {
  std::vector<fs::path> paths;
  for (const auto* row : rows) {
    paths.push_back(
        ensure_row(*row, {.progress_callback = controls.progress_callback, .cancel_event = controls.cancel_event}));
  }
  return paths;
}

}  // namespace

// This and the next four functions differ only in their row; the options can change the URL and
// the destination, not the label or the check.
fs::path ensure_standard_model(const ModelEnsureOptions& options) { return ensure_row(STANDARD_ROW, options); }
fs::path ensure_ultra_yolox_model(const ModelEnsureOptions& options) { return ensure_row(ULTRA_YOLOX_ROW, options); }
fs::path ensure_ultra_super_model(const ModelEnsureOptions& options) { return ensure_row(ULTRA_SUPER_ROW, options); }
fs::path ensure_ultra_scrfd_model(const ModelEnsureOptions& options) { return ensure_row(ULTRA_SCRFD_ROW, options); }
fs::path ensure_body_reid_model(const ModelEnsureOptions& options) { return ensure_row(BODY_REID_ROW, options); }

// May download before it returns, without progress reports or a way to cancel. The same holds for
// the other resolve functions when they reach an ensure function.
fs::path resolve_yolox_model_path(const Json& detection_model) {
  // The ultra_super tier's main detector is DEIMv2; its YOLOX path is the standard model's.
  if (normalize_detection_model(detection_model) == MODEL_ULTRA) return ensure_ultra_yolox_model();
  return ensure_standard_model();
}

fs::path resolve_scrfd_model_path(const Json& detection_model) {
  // The standard tier gets the shipped path as it is, with no check or download. Both ultra tiers
  // share one SCRFD model, matching the second entry of their rows.
  if (normalize_detection_model(detection_model) == MODEL_STANDARD) return STANDARD_SCRFD_MODEL();
  return ensure_ultra_scrfd_model();
}

fs::path resolve_deimv2_model_path() { return ensure_ultra_super_model(); }

fs::path resolve_body_reid_model_path() { return ensure_body_reid_model(); }

// The empty controls leave progress and cancellation unset; the files and their order are those of
// download_detection_model_assets for the same tier.
std::vector<fs::path> prepare_detection_model_assets(const Json& detection_model) {
  return ensure_rows(detection_rows(detection_model), {});
}

std::vector<fs::path> download_detection_model_assets(const Json& detection_model,
                                                      const ModelDownloadControls& controls) {
  return ensure_rows(detection_rows(detection_model), controls);
}

std::vector<fs::path> prepare_body_reid_model_assets() { return ensure_rows({&BODY_REID_ROW}, {}); }

std::vector<fs::path> download_body_reid_model_assets(const ModelDownloadControls& controls) {
  return ensure_rows({&BODY_REID_ROW}, controls);
}

}  // namespace veilcore
