// The download engine of on-demand models: one download at a time in the process, streamed into
// a temporary file beside the target, checked, flushed and renamed into place in one step.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "system/cancel.h"
#include "system/http_client.h"
#include "veilcore/app/core/model_manager.h"
#include "veilcore/app/core/model_manager_ultra_super.h"

namespace veilcore {

// (label, bytes written so far, the response's Content-Length or no value); runs on the
// downloading thread while the download lock is held.
using ModelDownloadProgressCallback =
    std::function<void(const std::string& label, std::int64_t downloaded_bytes, std::optional<std::int64_t> total_bytes)>;

// What a caller that shows a download passes along: progress reports and a cancellation flag.
struct ModelDownloadControls {
  ModelDownloadProgressCallback progress_callback = {};
  const vsys::CancelSource* cancel_event = nullptr;
};

struct ProtectedModelOptions {
  ModelDownloadProgressCallback progress_callback = {};
  const vsys::CancelSource* cancel_event = nullptr;
  // Rejects a file by raising; without one, a non-empty regular file is accepted.
  ArtifactValidator artifact_validator = {};
};

// Returns `target` once a usable file is there, downloading it from `default_url` under
// DOWNLOAD_LOCK_ when it is not. Failures are ModelDownloadError sentences naming `label`:
// "<label> model URL is not configured; set <url_env_name>", "Download cancelled.", "Unable to
// download <label> model" (network and file errors, chained as the cause), "Downloaded <label>
// model is empty"; a validator's own failure reaches the caller unchanged. On any failure the
// target is untouched and no temporary file remains.
std::filesystem::path _ensure_protected_model(std::string_view label, std::string_view default_url,
                                              std::string_view url_env_name, const std::filesystem::path& target,
                                              const ProtectedModelOptions& options = {});

// ---- Pieces the portrait download shares ----------------------------------------------------------

// Whether the target may be used: it exists, and the validator accepts it; without a validator
// it must be a regular file with at least one byte (a cut-short or empty file never counts).
bool _protected_model_is_ready(const std::filesystem::path& target, const ArtifactValidator& artifact_validator);

// "<target name>.<32 random hex digits>.download" beside `target`; nothing is created.
std::filesystem::path _protected_model_temp_path(const std::filesystem::path& target);

// How long a ".download" file may lie untouched before it counts as abandoned: it names no
// process, and a live download rewrites it at least every few minutes.
inline constexpr std::chrono::hours STALE_DOWNLOAD_AGE{24};

// Removes what earlier attempts left beside `target`: the fixed names "<name>.download" and
// "<name>.tmp", "<name>.<32 hex>.download" files older than STALE_DOWNLOAD_AGE, and
// "<name>.<pid>-<tid>-<32 hex>.tmp" files whose process is gone (or as old). Call under
// DOWNLOAD_LOCK_; failures to remove are ignored.
void _remove_stale_download_files(const std::filesystem::path& target);

// Creates a folder and its missing parents; OSError (of the fitting kind) when it cannot.
void _create_model_folder(const std::filesystem::path& folder);

// The GET every model download sends: User-Agent "Vellumo/1.0", redirects followed, the
// time-out bounding the connection and each wait for data (not the whole transfer).
vsys::http::Request _model_download_request(std::string_view url, std::chrono::seconds timeout);

// The response's Content-Length when it is a decimal integer, else no value.
std::optional<std::int64_t> _announced_length(const vsys::http::Response& response);

}  // namespace veilcore
