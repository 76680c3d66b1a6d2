/*
 * Answers which model file, download URL and digest belong to each model, and unwraps model files
 * into plain bytes. Pins and release URLs are looked up by file name, so the names in the path
 * getters have to match those tables. URL getters prefer an environment variable over the built-in
 * default. Download targets reuse a shipped file when it passes its check and otherwise point into
 * the download folder. Independently of that, read_model_bytes loads a file and removes the
 * integrity container, if there is one, after checking its length and digest.
 */
#include "veilcore/app/core/model_manager.h"

#include <arpa/inet.h>

#include <cctype>
#include <initializer_list>

#include "system/env.h"
#include "system/file_read.h"
#include "system/sha256.h"
#include "veilcore/app/core/detector_release.h"
#include "veilcore/app/core/model_manager_inventory.h"
#include "veilcore/app/core/model_pins.h"
#include "veilcore/app/core/paths.h"
#include "veilcore/app/utils/text_parsing.h"

#ifndef VELLUMO_PORTRAIT_MODEL_HUB_HOST
#define VELLUMO_PORTRAIT_MODEL_HUB_HOST "huggingface.co"
#endif

namespace veilcore {

namespace fs = std::filesystem;

const std::string_view PORTRAIT_MODEL_HUB_HOST = VELLUMO_PORTRAIT_MODEL_HUB_HOST;

namespace {

// The long segment after resolve is a fixed repository revision, so the file behind the default
// URL does not move with a branch and can be held to a pinned digest.
constexpr std::string_view PORTRAIT_MODEL_PATH =
    "/opencv/human_segmentation_pphumanseg/resolve/e876e63603f6c65c1a22576bfd5fc7c07ecf9eb9/"
    "human_segmentation_pphumanseg_2023mar.onnx";
constexpr std::string_view REDACTED_URL = "<configured portrait model URL>";

// The order of names is the precedence: the first variable with a value wins.
std::optional<std::string> first_present(std::initializer_list<std::string_view> names) {
  for (const auto name : names) {
    if (auto value = vsys::env::get_non_empty(std::string(name))) return value;
  }
  return std::nullopt;
}

std::string release_url(std::string_view name) {
  for (const auto& [file, asset] : ASSETS()) {
    if (file == name) return asset.url;
  }
  throw vsys::KeyError(std::string(name));
}

std::string model_host_url(std::string_view file) {
  return "https://" + std::string(MODEL_DOWNLOAD_HOST) + "/models/" + std::string(file);
}

// Without a platform name the build's own platform decides; anything other than win32 gets the
// CoreML variant.
bool selects_directml(std::optional<std::string_view> platform_name) {
  return platform_name.value_or(BUILD_PLATFORM) == "win32";
}

// The integrity container: magic, u32 version, u64 payload length, SHA-256 of the payload, payload.
constexpr std::string_view CONTAINER_MAGIC = "VLMODEL1";
constexpr std::uint32_t CONTAINER_VERSION = 1;
// 52 bytes: magic at 0, version at 8, length at 12, digest at 20, payload from 52. The reader
// slices at these offsets and the writer appends in this order, so a layout change has to touch
// both.
constexpr std::size_t CONTAINER_HEADER_BYTES = 8 + 4 + 8 + 32;

// Goes from the last byte to the first, so bytes 2C 01 00 00 give 0x012C, which is 300. The
// unsigned char cast keeps bytes from 0x80 up from being sign-extended over the higher bits. The
// caller must pass at least sizeof(T) bytes.
template <typename T>
T little_endian(std::string_view bytes) {
  T value = 0;
  for (std::size_t i = sizeof(T); i-- > 0;) value = static_cast<T>((value << 8) | static_cast<unsigned char>(bytes[i]));
  return value;
}

std::string lower(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ), followed by ":".
std::optional<std::string_view> scheme_of(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  const auto scheme = url.substr(0, colon);
  if (!std::isalpha(static_cast<unsigned char>(scheme[0]))) return std::nullopt;
  for (const char c : scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  return scheme;
}

bool is_ipv6(std::string_view text) {
  const auto zone = text.find('%');  // a zone id ("%eth0") may follow the address
  // inet_pton wants a terminated string without the zone, so ::1%eth0 is tested as ::1; with no
  // percent sign the whole text is kept.
  const std::string address(text.substr(0, zone));
  if (zone != std::string_view::npos && zone + 1 == text.size()) return false;
  unsigned char buffer[16];
  return ::inet_pton(AF_INET6, address.c_str(), buffer) == 1;
}

std::optional<std::string> decimal_port(std::string_view text) {
  if (text.empty()) return std::nullopt;
  // Checking the limit after each digit stops before value can overflow, however long the text:
  // 70000 fails at its fifth digit. Converting back drops leading zeros, so 0443 becomes 443.
  long value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    if (value > 65535) return std::nullopt;
  }
  return std::to_string(value);
}

// Rebuilds the URL from scheme, host, port and path, so user info, query and fragment are left
// out. With authority user:pw@Host:0443 and path /m.onnx?k=1, the output holds host:443 and
// /m.onnx. Returns nothing when no host can be made out.
std::optional<std::string> redact(std::string_view url) {
  const auto scheme = scheme_of(url);
  if (!scheme) return std::nullopt;
  std::string_view rest = url.substr(scheme->size() + 1);
  if (rest.substr(0, 2) != "//") return std::nullopt;  // no authority, so no host
  rest.remove_prefix(2);
  const auto authority_end = rest.find_first_of("/?#");
  const auto authority = rest.substr(0, authority_end);
  std::string_view after = authority_end == std::string_view::npos ? std::string_view{} : rest.substr(authority_end);
  // The path stops before the query or fragment and is empty when the authority is followed
  // directly by either.
  const auto path = after.substr(0, after.find_first_of("?#"));

  if ((authority.find('[') == std::string_view::npos) != (authority.find(']') == std::string_view::npos)) {
    return std::nullopt;  // unbalanced brackets
  }
  // The last at sign separates user info from host, so a password that itself contains one is
  // dropped whole.
  const auto at = authority.rfind('@');
  const auto host_port = at == std::string_view::npos ? authority : authority.substr(at + 1);
  std::string_view host;
  std::string_view port;
  bool has_port = false;
  if (!host_port.empty() && host_port.front() == '[') {
    const auto close = host_port.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = host_port.substr(1, close - 1);
    if (!is_ipv6(host)) return std::nullopt;
    const auto tail = host_port.substr(close + 1);
    if (!tail.empty() && tail.front() == ':') {
      has_port = true;
      port = tail.substr(1);
    }
  } else {
    if (host_port.find_first_of("[]") != std::string_view::npos) return std::nullopt;
    // Splits at the first colon, so this host holds none; host:80:90 leaves 80:90 as the port,
    // which decimal_port refuses and the result omits.
    const auto colon = host_port.find(':');
    host = host_port.substr(0, colon);
    if (colon != std::string_view::npos) {
      has_port = true;
      port = host_port.substr(colon + 1);
    }
  }
  if (host.empty()) return std::nullopt;
  std::string result = lower(std::string(*scheme)) + "://";
  const std::string lower_host = lower(std::string(host));
  // Only a bracketed host can contain a colon, so this puts back the brackets that parsing
  // removed.
  result += lower_host.find(':') == std::string::npos ? lower_host : "[" + lower_host + "]";
  if (has_port) {
    if (const auto valid = decimal_port(port)) result += ":" + *valid;
  }
  result += std::string(path);
  return result;
}

}  // namespace

// ---- Model files ------------------------------------------------------------------------------

const fs::path& MODELS_ONNX_DIR() {
  // Computed on the first call and then kept for the whole process, like the file paths below,
  // which is why references can be returned.
  static const fs::path dir = MODELS_DIR() / "onnx";
  return dir;
}

const fs::path& STANDARD_YOLOX_MODEL() {
  // The file name is also the lookup key for pinned_identity and release_url, so renaming it here
  // means renaming it there.
  static const fs::path path = MODELS_ONNX_DIR() / "core.enc";
  return path;
}
const fs::path& ULTRA_YOLOX_MODEL() {
  static const fs::path path = MODELS_ONNX_DIR() / "ultra.enc";
  return path;
}
const fs::path& ULTRA_SUPER_COREML_MODEL() {
  static const fs::path path = MODELS_ONNX_DIR() / "ultra_super.enc";
  return path;
}
const fs::path& ULTRA_SUPER_DML_MODEL() {
  static const fs::path path = MODELS_ONNX_DIR() / "ultra_super_dml.enc";
  return path;
}
const fs::path& STANDARD_SCRFD_MODEL() {
  static const fs::path path = MODELS_ONNX_DIR() / "aux1.enc";
  return path;
}
const fs::path& ULTRA_SCRFD_MODEL() {
  static const fs::path path = MODELS_ONNX_DIR() / "aux1_ultra.enc";
  return path;
}
const fs::path& BODY_REID_MODEL() {
  static const fs::path path = MODELS_ONNX_DIR() / "aux3.enc";
  return path;
}
const fs::path& PLATE_YOLOX_MODEL() {
  static const fs::path path = MODELS_ONNX_DIR() / "aux4.enc";
  return path;
}
const fs::path& PORTRAIT_SEGMENTATION_MODEL() {
  static const fs::path path = MODELS_ONNX_DIR() / "portrait_segmentation.enc";
  return path;
}

// ---- Pinned identities --------------------------------------------------------------------------

std::string STANDARD_YOLOX_SOURCE_SHA256() { return pinned_identity("core.enc").source_sha256; }
std::int64_t PLATE_YOLOX_SOURCE_SIZE_BYTES() { return pinned_identity("aux4.enc").source_size; }
std::string PLATE_YOLOX_SOURCE_SHA256() { return pinned_identity("aux4.enc").source_sha256; }
std::int64_t ULTRA_SUPER_COREML_PROTECTED_SIZE_BYTES() { return pinned_identity("ultra_super.enc").stored_size; }
std::string ULTRA_SUPER_COREML_PROTECTED_SHA256() { return pinned_identity("ultra_super.enc").stored_sha256; }
std::int64_t ULTRA_SUPER_COREML_SOURCE_SIZE_BYTES() { return pinned_identity("ultra_super.enc").source_size; }
std::string ULTRA_SUPER_COREML_SOURCE_SHA256() { return pinned_identity("ultra_super.enc").source_sha256; }
std::int64_t ULTRA_SUPER_DML_PROTECTED_SIZE_BYTES() { return pinned_identity("ultra_super_dml.enc").stored_size; }
std::string ULTRA_SUPER_DML_PROTECTED_SHA256() { return pinned_identity("ultra_super_dml.enc").stored_sha256; }
std::int64_t ULTRA_SUPER_DML_SOURCE_SIZE_BYTES() { return pinned_identity("ultra_super_dml.enc").source_size; }
std::string ULTRA_SUPER_DML_SOURCE_SHA256() { return pinned_identity("ultra_super_dml.enc").source_sha256; }
std::int64_t STANDARD_SCRFD_SOURCE_SIZE_BYTES() { return pinned_identity("aux1.enc").source_size; }
std::string STANDARD_SCRFD_SOURCE_SHA256() { return pinned_identity("aux1.enc").source_sha256; }
std::int64_t ULTRA_SCRFD_SOURCE_SIZE_BYTES() { return pinned_identity("aux1_ultra.enc").source_size; }
std::string ULTRA_SCRFD_SOURCE_SHA256() { return pinned_identity("aux1_ultra.enc").source_sha256; }
std::int64_t BODY_REID_SOURCE_SIZE_BYTES() { return pinned_identity("aux3.enc").source_size; }
std::string BODY_REID_SOURCE_SHA256() { return pinned_identity("aux3.enc").source_sha256; }
std::string PORTRAIT_SEGMENTATION_SOURCE_SHA256() { return pinned_identity("portrait_segmentation.enc").source_sha256; }
std::string DEFAULT_PORTRAIT_SEGMENTATION_MODEL_SHA256() { return PORTRAIT_SEGMENTATION_SOURCE_SHA256(); }

// ---- Default URLs -------------------------------------------------------------------------------

std::string DEFAULT_ULTRA_MODEL_URL() { return release_url("ultra.enc"); }
std::string DEFAULT_ULTRA_SUPER_COREML_MODEL_URL() { return release_url("ultra_super.enc"); }
std::string DEFAULT_ULTRA_SUPER_DML_MODEL_URL() { return model_host_url("ultra_super_dml.enc"); }
std::string DEFAULT_ULTRA_SCRFD_MODEL_URL() { return model_host_url("aux1_ultra.enc"); }
std::string DEFAULT_BODY_REID_MODEL_URL() { return model_host_url("aux3.enc"); }
std::string DEFAULT_PORTRAIT_SEGMENTATION_MODEL_URL() {
  return "https://" + std::string(PORTRAIT_MODEL_HUB_HOST) + std::string(PORTRAIT_MODEL_PATH) + "?download=true";
}

// ---- The model-file reader ----------------------------------------------------------------------

std::string model_bytes_from_stored(std::string_view stored) {
  // Without the magic the bytes count as a plain model and come back unchanged, which includes an
  // empty file or one under eight bytes, since substr clamps to the end.
  if (stored.substr(0, CONTAINER_MAGIC.size()) != CONTAINER_MAGIC) return std::string(stored);
  if (stored.size() < CONTAINER_HEADER_BYTES) {
    throw vsys::ValueError("Model container is truncated: " + std::to_string(stored.size()) +
                           " bytes, shorter than its header");
  }
  const auto version = little_endian<std::uint32_t>(stored.substr(8, 4));
  if (version != CONTAINER_VERSION) {
    throw vsys::ValueError("Model container version " + std::to_string(version) + " is not supported");
  }
  const auto length = little_endian<std::uint64_t>(stored.substr(12, 8));
  const auto payload = stored.substr(CONTAINER_HEADER_BYTES);
  // Equality catches trailing bytes as well as missing ones: a declared length of 1000 needs a
  // file of exactly 1052 bytes.
  if (length != payload.size()) {
    throw vsys::ValueError("Model container declares " + std::to_string(length) + " payload bytes but holds " +
                           std::to_string(payload.size()));
  }
  if (vsys::sha256_hex(payload) != vsys::to_hex(stored.substr(20, 32))) {
    throw vsys::ValueError("Model container payload does not match its SHA-256");
  }
  return std::string(payload);
}

// Inverse of model_bytes_from_stored. It does not look for an existing magic, so wrapping a
// container again adds a second layer, of which the reader removes one.
std::string stored_model_from_bytes(std::string_view model_bytes) {
  std::string stored(CONTAINER_MAGIC);
  const auto append_little_endian = [&stored](std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) stored += static_cast<char>((value >> (8 * i)) & 0xFF);
  };
  append_little_endian(CONTAINER_VERSION, 4);
  append_little_endian(model_bytes.size(), 8);
  const std::string digest = vsys::sha256_hex(model_bytes);
  // Each pair of hex digits becomes one byte, so 64 digits fill the 32 digest bytes of the header;
  // ff becomes 255.
  for (std::size_t i = 0; i < digest.size(); i += 2) {
    stored += static_cast<char>(std::stoi(digest.substr(i, 2), nullptr, 16));
  }
  stored.append(model_bytes);
  return stored;
}

