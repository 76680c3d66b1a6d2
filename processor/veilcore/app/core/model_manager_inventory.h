// Which on-demand model files a feature still lacks on this machine, with their download
// sizes, and the pieces the downloads share: targets, readiness tests, the pinned-model
// validators, digest normalisation, temporary names and the cancellation check.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "system/cancel.h"
#include "veilcore/app/core/model_manager.h"
#include "veilcore/app/core/model_manager_ultra_super.h"
#include "veilcore/app/core/shared_types.h"

namespace veilcore {

// The three inventories: the feature's assets that are not ready, in list order. Built anew on
// every call from the environment in force. With include_remote_sizes, each missing asset
// without a pinned size gets the size its server announces (one HEAD request each, in turn).
std::vector<ModelAssetInfo> missing_detection_model_assets(const Json& detection_model,
                                                           bool include_remote_sizes = false);
std::vector<ModelAssetInfo> missing_body_reid_model_assets(bool include_remote_sizes = false);
std::vector<ModelAssetInfo> missing_portrait_segmentation_model_assets(bool include_remote_sizes = false);

// aux3.enc in the shipped model folder while it holds the pinned model, else in the download
// folder.
std::filesystem::path body_reid_model_target();

// The shipped portrait model while it is ready, else portrait_segmentation.enc in the download
// folder (no release subfolder), whether or not a file lies there yet.
std::filesystem::path portrait_segmentation_model_target();

// Validators of the models whose downloads carry no pin of their own: the stored file must hold
// the pinned model (size, then SHA-256 of the model bytes). ModelDownloadError otherwise.
void validate_ultra_scrfd_model(const std::filesystem::path& path);
void validate_body_reid_model(const std::filesystem::path& path);

// ---- Module internals, declared for the downloads and for tests ---------------------------------

// The validator of a file that is held to its pinned model wherever it lies ("aux1_ultra.enc",
// "aux3.enc"); an empty function for any other file name.
ArtifactValidator _pinned_model_validator(std::string_view file_name);

// Whether `validate` accepts the file; a runtime error (ModelDownloadError included), an
// operating-system or file error, or a value error means no; anything else propagates.
bool _accepted_by(const ArtifactValidator& validate, const std::filesystem::path& path);

// "standard", "ultra" or "ultra_super" after normalize_detection_model.
std::vector<ModelAssetInfo> _detection_model_assets(const Json& detection_model);
std::vector<ModelAssetInfo> _body_reid_model_assets();
std::vector<ModelAssetInfo> _portrait_segmentation_model_assets();

bool _detection_asset_ready(const ModelAssetInfo& asset);
bool _body_reid_asset_ready(const ModelAssetInfo& asset);

// A regular file whose model bytes have the pinned portrait digest; false when the file cannot
// be read or its container is damaged. Reads and hashes on every call.
bool _portrait_segmentation_model_is_ready(const std::filesystem::path& path);

// The Content-Length of the final 2xx answer to a HEAD request (User-Agent "Vellumo/1.0",
// redirects followed); no value for an empty URL, any failure, another status, or a length that
// is absent, empty or not an integer. Never raises, never logs.
std::optional<std::int64_t> _remote_size_bytes(
    std::optional<std::string_view> url,
    std::chrono::milliseconds timeout = std::chrono::seconds(MODEL_SIZE_PROBE_TIMEOUT_SECONDS));

// The record itself when it has a size, else a copy with the size the server announces.
ModelAssetInfo _with_remote_size(const ModelAssetInfo& asset);

// The digest trimmed and lower-cased; ModelDownloadError when it is empty ("<label> model
// SHA-256 is not configured; set <env>") or not 64 hexadecimal digits ("<label> model SHA-256
// in <env> is invalid").
std::string _normalized_sha256(std::optional<std::string_view> value, std::string_view label,
                               std::string_view sha256_env_name);

// "<target name>.<process id>-<thread id>-<32 random hex digits>.tmp" beside `target`; nothing
// is created.
std::filesystem::path _portrait_model_temp_path(const std::filesystem::path& target);

// ModelDownloadCancelled ("Download cancelled.") when a source is given and is set.
void _raise_if_model_download_cancelled(const vsys::CancelSource* cancel_event);

}  // namespace veilcore
