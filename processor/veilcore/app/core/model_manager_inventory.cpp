/*
 * Decides which model files a feature needs and which of them still have to be fetched. Each
 * inventory builds its asset list afresh from the release entries, the configured URLs and the
 * current targets, then passes it through missing_of, which drops what the matching readiness
 * check accepts and can ask the server for unknown sizes. Validators report a bad file by
 * throwing; _accepted_by turns that into a yes or no for the readiness checks and for the download
 * engine. The helpers at the end, for digests, temporary names and cancellation, serve the
 * downloads.
 */
#include "veilcore/app/core/model_manager_inventory.h"

#include <unistd.h>

#include <cctype>

#include "system/errors.h"
#include "system/http_client.h"
#include "system/sha256.h"
#include "system/uuid.h"
#include "veilcore/app/core/detector_release.h"
#include "veilcore/app/utils/text_parsing.h"

namespace veilcore {

namespace fs = std::filesystem;

namespace {

// The result refers into `assets`, so the caller must keep that list alive while using it; a name
// not listed raises KeyError.
const ReleaseAsset& release_asset(const ReleaseAssets& assets, std::string_view name) {
  for (const auto& [file, asset] : assets) {
    if (file == name) return asset;
  }
  throw vsys::KeyError(std::string(name));
}

std::vector<ModelAssetInfo> missing_of(const std::vector<ModelAssetInfo>& assets, bool (*ready)(const ModelAssetInfo&),
                                       bool include_remote_sizes) {
  std::vector<ModelAssetInfo> missing;
  for (const auto& asset : assets) {
    // Only assets that fail the check reach the size probe, so an installed model costs no size
    // request; the order of the list is kept.
    if (ready(asset)) continue;
    missing.push_back(include_remote_sizes ? _with_remote_size(asset) : asset);
  }
  return missing;
}

bool portrait_asset_ready(const ModelAssetInfo& asset) { return _portrait_segmentation_model_is_ready(asset.target); }

bool is_lower_hex(std::string_view text) {
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

// ---- Asset lists ----------------------------------------------------------------------------------

std::vector<ModelAssetInfo> _detection_model_assets(const Json& detection_model) {
  const std::string tier = normalize_detection_model(detection_model);
  const auto release = ASSETS();
  // Size and digest stay unset for this asset, which makes _detection_asset_ready check the model
  // inside the file instead of the file itself.
  const auto ultra_face = [] {
    return ModelAssetInfo{"Ultra face detector", get_ultra_scrfd_model_url(),
                          _downloadable_model_target(ULTRA_SCRFD_MODEL()), std::string(ULTRA_SCRFD_MODEL_URL_ENV)};
  };
  if (tier == MODEL_ULTRA) {
    const auto& ultra = release_asset(release, ULTRA_YOLOX_MODEL().filename().string());
    return {ModelAssetInfo{"Ultra detector", get_ultra_model_url(), _downloadable_model_target(ULTRA_YOLOX_MODEL()),
                           std::string(ULTRA_MODEL_URL_ENV), ultra.size, ultra.sha256},
            ultra_face()};
  }
  if (tier == MODEL_ULTRA_SUPER) {
    const auto [size, sha256] = _ultra_super_protected_identity_for_platform();
    return {ModelAssetInfo{"Ultra Super detector", get_ultra_super_model_url(),
                           _ultra_super_download_target_for_platform(), std::string(ULTRA_SUPER_MODEL_URL_ENV), size,
                           sha256},
            ultra_face()};
  }
  // Unrecognised tier values end here too, since normalize_detection_model has already turned them
  // into "standard".
  const auto& standard = release_asset(release, STANDARD_YOLOX_MODEL().filename().string());
  return {ModelAssetInfo{"Standard detector", get_standard_model_url(), _downloadable_model_target(STANDARD_YOLOX_MODEL()),
                         std::string(STANDARD_MODEL_URL_ENV), standard.size, standard.sha256}};
}

std::vector<ModelAssetInfo> _body_reid_model_assets() {
  return {ModelAssetInfo{"Body ReID model", get_body_reid_model_url(), body_reid_model_target(),
                         std::string(BODY_REID_MODEL_URL_ENV)}};
}

std::vector<ModelAssetInfo> _portrait_segmentation_model_assets() {
  return {ModelAssetInfo{"Portrait segmentation model", get_portrait_segmentation_model_url(),
                         portrait_segmentation_model_target(), std::string(PORTRAIT_SEGMENTATION_MODEL_URL_ENV),
                         std::nullopt, get_portrait_segmentation_model_sha256()}};
}

// ---- Readiness ----------------------------------------------------------------------------------

void validate_ultra_scrfd_model(const fs::path& path) {
  // The pinned size and digest describe the model, not the stored file. Nothing is returned:
  // coming back without an exception means accepted.
  const std::string stored = _read_stored_model(path, "Ultra SCRFD");
  _checked_model_bytes(stored, "Ultra SCRFD", ULTRA_SCRFD_SOURCE_SIZE_BYTES(), ULTRA_SCRFD_SOURCE_SHA256());
}

void validate_body_reid_model(const fs::path& path) {
  const std::string stored = _read_stored_model(path, "Body ReID");
  _checked_model_bytes(stored, "Body ReID", BODY_REID_SOURCE_SIZE_BYTES(), BODY_REID_SOURCE_SHA256());
}

ArtifactValidator _pinned_model_validator(std::string_view file_name) {
  if (file_name == ULTRA_SCRFD_MODEL().filename().string()) return validate_ultra_scrfd_model;
  if (file_name == BODY_REID_MODEL().filename().string()) return validate_body_reid_model;
  // An empty validator means no content pin; _protected_model_is_ready then settles for a
  // non-empty regular file.
  return {};
}

// `validate` has to be set, which _protected_model_is_ready tests before calling. Exceptions
// outside the listed kinds, such as std::bad_alloc, still reach the caller instead of passing for
// a bad file.
bool _accepted_by(const ArtifactValidator& validate, const fs::path& path) {
  try {
    validate(path);
    return true;
  } catch (const vsys::RuntimeError&) {  // ModelDownloadError, or a release file's mismatch
    return false;
  } catch (const vsys::OSError&) {
    return false;
  } catch (const vsys::ValueError&) {
    return false;
  } catch (const std::filesystem::filesystem_error&) {
    return false;
  }
}

bool _detection_asset_ready(const ModelAssetInfo& asset) {
  if (asset.sha256) return matches_identity(asset.target, *asset.sha256, asset.size_bytes);
  // The ultra face detector has no stored-file pin; the model it holds is pinned.
  return _accepted_by(validate_ultra_scrfd_model, asset.target);
}

bool _body_reid_asset_ready(const ModelAssetInfo& asset) { return _accepted_by(validate_body_reid_model, asset.target); }

bool _portrait_segmentation_model_is_ready(const fs::path& path) {
  std::error_code error;
  if (!fs::is_regular_file(path, error)) return false;
  std::string model;
  try {
    model = read_model_bytes(path);
  } catch (const vsys::OSError&) {
    return false;
  } catch (const vsys::ValueError&) {
    return false;
  }
  // Hashing the unpacked ONNX bytes lets the integrity container and the plain file pass alike
  // when they hold the same model.
  return vsys::sha256_hex(model) == PORTRAIT_SEGMENTATION_SOURCE_SHA256();
}

// ---- Targets --------------------------------------------------------------------------------------

fs::path body_reid_model_target() { return _downloadable_model_target(BODY_REID_MODEL()); }

fs::path portrait_segmentation_model_target() {
  // The shipped file, when there is one, is read and hashed on each call and used only if it
  // verifies. Otherwise the path in the download folder is returned, whether or not a file is
  // there yet.
  if (_portrait_segmentation_model_is_ready(PORTRAIT_SEGMENTATION_MODEL())) return PORTRAIT_SEGMENTATION_MODEL();
  return _download_models_onnx_dir() / PORTRAIT_SEGMENTATION_MODEL().filename();
}

// ---- Inventories ----------------------------------------------------------------------------------

std::vector<ModelAssetInfo> missing_detection_model_assets(const Json& detection_model, bool include_remote_sizes) {
  return missing_of(_detection_model_assets(detection_model), _detection_asset_ready, include_remote_sizes);
}

std::vector<ModelAssetInfo> missing_body_reid_model_assets(bool include_remote_sizes) {
  return missing_of(_body_reid_model_assets(), _body_reid_asset_ready, include_remote_sizes);
}

std::vector<ModelAssetInfo> missing_portrait_segmentation_model_assets(bool include_remote_sizes) {
  return missing_of(_portrait_segmentation_model_assets(), portrait_asset_ready, include_remote_sizes);
}

// ---- Remote sizes ---------------------------------------------------------------------------------

std::optional<std::int64_t> _remote_size_bytes(std::optional<std::string_view> url, std::chrono::milliseconds timeout) {
  if (!url || url->empty()) return std::nullopt;
  try {
    const auto response = vsys::http::head(
        {.url = std::string(*url), .headers = {{"User-Agent", std::string(MODEL_DOWNLOAD_USER_AGENT)}}, .timeout = timeout});
    // An error reply can carry a length of its own, say 512 for an error page, which must not be
    // taken for the model's size.
    if (response.status < 200 || response.status > 299) return std::nullopt;
    const auto length = response.header("Content-Length");
    if (!length || length->empty()) return std::nullopt;
    return parse_int(*length);
  } catch (...) {
    // An unknown size is an answer here, whatever went wrong on the way.
    return std::nullopt;
  }
}

ModelAssetInfo _with_remote_size(const ModelAssetInfo& asset) {
  if (asset.size_bytes) return asset;
  // The members are const, so a filled-in size needs a new object. It stays without a value when
  // the probe fails.
  return ModelAssetInfo{asset.label, asset.url, asset.target, asset.url_env_name, _remote_size_bytes(asset.url),
                        asset.sha256};
}

// ---- Shared by the downloads ----------------------------------------------------------------------

std::string _normalized_sha256(std::optional<std::string_view> value, std::string_view label,
                               std::string_view sha256_env_name) {
  std::string candidate(strip_whitespace(value.value_or("")));
  // std::tolower is undefined for negative values other than EOF, which a plain char may hold,
  // hence the unsigned char step.
  for (auto& c : candidate) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (candidate.empty()) {
    throw ModelDownloadError(std::string(label) + " model SHA-256 is not configured; set " + std::string(sha256_env_name));
  }
  // SHA-256 has 256 bits at four per hex digit, hence 64; the length test matters because
  // is_lower_hex accepts shorter text, even none.
  if (candidate.size() != 64 || !is_lower_hex(candidate)) {
    throw ModelDownloadError(std::string(label) + " model SHA-256 in " + std::string(sha256_env_name) + " is invalid");
  }
  return candidate;
}

fs::path _portrait_model_temp_path(const fs::path& target) {
  // _remove_stale_download_files parses this layout, so both must change together: from
  // "1200-1204-<32 hex>.tmp" it reads process 1200 and keeps the file while that process lives, up
  // to the age limit.
  const std::string attempt = std::to_string(::getpid()) + "-" + std::to_string(::gettid()) + "-" + vsys::uuid4_hex();
  return target.parent_path() / (target.filename().string() + "." + attempt + ".tmp");
}

void _raise_if_model_download_cancelled(const vsys::CancelSource* cancel_event) {
  // A null source means the download cannot be cancelled. The flag is only polled, so a request
  // takes effect at the next call.
  if (cancel_event != nullptr && cancel_event->is_set()) throw ModelDownloadCancelled("Download cancelled.");
}

}  // namespace veilcore
