// The catalogue of model files: quality tiers, where each file is shipped or downloaded, the
// execution contracts and pins of the governed graphs, download URLs, and the model-file reader.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "system/errors.h"
#include "veilcore/app/core/shared_types.h"

namespace veilcore {

// ---- Tiers ----------------------------------------------------------------------------------

inline constexpr std::string_view MODEL_STANDARD = "standard";
inline constexpr std::string_view MODEL_ULTRA = "ultra";
inline constexpr std::string_view MODEL_ULTRA_SUPER = "ultra_super";
inline constexpr std::array<std::string_view, 3> VALID_DETECTION_MODELS = {MODEL_STANDARD, MODEL_ULTRA,
                                                                           MODEL_ULTRA_SUPER};

// The platform the processor was built for; only "win32" selects the DirectML graphs.
#if defined(_WIN32)
inline constexpr std::string_view BUILD_PLATFORM = "win32";
#elif defined(__APPLE__)
inline constexpr std::string_view BUILD_PLATFORM = "darwin";
#else
inline constexpr std::string_view BUILD_PLATFORM = "linux";
#endif

// ---- Model files (the shipped model folder, MODELS_DIR/"onnx", fixed on first use) -----------

const std::filesystem::path& MODELS_ONNX_DIR();
const std::filesystem::path& STANDARD_YOLOX_MODEL();      // core.enc
const std::filesystem::path& ULTRA_YOLOX_MODEL();         // ultra.enc
const std::filesystem::path& ULTRA_SUPER_COREML_MODEL();  // ultra_super.enc
const std::filesystem::path& ULTRA_SUPER_DML_MODEL();     // ultra_super_dml.enc, never shipped
const std::filesystem::path& STANDARD_SCRFD_MODEL();      // aux1.enc
const std::filesystem::path& ULTRA_SCRFD_MODEL();         // aux1_ultra.enc
const std::filesystem::path& BODY_REID_MODEL();           // aux3.enc
const std::filesystem::path& PLATE_YOLOX_MODEL();         // aux4.enc
const std::filesystem::path& PORTRAIT_SEGMENTATION_MODEL();  // portrait_segmentation.enc

// ---- Execution contracts: sizes are (width, height), input shapes (batch, channels, height, width)

using SizePair = std::array<std::int64_t, 2>;
using DimensionPin = std::pair<std::string_view, std::int64_t>;
using ProviderNodeCount = std::pair<std::string_view, std::int64_t>;

inline constexpr SizePair STANDARD_YOLOX_EXECUTION_INPUT_SIZE = {640, 480};
inline constexpr std::array<std::int64_t, 4> STANDARD_YOLOX_EXECUTION_INPUT_SHAPE = {1, 3, 480, 640};
inline constexpr std::array<std::int64_t, 3> STANDARD_YOLOX_EXECUTION_OUTPUT_SHAPE = {1, 6300, 9};
inline constexpr std::array<DimensionPin, 3> STANDARD_YOLOX_DIMENSION_OVERRIDES = {
    DimensionPin{"N", 1}, DimensionPin{"H", 480}, DimensionPin{"W", 640}};

inline constexpr SizePair PLATE_YOLOX_EXECUTION_INPUT_SIZE = {640, 640};
inline constexpr std::array<std::int64_t, 4> PLATE_YOLOX_EXECUTION_INPUT_SHAPE = {1, 3, 640, 640};
inline constexpr std::array<std::int64_t, 3> PLATE_YOLOX_EXECUTION_OUTPUT_SHAPE = {1, 8400, 6};
inline constexpr std::array<DimensionPin, 1> PLATE_YOLOX_DML_DIMENSION_OVERRIDES = {DimensionPin{"batch", 1}};

inline constexpr SizePair ULTRA_SUPER_EXECUTION_INPUT_SIZE = {640, 640};
inline constexpr std::array<std::int64_t, 4> ULTRA_SUPER_EXECUTION_INPUT_SHAPE = {1, 3, 640, 640};
inline constexpr std::array<std::int64_t, 3> ULTRA_SUPER_EXECUTION_OUTPUT_SHAPE = {1, 1240, 6};
inline constexpr std::array<ProviderNodeCount, 2> ULTRA_SUPER_COREML_PROVIDER_NODE_COUNTS = {
    ProviderNodeCount{"CoreMLExecutionProvider", 23}, ProviderNodeCount{"CPUExecutionProvider", 50}};
inline constexpr std::array<ProviderNodeCount, 1> ULTRA_SUPER_DML_PROVIDER_NODE_COUNTS = {
    ProviderNodeCount{"DmlExecutionProvider", 27}};

inline constexpr std::int64_t SCRFD_DEFAULT_EXECUTION_SIZE = 640;
inline constexpr std::array<std::int64_t, 3> SCRFD_STRIDES = {8, 16, 32};
// Scores, box distances and five key points (x, y), each at the three strides.
inline constexpr std::array<std::int64_t, 9> SCRFD_OUTPUT_WIDTHS = {1, 1, 1, 4, 4, 4, 10, 10, 10};
inline constexpr std::array<std::int64_t, 2> SCRFD_DML_EXECUTION_SIZES = {320, SCRFD_DEFAULT_EXECUTION_SIZE};
inline constexpr std::string_view SCRFD_DML_DIMENSION_NAME = "?";
inline constexpr std::int64_t SCRFD_COREML_EXECUTION_SIZE = SCRFD_DEFAULT_EXECUTION_SIZE;
inline constexpr std::string_view SCRFD_COREML_DIMENSION_NAME = "?";
inline constexpr std::int64_t SCRFD_COREML_DYNAMIC_FALLBACK_SIZE = 320;
inline constexpr std::array<ProviderNodeCount, 1> SCRFD_COREML_PROVIDER_NODE_COUNTS = {
    ProviderNodeCount{"CoreMLExecutionProvider", 1}};

// ---- Pinned identities (byte counts and 64 lower-case hex digits) under the pins in force -----

std::string STANDARD_YOLOX_SOURCE_SHA256();
std::int64_t PLATE_YOLOX_SOURCE_SIZE_BYTES();
std::string PLATE_YOLOX_SOURCE_SHA256();
std::int64_t ULTRA_SUPER_COREML_PROTECTED_SIZE_BYTES();
std::string ULTRA_SUPER_COREML_PROTECTED_SHA256();
std::int64_t ULTRA_SUPER_COREML_SOURCE_SIZE_BYTES();
std::string ULTRA_SUPER_COREML_SOURCE_SHA256();
std::int64_t ULTRA_SUPER_DML_PROTECTED_SIZE_BYTES();
std::string ULTRA_SUPER_DML_PROTECTED_SHA256();
std::int64_t ULTRA_SUPER_DML_SOURCE_SIZE_BYTES();
std::string ULTRA_SUPER_DML_SOURCE_SHA256();
std::int64_t STANDARD_SCRFD_SOURCE_SIZE_BYTES();
std::string STANDARD_SCRFD_SOURCE_SHA256();
std::int64_t ULTRA_SCRFD_SOURCE_SIZE_BYTES();
std::string ULTRA_SCRFD_SOURCE_SHA256();
// aux3.enc is pinned too, so a downloaded body re-ID model can be verified like the others.
std::int64_t BODY_REID_SOURCE_SIZE_BYTES();
std::string BODY_REID_SOURCE_SHA256();
std::string PORTRAIT_SEGMENTATION_SOURCE_SHA256();
std::string DEFAULT_PORTRAIT_SEGMENTATION_MODEL_SHA256();

// ---- Download URLs ----------------------------------------------------------------------------

inline constexpr std::string_view STANDARD_MODEL_URL_ENV = "VELLUMO_STANDARD_MODEL_URL";
inline constexpr std::string_view ULTRA_MODEL_URL_ENV = "VELLUMO_ULTRA_MODEL_URL";
inline constexpr std::string_view LEGACY_ULTRA_MODEL_URL_ENV = "YOLOX_ULTRA_MODEL_URL";
inline constexpr std::string_view ULTRA_SUPER_MODEL_URL_ENV = "VELLUMO_ULTRA_SUPER_MODEL_URL";
inline constexpr std::string_view ULTRA_SCRFD_MODEL_URL_ENV = "VELLUMO_ULTRA_SCRFD_MODEL_URL";
inline constexpr std::string_view LEGACY_ULTRA_SCRFD_MODEL_URL_ENV = "SCRFD_ULTRA_MODEL_URL";
inline constexpr std::string_view BODY_REID_MODEL_URL_ENV = "VELLUMO_BODY_REID_MODEL_URL";
inline constexpr std::string_view PORTRAIT_SEGMENTATION_MODEL_URL_ENV = "VELLUMO_PORTRAIT_SEGMENTATION_MODEL_URL";
inline constexpr std::string_view PORTRAIT_SEGMENTATION_MODEL_SHA256_ENV = "VELLUMO_PORTRAIT_SEGMENTATION_MODEL_SHA256";

// The public model hub that serves the portrait model (a build setting).
extern const std::string_view PORTRAIT_MODEL_HUB_HOST;

std::string DEFAULT_ULTRA_MODEL_URL();              // the release URL of ultra.enc
std::string DEFAULT_ULTRA_SUPER_COREML_MODEL_URL();  // the release URL of ultra_super.enc
std::string DEFAULT_ULTRA_SUPER_DML_MODEL_URL();
std::string DEFAULT_ULTRA_SCRFD_MODEL_URL();
std::string DEFAULT_BODY_REID_MODEL_URL();
std::string DEFAULT_PORTRAIT_SEGMENTATION_MODEL_URL();

// ---- Downloads --------------------------------------------------------------------------------

// Serialises every model download of the process; not re-entrant.
inline std::mutex DOWNLOAD_LOCK_;
inline constexpr int DOWNLOAD_TIMEOUT_SECONDS_ = 300;
inline constexpr int PORTRAIT_DOWNLOAD_TIMEOUT_SECONDS_ = 15;
inline constexpr std::int64_t PORTRAIT_SEGMENTATION_MAX_DOWNLOAD_BYTES = 8388608;
inline constexpr std::string_view MODEL_DOWNLOAD_USER_AGENT = "Vellumo/1.0";
inline constexpr std::size_t MODEL_DOWNLOAD_CHUNK_BYTES = 1048576;
inline constexpr int MODEL_SIZE_PROBE_TIMEOUT_SECONDS = 15;

// Raised when an on-demand model cannot be prepared.
class ModelDownloadError : public vsys::RuntimeError {
 public:
  using vsys::RuntimeError::RuntimeError;
  const char* kind() const noexcept override { return "ModelDownloadError"; }
};

// Raised when the user cancels an on-demand model download.
class ModelDownloadCancelled : public ModelDownloadError {
 public:
  explicit ModelDownloadCancelled(const std::string& message = "Download cancelled.",
                                  std::exception_ptr cause = nullptr)
      : ModelDownloadError(message, std::move(cause)) {}
  const char* kind() const noexcept override { return "ModelDownloadCancelled"; }
};

// One downloadable model asset; immutable once made.
struct ModelAssetInfo {
  const std::string label;
  const std::string url;
  const std::filesystem::path target;
  const std::string url_env_name;
  const std::optional<std::int64_t> size_bytes = std::nullopt;
  const std::optional<std::string> sha256 = std::nullopt;