std::string read_model_bytes(const fs::path& path) {
  const std::string stored = vsys::read_file_bytes(path);
  try {
    return model_bytes_from_stored(stored);
  } catch (const vsys::ValueError& error) {
    // Adds the path, which the container check does not know; errors from reading the file itself
    // pass through unchanged.
    throw vsys::ValueError("Unusable model file " + path.string() + ": " + error.what());
  }
}

// ---- Tiers --------------------------------------------------------------------------------------

std::string normalize_detection_model(std::optional<std::string_view> value) {
  if (!value) return std::string(MODEL_STANDARD);
  // Whitespace around the name and its case do not matter. A tier outside VALID_DETECTION_MODELS
  // falls back to standard without an error, as a missing value does.
  const std::string tier = lower(std::string(strip_whitespace(*value)));
  for (const auto valid : VALID_DETECTION_MODELS) {
    if (tier == valid) return tier;
  }
  return std::string(MODEL_STANDARD);
}

std::string normalize_detection_model(const Json& value) {
  if (!value.is_string()) return std::string(MODEL_STANDARD);
  // The explicit optional selects the overload above; the reference borrows the string from value,
  // which outlives the call.
  return normalize_detection_model(std::optional<std::string_view>(value.get_ref<const std::string&>()));
}

// ---- URL getters --------------------------------------------------------------------------------

