/*
 * Installs the portrait segmentation model: the download is gathered in memory, verified, written
 * to a temporary file in stored form, read back and then moved onto the target. A ready file is
 * returned at once; otherwise the work runs under the shared download lock, after a second look at
 * the target. Cancellation is polled between the steps and during the transfer. The remaining
 * functions pass on settings or put a failure into words.
 */
#include "veilcore/app/core/model_manager_portrait.h"

#include <curl/curl.h>

#include <mutex>
#include <system_error>

#include "system/atomic_file.h"
#include "system/errors.h"
#include "system/logging.h"
#include "system/sha256.h"
#include "veilcore/app/core/model_manager_inventory.h"

namespace veilcore {

namespace fs = std::filesystem;

namespace {

const vsys::Logger& logger() { return vsys::get_logger("veilcore.app.core.model_manager"); }

// Besides the messages, this text is the first argument of every progress report, so changing it
// changes what listeners receive.
constexpr std::string_view LABEL = "portrait segmentation";

// Shared by the two limit checks, on the announced length and on the bytes counted.
ModelDownloadError size_limit_error() {
  return ModelDownloadError("Portrait segmentation model download exceeds the " +
                            std::to_string(PORTRAIT_SEGMENTATION_MAX_DOWNLOAD_BYTES) + "-byte safety limit");
}

// The error_code overload of exists does not throw for a file-system error; such a target counts
// as not ready.
bool passes_readiness(const fs::path& target) {
  std::error_code error;
  return fs::exists(target, error) && _portrait_segmentation_model_is_ready(target);
}

}  // namespace

// Rethrows the stored exception to sort it by type, so the pointer must not be null.
std::string _portrait_download_failure_kind(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const vsys::http::HttpError& error) {
    // A redirect loop is recognised by its curl code and grouped with the error statuses.
    if (error.status() != 0 || error.curl_code() == CURLE_TOO_MANY_REDIRECTS) return "HTTPError";
    // Tested before the timeout, so a timeout while still connecting is a "URLError";
    // "TimeoutError" is left for one after the response began.
    if (!error.response_started()) return "URLError";
    return error.timed_out() ? "TimeoutError" : "IncompleteRead";
  } catch (const vsys::Error& error) {
    return error.kind();
  } catch (const std::system_error& error) {
    return error.code() == std::errc::file_exists ? "FileExistsError" : "OSError";
  } catch (...) {
    return "Error";
  }
}

