// Installing the update that the last check found: the app must run from its install location;
// the archive is downloaded under the same route and redirect rules as the check, with progress
// sent to the page, verified, and installed once the processor has stopped; the app then restarts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "host/app_config.h"
#include "webshell/web_shell.h"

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

}  // namespace vellumo
