/*
 * Installs the pending update and reports the outcome as a status for the page. The command claims
 * the operation, checks where the app runs from, takes the pending update out of the shared state,
 * downloads its archive, stops the processing worker, installs, and starts a delayed restart. The
 * download loop follows redirects itself, one attempt at a time, through the route and redirect
 * slots that the update carries. The order matters: the worker stops only once the archive is
 * there, and a failed install resumes the worker and puts the update back for another try.
 */
#include "website_updater/website_update_install.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <vector>

#include <nlohmann/json.hpp>

#include "api_network/api_network.h"
#include "code_identity/manifest.h"
#include "host/fatal.h"
#include "processor_client/processing_jobs.h"
#include "processor_client/processor_lifecycle.h"
#include "system/errors.h"
#include "system/logging.h"
#include "system/url.h"
#include "update_network/update_network.h"
#include "updater/archive_install.h"
#include "website_updater/proxy_route.h"
#include "website_updater/update_urls.h"
#include "website_updater/website_updater.h"

namespace vellumo {
namespace {

using Code = NetworkFailureCode;
using macos_proxy::FailureCode;

const vsys::Logger& logger() { return vsys::get_logger("website_updater"); }

constexpr std::uint64_t kMaxBytes = std::numeric_limits<std::uint64_t>::max();

// Compares with the room left above `a`, because a + b itself could wrap around before it was
// tested.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return b > kMaxBytes - a ? kMaxBytes : a + b; }

std::uint64_t saturating_times_100(std::uint64_t a) { return a > kMaxBytes / 100 ? kMaxBytes : a * 100; }

// The root, then every named component; "" and "." components dropped.
std::vector<std::string> components(const std::filesystem::path& path) {
  const std::string text = path.string();
  std::vector<std::string> out;
  if (text.starts_with('/')) out.emplace_back("/");
  std::size_t start = 0;
  while (start <= text.size()) {
    // Without a further '/', find gives npos and min turns that into the end of the text. A
    // trailing '/' leaves one empty last part, which is dropped: "/opt//app/./bin/" gives "/",
    // "opt", "app", "bin". A ".." is kept as it stands.
    const auto end = std::min(text.find('/', start), text.size());
    const std::string part = text.substr(start, end - start);
    if (!part.empty() && part != ".") out.push_back(part);
    start = end + 1;
  }
  return out;
}

void remove_header(vsys::http::Headers& headers, std::string_view name) {
  std::erase_if(headers, [name](const auto& header) { return vsys::http::same_header_name(header.first, name); });
}

// `installing` is true exactly while the archive replaces the app, whatever the install throws.
class InstallingFlag {
 public:
  explicit InstallingFlag(std::atomic<bool>& flag) : flag_(flag) { flag_.store(true); }
  ~InstallingFlag() { flag_.store(false); }
  InstallingFlag(const InstallingFlag&) = delete;
  InstallingFlag& operator=(const InstallingFlag&) = delete;

