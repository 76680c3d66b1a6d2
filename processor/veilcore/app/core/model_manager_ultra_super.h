// Proof that an ultra-super detector file is exactly the qualified one: the stored file's size
// and digest, the model it holds, and the DirectML graph's fixed input size.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "veilcore/app/core/model_manager_overrides.h"

namespace veilcore {

// Takes the path of a model file and raises (ModelDownloadError) when the file is not
// acceptable; what the downloads call before they keep or install a file.
using ArtifactValidator = std::function<void(const std::filesystem::path&)>;

// Every error raised here is ModelDownloadError, and every check reads, resolves and hashes
// anew (nothing is cached). A validator never deletes, moves or repairs a file.

// Every byte of the file; "Unable to read <label> model: <path>" with the file-system error as
// cause when it cannot be read.
std::string _read_stored_model(const std::filesystem::path& model_path, std::string_view label);

// The model bytes that stored bytes hold, when they are the pinned model: "<label> model
// protection verification failed" for a damaged container, then the model's size and SHA-256.
std::string _checked_model_bytes(std::string_view stored, std::string_view label, std::int64_t expected_size,
                                 std::string_view expected_sha256);

// Every byte of the file, when its size and SHA-256 are the expected ones (size first).
std::string _read_exact_protected_model(const std::filesystem::path& model_path, std::string_view label,
                                        std::int64_t expected_size, std::string_view expected_sha256);

// The stored file only, without looking at the model inside.
void validate_ultra_super_dml_protected_identity(const std::filesystem::path& model_path);
void validate_ultra_super_coreml_protected_identity(const std::filesystem::path& model_path);

// The stored file, then the model it holds; returns those model bytes (the file is read once).
std::string validate_ultra_super_dml_protected_artifact(const std::filesystem::path& model_path);
std::string validate_ultra_super_coreml_protected_artifact(const std::filesystem::path& model_path);

void _validate_ultra_super_dml_plaintext(std::string_view model_bytes);

// Whether `model_path` resolves to ultra_super_dml.enc in the shipped or the download folder;
// false when it cannot be resolved.
bool _is_governed_ultra_super_dml_model_path(const std::filesystem::path& model_path);

// False for a path that is not governed (nothing is checked); true when the model bytes are the
// DirectML graph and the size is no value or (640, 640); raises otherwise.
bool validate_ultra_super_dml_model_contract(const std::filesystem::path& model_path, std::string_view model_bytes,
                                             RequestedInputSize requested_input_size = std::nullopt);

// (stored byte count, stored SHA-256) of the platform's graph; only "win32" picks DirectML.
std::pair<std::int64_t, std::string> _ultra_super_protected_identity_for_platform(
    std::optional<std::string_view> platform_name = std::nullopt);

// The platform's identity validator (the stored file only, despite the name).
ArtifactValidator _ultra_super_artifact_validator_for_platform(
    std::optional<std::string_view> platform_name = std::nullopt);

}  // namespace veilcore