fs::path ensure_portrait_segmentation_model(const PortraitModelOptions& options) {
  const fs::path target = options.dest ? *options.dest : portrait_segmentation_model_target();
  const std::string url = options.url ? *options.url : get_portrait_segmentation_model_url();
  // The messages and log lines here use this redacted form; the raw URL goes to the request alone.
  const std::string display_url = _redacted_download_url(url);
  std::error_code error;
  // Looked at before the lock and before the URL is required: an installed model is returned
  // without waiting for another download, even when no URL is configured.
  if (fs::exists(target, error)) {
    if (_portrait_segmentation_model_is_ready(target)) return target;
    logger().warning("Replacing invalid portrait segmentation model: %s", target.c_str());
  }
  if (url.empty()) {
    throw ModelDownloadError(std::string(LABEL) + " model URL is not configured; set " +
                             std::string(PORTRAIT_SEGMENTATION_MODEL_URL_ENV));
  }

  // Held until the function returns, so downloads run one at a time. The wait itself does not poll
  // for cancellation, hence the check right after it.
  std::lock_guard lock(DOWNLOAD_LOCK_);
  const auto cancelled = [&] { _raise_if_model_download_cancelled(options.cancel_event); };
  cancelled();
  // Another thread may have installed the model while this one waited for the lock.
  if (passes_readiness(target)) return target;
  const std::string configured = options.sha256 ? *options.sha256 : get_portrait_segmentation_model_sha256();
  // A missing or malformed digest fails here, before a folder is created or a request is sent.
  const std::string expected_sha256 = _normalized_sha256(configured, LABEL, PORTRAIT_SEGMENTATION_MODEL_SHA256_ENV);
  _create_model_folder(target.parent_path());
  _remove_stale_download_files(target);
  logger().info("Downloading portrait segmentation model: %s", display_url.c_str());
  // For the failure being handled; a cancellation asked for meanwhile is what the user sees.
  const auto unable_to_prepare = [&] {
    // May throw out of the lambda, and the cancellation then replaces the failure. Call the lambda
    // only inside a catch block, since current_exception is null elsewhere.
    cancelled();
    return ModelDownloadError("Unable to prepare portrait segmentation model from " + display_url + " (" +
                                  _portrait_download_failure_kind(std::current_exception()) + ")",
                              std::current_exception());
  };

  try {
    std::optional<std::int64_t> total_bytes;
    std::int64_t downloaded_bytes = 0;
    vsys::Sha256 digest;
    std::string model_bytes;  // at most the safety limit
    vsys::http::get(
        _model_download_request(url, std::chrono::seconds(PORTRAIT_DOWNLOAD_TIMEOUT_SECONDS_)),
        {.chunk_bytes = MODEL_DOWNLOAD_CHUNK_BYTES,
         .on_response =
             [&](const vsys::http::Response& response) {
               // The announced length is only a hint. It allows an early refusal and a single
               // allocation, and may be absent, in which case progress reports carry no total.
               total_bytes = _announced_length(response);
               if (total_bytes && *total_bytes > PORTRAIT_SEGMENTATION_MAX_DOWNLOAD_BYTES) throw size_limit_error();
               if (total_bytes && *total_bytes > 0) model_bytes.reserve(static_cast<std::size_t>(*total_bytes));
             },
         .on_chunk =
             [&](std::string_view chunk) {
               cancelled();
               downloaded_bytes += static_cast<std::int64_t>(chunk.size());
               // Checked before the buffer grows, since the server may send more than it
               // announced. A body of exactly 8 MiB (8388608 bytes) passes; one byte more raises.
               if (downloaded_bytes > PORTRAIT_SEGMENTATION_MAX_DOWNLOAD_BYTES) throw size_limit_error();
               digest.update(chunk);
               model_bytes.append(chunk);
               if (options.progress_callback) options.progress_callback(std::string(LABEL), downloaded_bytes, total_bytes);
             },
         .on_wait = cancelled});
    cancelled();
    // Without this test an empty body would be reported as a digest mismatch.
    if (downloaded_bytes == 0) {
      throw ModelDownloadError("Downloaded portrait segmentation model is empty: " + display_url);
    }
    const std::string actual_sha256 = digest.hex();
    if (actual_sha256 != expected_sha256) {
      throw ModelDownloadError("Downloaded portrait segmentation model failed SHA-256 verification: expected " +
                               expected_sha256 + ", received " + actual_sha256);
    }
    // A custom URL or digest can only ever serve the published model.
    if (actual_sha256 != PORTRAIT_SEGMENTATION_SOURCE_SHA256()) {
      throw ModelDownloadError("Downloaded portrait segmentation model is not the published model (SHA-256 " +
                               actual_sha256 + ")");
    }
    cancelled();
    vsys::PartialFile file(target, _portrait_model_temp_path(target));  // exclusive creation
    // The stored form is not the downloaded bytes, so the file itself cannot be compared with the
    // digest; the readiness test below checks the model bytes inside it.
    file.write(stored_model_from_bytes(model_bytes));
    file.sync();
    file.close_fd();
    if (!_portrait_segmentation_model_is_ready(file.path())) {
      throw ModelDownloadError("Portrait segmentation model did not read back as the verified model: " +
                               file.path().string());
    }
    // The last point at which a cancellation keeps the new file from being installed.
    cancelled();
    file.commit();
  } catch (const ModelDownloadError&) {
    // These sentences are already fit for the user and pass unwrapped; the handlers below wrap the
    // rest with the redacted URL and the kind of failure.
    throw;
  } catch (const vsys::OSError&) {
    throw unable_to_prepare();
  } catch (const vsys::ValueError&) {
    throw unable_to_prepare();
  } catch (const std::system_error&) {
    throw unable_to_prepare();
  }
  logger().info("Portrait segmentation model ready: %s", target.c_str());
  return target;
}

fs::path resolve_portrait_segmentation_model_path(const ModelDownloadControls& controls) {
  return ensure_portrait_segmentation_model(
      {.progress_callback = controls.progress_callback, .cancel_event = controls.cancel_event});
}

// Runs without progress reports or a cancellation flag, so once begun it ends only in success or
// failure.
std::vector<fs::path> prepare_portrait_segmentation_model_assets() { return {ensure_portrait_segmentation_model()}; }

std::vector<fs::path> download_portrait_segmentation_model_assets(const ModelDownloadControls& controls) {
  return {resolve_portrait_segmentation_model_path(controls)};
}

}  // namespace veilcore
