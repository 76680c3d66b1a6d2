// The portrait segmentation model that background blur fetches from a public model hub: held to
// the published model's SHA-256, capped at 8 MiB, verified again on disk before it is installed.
#pragma once

#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "veilcore/app/core/model_manager_download.h"

namespace veilcore {

struct PortraitModelOptions {
  // Instead of the settings; an empty text counts as not configured, not as absent.
  std::optional<std::string> url = std::nullopt;
  std::optional<std::string> sha256 = std::nullopt;
  std::optional<std::filesystem::path> dest = std::nullopt;  // the target, used as given
  ModelDownloadProgressCallback progress_callback = {};
  const vsys::CancelSource* cancel_event = nullptr;
};

// The target path holding a file whose model bytes are the published model, downloading it
// under DOWNLOAD_LOCK_ when needed. Every failure is a ModelDownloadError sentence
// ("Download cancelled." for a cancellation); the target keeps its previous content.
std::filesystem::path ensure_portrait_segmentation_model(const PortraitModelOptions& options = {});

// What background blur calls: the settings, with its progress reports and cancellation flag.
std::filesystem::path resolve_portrait_segmentation_model_path(const ModelDownloadControls& controls = {});

std::vector<std::filesystem::path> prepare_portrait_segmentation_model_assets();
std::vector<std::filesystem::path> download_portrait_segmentation_model_assets(
    const ModelDownloadControls& controls = {});

// The word naming a failed portrait download's kind in its message: "HTTPError" (an error
// status), "URLError" (no connection, or none that answered), "TimeoutError" (a read that timed
// out), "IncompleteRead" (the body broke off), "ValueError" (no request can be formed), or an
// operating-system error's own kind ("FileExistsError", "PermissionError", ...).
std::string _portrait_download_failure_kind(const std::exception_ptr& failure);

}  // namespace veilcore