std::string get_standard_model_url() {
  // value_or evaluates its argument even when the variable is set, so core.enc must be present in
  // ASSETS() either way.
  return first_present({STANDARD_MODEL_URL_ENV}).value_or(release_url("core.enc"));
}

std::string get_ultra_model_url() {
  // The current variable comes before the legacy one, which counts only when the first has no
  // value.
  return first_present({ULTRA_MODEL_URL_ENV, LEGACY_ULTRA_MODEL_URL_ENV}).value_or(DEFAULT_ULTRA_MODEL_URL());
}

std::string get_ultra_scrfd_model_url() {
  return first_present({ULTRA_SCRFD_MODEL_URL_ENV, LEGACY_ULTRA_SCRFD_MODEL_URL_ENV})
      .value_or(DEFAULT_ULTRA_SCRFD_MODEL_URL());
}

std::string get_body_reid_model_url() {
  return first_present({BODY_REID_MODEL_URL_ENV}).value_or(DEFAULT_BODY_REID_MODEL_URL());
}

std::string get_portrait_segmentation_model_url() {
  return first_present({PORTRAIT_SEGMENTATION_MODEL_URL_ENV}).value_or(DEFAULT_PORTRAIT_SEGMENTATION_MODEL_URL());
}

std::string get_portrait_segmentation_model_sha256() {
  if (auto digest = first_present({PORTRAIT_SEGMENTATION_MODEL_SHA256_ENV})) return *digest;
  // A custom portrait URL never inherits the digest of the default file.
  if (first_present({PORTRAIT_SEGMENTATION_MODEL_URL_ENV})) return "";
  return DEFAULT_PORTRAIT_SEGMENTATION_MODEL_SHA256();
}

