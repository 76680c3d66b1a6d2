// Installing the update that the last check found: the app must run from its install location;
// the archive is downloaded under the same route and redirect rules as the check, with progress
// sent to the page, verified, and installed once the processor has stopped; the app then restarts.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "host/app_config.h"
#include "host/restart.h"
#include "updater/download.h"
#include "webshell/web_shell.h"
#include "website_updater/pending_website_macos_update.h"
#include "website_updater/update_check.h"
#include "website_updater/website_update_status.h"

namespace vellumo {

inline constexpr const char* kUpdateProgressEvent = "vellumo-update-progress";

// The payload of every progress event.
struct WebsiteUpdateProgress {
  std::uint8_t progress = 0;  // 0 to 99 while downloading, 100 once verified and the processor stopped
  std::uint64_t downloaded_bytes = 0;
  std::optional<std::uint64_t> total_bytes;  // as the answer announced it

  bool operator==(const WebsiteUpdateProgress&) const = default;
  std::string to_json() const;  // progress, downloadedBytes, totalBytes (null when unknown)
};

// The download counters of one install, kept across redirects.
class DownloadProgress {
 public:
  // One received chunk of `length` bytes of an answer that announced `announced` bytes.
  WebsiteUpdateProgress on_chunk(std::size_t length, std::optional<std::uint64_t> announced);
  // The last event, once the archive is verified and the processor has stopped.
  WebsiteUpdateProgress finished() const { return {100, downloaded_, total_}; }

 private:
  std::uint64_t downloaded_ = 0;
  std::optional<std::uint64_t> total_;
};

// Sends the event to every window; a page that cannot be told misses it, nothing else.
void send_update_progress(webshell::App& app, const WebsiteUpdateProgress& progress);

// Whether `executable` is the install location, compared component by component: repeated
// separators and "." components do not matter, letter case does.
bool website_update_install_location_supported(const std::filesystem::path& executable,
                                               const std::filesystem::path& location = install_location());

// Replaces the folder of `executable` with the archive's tree once that tree carries the code
// identity of the programs it holds (this app's identity settings, its manifest written for
// them); the folder is unchanged when this throws.
void install_update_archive(std::string_view archive, const std::filesystem::path& executable);

// The download's limits and what the install needs of the system; tests replace parts.
struct UpdateInstallSettings {
  UpdateCheckSettings requests;                 // the route, time limits, redirect count and target of every request
  std::chrono::milliseconds budget{3'600'000};  // all download attempts together
  std::size_t chunk_bytes = vupdater::kDownloadChunkBytes;  // of each progress step
  std::uint64_t max_archive_bytes = updater_settings().max_archive_bytes;  // tests lower it
  std::filesystem::path install_location = vellumo::install_location();
  // The running executable's path; throws std::system_error when the system cannot say.
  std::function<std::filesystem::path()> running_executable = [] {
    return std::filesystem::read_symlink("/proc/self/exe");
  };
  // Replaces the folder of `executable` with the archive's tree; throws with a sentence, an
  // UpdaterError of a signature kind when the archive holds no program for this machine.
  std::function<void(std::string_view archive, const std::filesystem::path& executable)> install =
      install_update_archive;
  std::chrono::milliseconds restart_delay{250};
  std::function<void(webshell::App&)> restart = restart_app;
};

// The archive of `update`, verified, downloaded on a copy of its update object without the
// credential headers: up to 1 + max_redirects attempts within the budget, each redirect target
// checked against the archive rule and reached on a route decided anew.
macos_proxy::OrCode<std::string> download_with_proxy(webshell::App& app, const SignedUpdate& update,
                                                     const vupdater::ChunkCallback& on_chunk,
                                                     const UpdateInstallSettings& settings = {});

// The command: "installed" (the app restarts shortly after), or why not. An install the app may not
// replace itself (a package's, or not the user's to write) is answered "unavailable" before
// anything is downloaded. An archive whose app is not for this machine is refused like a bad
// signature ("download_failed"), nothing installed.
WebsiteUpdateStatus install_website_macos_update(webshell::App& app, const UpdateInstallSettings& settings = {});

}  // namespace vellumo