  bool operator==(const ModelAssetInfo&) const = default;
};

// ---- The model-file reader ----------------------------------------------------------------------

// The ONNX bytes a stored model file holds. A stored file is either the integrity container
// ("VLMODEL1", u32 version 1, u64 payload length, SHA-256 of the payload, payload; integers little
// endian) or plain ONNX, which is returned unchanged. OSError when the file cannot be read,
// ValueError when a container is damaged.
std::string read_model_bytes(const std::filesystem::path& path);

// The same for the bytes of a stored file already in memory.
std::string model_bytes_from_stored(std::string_view stored);

// The stored form of model bytes: the integrity container around them, which
// model_bytes_from_stored turns back into exactly these bytes.
std::string stored_model_from_bytes(std::string_view model_bytes);

// ---- Tiers, URLs and download targets (the environment is read on every call) ------------------

// "standard", "ultra" or "ultra_super": text is trimmed and lower-cased first; anything else,
// and any value that is not text, is "standard".
std::string normalize_detection_model(std::optional<std::string_view> value);
std::string normalize_detection_model(const Json& value);

std::string get_standard_model_url();
std::string get_ultra_model_url();
std::string get_ultra_scrfd_model_url();
std::string get_body_reid_model_url();
std::string get_portrait_segmentation_model_url();
std::string get_portrait_segmentation_model_sha256();

// No platform name means BUILD_PLATFORM.
const std::filesystem::path& ultra_super_model_for_platform(std::optional<std::string_view> platform_name = std::nullopt);
std::string default_ultra_super_model_url_for_platform(std::optional<std::string_view> platform_name = std::nullopt);
std::string get_ultra_super_model_url(std::optional<std::string_view> platform_name = std::nullopt);

// scheme://host[:port]/path of a configured URL, without user information, query or fragment;
// "<configured portrait model URL>" when it has no scheme or host or cannot be split. Never throws.
std::string _redacted_download_url(std::string_view url);

// VELLUMO_DOWNLOAD_MODELS_DIR taken literally, else USER_DATA_DIR/models/onnx. Not created here.
std::filesystem::path _download_models_onnx_dir();

// Where a model of the shipped folder is, or is to be stored: release files are used from the
// shipped folder only while they match the release, else from the download folder's release
// subfolder; other files from the shipped folder when they exist (and, for the ultra face
// detector and the body re-ID model, hold their pinned model), else from the download folder.
std::filesystem::path _downloadable_model_target(const std::filesystem::path& shipped_model);

std::filesystem::path _ultra_super_download_target_for_platform(
    std::optional<std::string_view> platform_name = std::nullopt);

}  // namespace veilcore