const fs::path& ultra_super_model_for_platform(std::optional<std::string_view> platform_name) {
  return selects_directml(platform_name) ? ULTRA_SUPER_DML_MODEL() : ULTRA_SUPER_COREML_MODEL();
}

std::string default_ultra_super_model_url_for_platform(std::optional<std::string_view> platform_name) {
  return selects_directml(platform_name) ? DEFAULT_ULTRA_SUPER_DML_MODEL_URL() : DEFAULT_ULTRA_SUPER_COREML_MODEL_URL();
}

std::string get_ultra_super_model_url(std::optional<std::string_view> platform_name) {
  return first_present({ULTRA_SUPER_MODEL_URL_ENV}).value_or(default_ultra_super_model_url_for_platform(platform_name));
}

std::string _redacted_download_url(std::string_view url) {
  try {
    if (auto redacted = redact(url)) return *redacted;
  } catch (...) {
    // Fall through to the placeholder: this text goes into logs and messages and must never fail.
  }
  return std::string(REDACTED_URL);
}

// ---- Download targets ---------------------------------------------------------------------------

fs::path _download_models_onnx_dir() {
  // The variable replaces the whole folder, with no models/onnx added to it.
  if (auto dir = vsys::env::get_non_empty("VELLUMO_DOWNLOAD_MODELS_DIR")) return fs::path(*dir);
  return USER_DATA_DIR() / "models" / "onnx";
}

