/*
 * Brings an on-demand model onto disk. _ensure_protected_model returns at once when the target
 * already passes its check; otherwise it takes the process-wide DOWNLOAD_LOCK_, checks again,
 * clears old leftovers and streams the response into a uniquely named file beside the target. That
 * file takes the target's name only after the size check, the validator and a last look at the
 * cancel flag have passed. The suffix parsers at the top serve the cleanup, which has to tell
 * abandoned temporary files from those a running download may still be writing.
 */
#include "veilcore/app/core/model_manager_download.h"

#include <cerrno>
#include <cstring>
#include <mutex>

#include "system/atomic_file.h"
#include "system/errors.h"
#include "system/logging.h"
#include "system/process.h"
#include "system/uuid.h"
#include "veilcore/app/core/model_manager_inventory.h"
#include "veilcore/app/utils/text_parsing.h"

namespace veilcore {

namespace fs = std::filesystem;

namespace {

const vsys::Logger& logger() { return vsys::get_logger("veilcore.app.core.model_manager"); }

bool is_hex(std::string_view text) {
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Eighteen digits is the cap because any such number fits in a long long, whose maximum has
// nineteen, so the std::stoll below cannot overflow.
bool is_digits(std::string_view text) {
  if (text.empty() || text.size() > 18) return false;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// "<32 hex>.download": the engine's own temporary names.
bool is_engine_temp(std::string_view suffix) {
  constexpr std::string_view ending = ".download";
  return suffix.size() == 32 + ending.size() && suffix.ends_with(ending) && is_hex(suffix.substr(0, 32));
}

// "<pid>-<tid>-<32 hex>.tmp": the portrait download's; the process id when it is one.
std::optional<long long> portrait_temp_pid(std::string_view suffix) {
  constexpr std::string_view ending = ".tmp";
  if (!suffix.ends_with(ending)) return std::nullopt;
  suffix.remove_suffix(ending.size());
  // The shortest text that can match is "1-1-" plus 32 hex digits, 36 characters; the length test
  // also keeps the substr start from wrapping below zero.
  if (suffix.size() < 32 + 4 || !is_hex(suffix.substr(suffix.size() - 32))) return std::nullopt;
  suffix.remove_suffix(32);
  if (!suffix.ends_with('-')) return std::nullopt;
  suffix.remove_suffix(1);
  // With "1200-1204" left, the first dash splits it into process id 1200 and thread id 1204; a
  // second dash would land in the thread part and fail is_digits.
  const auto dash = suffix.find('-');
  if (dash == std::string_view::npos || !is_digits(suffix.substr(0, dash)) || !is_digits(suffix.substr(dash + 1))) {
    return std::nullopt;
  }
  return std::stoll(std::string(suffix.substr(0, dash)));
}

// A file whose time cannot be read counts as recent and is therefore kept.
bool older_than(const fs::path& path, fs::file_time_type cutoff) {
  std::error_code error;
  const auto written = fs::last_write_time(path, error);
  return !error && written < cutoff;
}

}  // namespace

bool _protected_model_is_ready(const fs::path& target, const ArtifactValidator& artifact_validator) {
  std::error_code error;
  if (!fs::exists(target, error)) return false;
  if (artifact_validator) return _accepted_by(artifact_validator, target);
  if (!fs::is_regular_file(target, error)) return false;
  const auto size = fs::file_size(target, error);
  return !error && size > 0;
}

fs::path _protected_model_temp_path(const fs::path& target) {
  // Staying in the target's folder keeps both names on one file system, which an atomic rename
  // needs; the random part gives each attempt its own file.
  return target.parent_path() / (target.filename().string() + "." + vsys::uuid4_hex() + ".download");
}

void _remove_stale_download_files(const fs::path& target) {
  const std::string prefix = target.filename().string() + ".";
  const auto cutoff = fs::file_time_type::clock::now() - STALE_DOWNLOAD_AGE;
  std::error_code error;
  // Matches are gathered first and deleted after the scan, since whether a directory iterator
  // notices entries removed meanwhile is unspecified.
  std::vector<fs::path> stale;
  for (fs::directory_iterator it(target.parent_path(), error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(prefix)) continue;
    const std::string_view suffix = std::string_view(name).substr(prefix.size());
    bool remove = suffix == "download" || suffix == "tmp";
    if (is_engine_temp(suffix)) remove = older_than(it->path(), cutoff);
    if (const auto pid = portrait_temp_pid(suffix)) {
      // A live process id is not proof enough, because the system reuses ids; the age limit
      // catches a leftover whose number now belongs to another program.
      remove = !vsys::process_is_alive(*pid) || older_than(it->path(), cutoff);
    }
    if (remove) stale.push_back(it->path());
  }
  for (const auto& path : stale) {
    std::error_code ignored;
    if (fs::remove(path, ignored)) logger().info("Removed stale model download file %s", path.c_str());
  }
}

void _create_model_folder(const fs::path& folder) {
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) vsys::raise_os_error("Could not create the folder " + folder.string() + ": " + error.message() + ".", error.value());
}

vsys::http::Request _model_download_request(std::string_view url, std::chrono::seconds timeout) {
  return {.url = std::string(url),
          .headers = {{"User-Agent", std::string(MODEL_DOWNLOAD_USER_AGENT)}},
          .connect_timeout = timeout,
          .stall_timeout = timeout};
}

std::optional<std::int64_t> _announced_length(const vsys::http::Response& response) {
  const auto length = response.header("Content-Length");
  if (!length || length->empty()) return std::nullopt;
  return parse_int(*length);
}

fs::path _ensure_protected_model(std::string_view label_text, std::string_view default_url,
                                 std::string_view url_env_name, const fs::path& target,
                                 const ProtectedModelOptions& options) {
  const std::string label(label_text);
  const auto& validator = options.artifact_validator;
  // This check runs without the lock, so a model already in place is returned without waiting for
  // another download, and without needing a URL.
  if (_protected_model_is_ready(target, validator)) return target;
  if (default_url.empty()) {
    throw ModelDownloadError(label + " model URL is not configured; set " + std::string(url_env_name));
  }

  // Held until the function returns, transfer and validation included. The mutex is not
  // re-entrant, so a progress callback or validator must not start another model download on this
  // thread. Waiting here does not watch the cancel flag, hence the check right after.
  std::lock_guard lock(DOWNLOAD_LOCK_);
  _raise_if_model_download_cancelled(options.cancel_event);
  // Whoever held the lock before may have installed this very file.
  if (_protected_model_is_ready(target, validator)) return target;

  _create_model_folder(target.parent_path());
  _remove_stale_download_files(target);
  const fs::path temp_path = _protected_model_temp_path(target);
  const auto request = _model_download_request(default_url, std::chrono::seconds(DOWNLOAD_TIMEOUT_SECONDS_));
  logger().info("Downloading %s model", label.c_str());

  try {
    // Declared inside the try block so that unwinding destroys it, and with it the temporary file,
    // before a handler runs.
    std::optional<vsys::PartialFile> file;  // removed on every way out unless committed
    std::optional<std::int64_t> total_bytes;
    std::int64_t downloaded_bytes = 0;
    const auto cancelled = [&] { _raise_if_model_download_cancelled(options.cancel_event); };
    vsys::http::get(request, {.chunk_bytes = MODEL_DOWNLOAD_CHUNK_BYTES,
                              .on_response =
                                  [&](const vsys::http::Response& response) {
                                    total_bytes = _announced_length(response);
                                    file.emplace(target, temp_path);
                                  },
                              .on_chunk =
                                  [&](std::string_view chunk) {
                                    cancelled();
                                    file->write(chunk);
                                    downloaded_bytes += static_cast<std::int64_t>(chunk.size());
                                    if (options.progress_callback) {
                                      options.progress_callback(label, downloaded_bytes, total_bytes);
                                    }
                                  },
                              .on_wait = cancelled});
    cancelled();  // asked for after the last chunk, before the end of the body was seen

    std::error_code error;
    const auto size = fs::file_size(file->path(), error);
    if (error) {
      vsys::raise_os_error("Could not read the size of " + file->path().string() + ": " + error.message() + ".",
                           error.value());
    }
    if (size == 0) throw ModelDownloadError("Downloaded " + label + " model is empty");
    if (validator) validator(file->path());
    cancelled();  // a request that arrived during validation still stops the install
    file->commit();  // flushed to stable storage before the rename
  } catch (const vsys::OSError&) {
    // The original error travels along as the cause. Cancellation and the empty-file error are
    // ModelDownloadError types, which neither handler catches, so they keep their own messages.
    throw ModelDownloadError("Unable to download " + label + " model", std::current_exception());
  } catch (const std::system_error&) {
    // std::filesystem::filesystem_error derives from std::system_error, so file system failures
    // thrown by the standard library end up here too.
    throw ModelDownloadError("Unable to download " + label + " model", std::current_exception());
  }
  logger().info("%s model ready: %s", label.c_str(), target.c_str());
  return target;
}

}  // namespace veilcore