 private:
  std::atomic<bool>& flag_;
};

// Null when the outcome holds no failure. The pointer leads into `outcome`, so the caller must
// keep that object alive while using it.
const FailureCode* failed(const auto& outcome) { return std::get_if<FailureCode>(&outcome); }

}  // namespace

std::string WebsiteUpdateProgress::to_json() const {
  nlohmann::ordered_json out;
  out["progress"] = progress;
  out["downloadedBytes"] = downloaded_bytes;
  // An unknown total is written as null, so the key is present in either case.
  out["totalBytes"] = total_bytes ? nlohmann::ordered_json(*total_bytes) : nlohmann::ordered_json(nullptr);
  return out.dump();
}

WebsiteUpdateProgress DownloadProgress::on_chunk(std::size_t length, std::optional<std::uint64_t> announced) {
  // The count is never reset, so after a redirect it goes on from the bytes of the earlier
  // attempt, while the total is replaced by what the current answer announced.
  downloaded_ = saturating_add(downloaded_, length);
  total_ = announced;
  std::uint8_t progress = 0;
  if (total_ && *total_ != 0) {
    // Held at 99 because 100 is left to finished(): 50 of 200 bytes gives 5000 / 200 = 25, and 200
    // of 200 gives 100, cut to 99. An unknown or zero total skips the division and stays at 0.
    progress = static_cast<std::uint8_t>(std::min<std::uint64_t>(saturating_times_100(downloaded_) / *total_, 99));
  }
  return {progress, downloaded_, total_};
}

void send_update_progress(webshell::App& app, const WebsiteUpdateProgress& progress) {
  // A failed send must not end the install: this runs inside the download's chunk callback, and
  // once more after the worker has stopped, where a throw would leave the command with the worker
  // still down.
  try {
    app.emit(kUpdateProgressEvent, progress.to_json());
  } catch (const std::exception& error) {
    logger().warning("Could not send %s to the page: %s", kUpdateProgressEvent, error.what());
  }
}

bool website_update_install_location_supported(const std::filesystem::path& executable,
                                               const std::filesystem::path& location) {
  // Compares the text of the paths only; no symbolic link is resolved here.
  return components(executable) == components(location);
}

void install_update_archive(std::string_view archive, const std::filesystem::path& executable) {
  // The identity check is passed in because the staged path is known only during the install. The
  // callback holds `executable` by reference, so it must not be kept beyond this call.
  vupdater::install(archive, executable, [&executable](const std::filesystem::path& staged) {
    code_identity::check_staged_manifest(code_identity::identity_settings(), executable.parent_path(), staged);
  });
}

macos_proxy::OrCode<std::string> download_with_proxy(webshell::App& app, const SignedUpdate& update,
                                                     const vupdater::ChunkCallback& on_chunk,
                                                     const UpdateInstallSettings& settings) {
  // The URL, timeout and headers change only on this copy, so an update that is put back after a
  // failure starts again from its original URL. The route and redirect slots are still reached
  // through `update` itself.
  vupdater::Update copy = update.update;
  remove_header(copy.headers, "authorization");
  remove_header(copy.headers, "proxy-authorization");
  // Taken once before the loop, so redirects use up the same budget instead of starting a new one.
  const auto started = std::chrono::steady_clock::now();
  for (int attempt = 0;; ++attempt) {
    const auto url = vsys::url::parse(copy.download_url);
    // Runs on each pass, because from the second attempt on the URL is one that a server's
    // redirect named.
    if (!url || !is_allowed_macos_release_artifact(*url, settings.requests.target)) {
      return FailureCode{Code::network_redirect};
    }
    auto route = settings.requests.proxy_services
                     ? proxy_route(app.blocking_pool(), *url, *settings.requests.proxy_services)
                     : proxy_route(app.blocking_pool(), *url);
    if (const auto* code = failed(route)) return *code;
    auto prepared = PreparedRoute::prepare(std::get<macos_proxy::Route>(route));
    if (const auto* code = failed(prepared)) return *code;
    {
      // The inner block lets go of `slot` before the download starts, so the lock is not held
      // during the transfer.
      auto slot = update.route->lock();
      if (!slot) return FailureCode{Code::network_configuration};
      **slot = std::move(std::get<PreparedRoute>(prepared));
    }
    const auto remaining = remaining_timeout(started, settings.budget);
    if (const auto* code = failed(remaining)) return *code;
    copy.timeout = std::get<std::chrono::milliseconds>(remaining);
    // A target left from the check or an earlier attempt must not pass for this one's. The
    // outcome is kept by name: a code pointing into a temporary would be gone by the return.
    const auto stale = next_redirect(*update.redirect);
    if (const auto* code = failed(stale)) return *code;

    // A failure is kept here rather than returned at once, since the redirect slot has to be read
    // first: a recorded target wins over the error and leads to the next attempt.
    std::optional<std::string> archive;
    std::optional<vupdater::UpdaterError> error;
    try {
      archive = vupdater::download(copy, on_chunk, settings.chunk_bytes, settings.max_archive_bytes);
    } catch (const vupdater::UpdaterError& failure) {
      error = failure;
    } catch (const std::exception& failure) {
      error = vupdater::UpdaterError(vupdater::UpdaterFailure::other, failure.what(), std::current_exception());
    }
    const auto redirect = next_redirect(*update.redirect);
    if (const auto* code = failed(redirect)) return *code;
    if (const auto& target = std::get<std::optional<std::string>>(redirect)) {
      // Attempts count from 0, so with max_redirects at 3 the attempts 0 to 3 may run, and a
      // redirect met on attempt 3 ends the download.
      if (attempt >= settings.requests.max_redirects) return FailureCode{Code::network_redirect};
      copy.download_url = *target;
      continue;
    }
    if (error) return FailureCode{updater_error_code(*error)};
    // Without an error the download returned normally, so `archive` holds a value here.
    return std::move(*archive);
  }
}

WebsiteUpdateStatus install_website_macos_update(webshell::App& app, const UpdateInstallSettings& settings) {
  const auto state = app.state().get<PendingWebsiteMacosUpdate>();
  if (!state) fatal("state not managed for field `state` on command `install_website_macos_update`");
  // `claim` lives until the command returns, so the operation stays claimed through the download
  // and the install. A refused claim comes back as the finished reply.
  auto claim = WebsiteUpdateOperationGuard::begin(*state, WebsiteUpdateOperation::Installing);
  if (auto* refused = std::get_if<WebsiteUpdateStatus>(&claim)) return std::move(*refused);
  const auto managed_jobs = app.state().get<ProcessingJobs>();
  if (!managed_jobs) fatal("state not managed for field `jobs` on command `install_website_macos_update`");
  const ProcessingJobs jobs = *managed_jobs;

  std::filesystem::path executable;
  try {
    executable = settings.running_executable();
  } catch (const std::system_error& error) {
    return WebsiteUpdateStatus::error("unavailable",
                                      "Vellumo could not verify its install location: " + error.code().message());
  }
  if (!website_update_install_location_supported(executable, settings.install_location)) {
    return WebsiteUpdateStatus::error("move_to_applications",
                                      "Move Vellumo to its install folder (" +
                                          settings.install_location.parent_path().string() +
                                          ") before installing updates, then reopen it and try again.");
  }
  // Known before the download: an install the package manager keeps is not the app's to replace.
  if (!vupdater::replaceable_by_app(settings.install_location.parent_path(), package_marker())) {
    return WebsiteUpdateStatus::error("unavailable",
                                      "In-app updates are not available for a Vellumo installed for the whole "
                                      "system: the system's package manager installs the new version.");
  }

  // Taken only after the location checks, so their refusals leave the pending update alone. From
  // here a failed download, a busy worker or a failed install has to put it back; a refused URL
  // does not, and then a new check is needed.
  auto taken = take_pending_update(*state);
  if (auto* message = std::get_if<std::string>(&taken)) return WebsiteUpdateStatus::error("unavailable", *message);
  auto& pending = std::get<std::optional<SignedUpdate>>(taken);
  if (!pending) return WebsiteUpdateStatus::error("no_pending_update", "Check for an update again before installing.");
  SignedUpdate update = std::move(*pending);
  const auto url = vsys::url::parse(update.update.download_url);
  if (!url || !is_allowed_macos_release_artifact(*url, settings.requests.target)) {
    return WebsiteUpdateStatus::error("invalid_update_origin",
                                      "The pending update has an untrusted download URL.");
  }

  // The callback holds the counters by reference, and finished() later reports the byte counts
  // they ended with.
  DownloadProgress counters;
  auto downloaded = download_with_proxy(
      app, update,
      [&app, &counters](std::size_t length, std::optional<std::uint64_t> announced) {
        send_update_progress(app, counters.on_chunk(length, announced));
      },
      settings);
  if (const auto* code = failed(downloaded)) {
    const auto message = update_network::failure("update_download", code->word, std::nullopt);
    restore_pending_update(*state, std::move(update));
    return WebsiteUpdateStatus::error("download_failed", message);
  }
  const std::string archive = std::move(std::get<std::string>(downloaded));

  // The worker keeps running during the download, so a failed download does not interrupt its
  // jobs. Once it is stopped, a failure has to go through resume_processing_after_failed_shutdown.
  if (const auto refusal = shutdown_processing_worker_for_update(jobs)) {
    restore_pending_update(*state, std::move(update));
    return WebsiteUpdateStatus::error("processing_busy", *refusal);
  }
  // Sent before the install begins, so 100 on the page does not yet mean that the update is
  // installed.
  send_update_progress(app, counters.finished());

  // Failures are only noted inside the block, so the installing flag is already down when the
  // worker resumes and the update is put back.
  std::optional<std::string> install_failure;
  bool foreign_platform = false;
  {
    const InstallingFlag installing(state->installing);
    try {
      settings.install(archive, settings.install_location);
    } catch (const vupdater::UpdaterError& error) {
      foreign_platform = error.is_signature_failure();
      // The exception has to be described inside the handler, as std::current_exception() is null
      // once it has ended.
      install_failure = vsys::describe(std::current_exception());
    } catch (...) {
      install_failure = vsys::describe(std::current_exception());
    }
  }
  if (install_failure) {
    resume_processing_after_failed_shutdown(jobs);
    restore_pending_update(*state, std::move(update));
    if (foreign_platform) {
      // The signed archive holds another machine's app: refused like any archive whose
      // signature does not hold for this build, and nothing was installed.
      logger().warning("The update was refused: %s", install_failure->c_str());
      return WebsiteUpdateStatus::error(
          "download_failed", update_network::failure("update_download", Code::update_signature_invalid, std::nullopt));
    }
    return WebsiteUpdateStatus::error("install_failed",
                                      "The signed Vellumo update could not be installed: " + *install_failure);
  }

  try {
    // The delay runs on a thread of its own so that the reply can be returned before the restart.
    // The delay and the restart function are copied because `settings` may be a default argument,
    // which is gone after the call; `app` is held by reference and must outlive the thread.
    std::thread([&app, delay = settings.restart_delay, restart = settings.restart] {
      std::this_thread::sleep_for(delay);
      restart(app);
    }).detach();
  } catch (const std::system_error&) {
    fatal("failed to spawn thread");
  }
  return WebsiteUpdateStatus::success("installed", update.update.version, std::nullopt, std::nullopt,
                                      "The signed update was installed. Vellumo is restarting.");
}

}  // namespace vellumo