fs::path _downloadable_model_target(const fs::path& shipped_model) {
  const std::string name = shipped_model.filename().string();
  for (const auto& [file, asset] : ASSETS()) {
    if (file != name) continue;
    // A listed asset is used from the shipped folder only if it matches; otherwise it goes under a
    // folder named for the release, such as RELEASE_ID/ultra.enc, which keeps downloads of
    // different releases apart.
    if (matches_asset(shipped_model, name)) return shipped_model;
    return _download_models_onnx_dir() / std::string(RELEASE_ID) / name;
  }
  std::error_code error;
  // A missing file is not an error for exists and just gives false; error is set when the check
  // itself fails, for example on denied access, and that is reported instead of being taken for
  // absence.
  const bool exists = fs::exists(shipped_model, error);
  if (error) throw vsys::OSError("Could not inspect " + shipped_model.string() + ": " + error.message());
  // A shipped file held to a pinned model counts only while it holds that model; otherwise its
  // place is the download folder's, so a download never writes into the shipped folder.
  const auto validate = _pinned_model_validator(name);
  // Existence is tested first, so the validator does not run on an absent file. With no validator
  // for the name, existence alone is enough.
  if (exists && (!validate || _accepted_by(validate, shipped_model))) return shipped_model;
  return _download_models_onnx_dir() / name;
}

fs::path _ultra_super_download_target_for_platform(std::optional<std::string_view> platform_name) {
  // The DirectML graph is never taken from the shipped folder.
  if (selects_directml(platform_name)) return _download_models_onnx_dir() / ULTRA_SUPER_DML_MODEL().filename();
  return _downloadable_model_target(ULTRA_SUPER_COREML_MODEL());
}

}  // namespace veilcore
