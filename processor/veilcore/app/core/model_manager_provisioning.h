// Which file each on-demand detector and embedder model is, where it comes from and how it is
// accepted: the shipped copy when acceptable, else a download folder copy fetched on demand.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "veilcore/app/core/model_manager_download.h"
#include "veilcore/app/core/shared_types.h"

namespace veilcore {

// What every ensure_* function accepts; the fields may be given in this order or by name.
struct ModelEnsureOptions {
  std::optional<std::string> url = std::nullopt;  // instead of the settings; empty counts as absent
  std::optional<std::filesystem::path> dest = std::nullopt;  // the target, used as given
  ModelDownloadProgressCallback progress_callback = {};
  const vsys::CancelSource* cancel_event = nullptr;
};

// Each returns the target path holding a file its check accepts, downloading it when needed.
// core.enc and ultra.enc must match the detector release, ultra_super.enc the platform's pinned
// ultra-super file, aux1_ultra.enc and aux3.enc their pinned models.
std::filesystem::path ensure_standard_model(const ModelEnsureOptions& options = {});
std::filesystem::path ensure_ultra_yolox_model(const ModelEnsureOptions& options = {});
std::filesystem::path ensure_ultra_super_model(const ModelEnsureOptions& options = {});
std::filesystem::path ensure_ultra_scrfd_model(const ModelEnsureOptions& options = {});
std::filesystem::path ensure_body_reid_model(const ModelEnsureOptions& options = {});

// Resolvers the detectors and the frame engine call; any tier value is normalised first.
// "standard" and "ultra_super" resolve the standard YOLOX model, "ultra" the ultra one.
std::filesystem::path resolve_yolox_model_path(const Json& detection_model = Json(MODEL_STANDARD));
// "standard": the shipped aux1.enc, untested and never downloaded; otherwise the ultra SCRFD.
std::filesystem::path resolve_scrfd_model_path(const Json& detection_model = Json(MODEL_STANDARD));
std::filesystem::path resolve_deimv2_model_path();
std::filesystem::path resolve_body_reid_model_path();

// Every file a tier needs, in order; the first failure ends the call.
std::vector<std::filesystem::path> prepare_detection_model_assets(const Json& detection_model);
std::vector<std::filesystem::path> download_detection_model_assets(const Json& detection_model,
                                                                   const ModelDownloadControls& controls = {});
std::vector<std::filesystem::path> prepare_body_reid_model_assets();
std::vector<std::filesystem::path> download_body_reid_model_assets(const ModelDownloadControls& controls = {});

}  // namespace veilcore
