#include "website_updater/website_update_install.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <vector>

#include <nlohmann/json.hpp>

#include "system/logging.h"

namespace vellumo {
namespace {

const vsys::Logger& logger() { return vsys::get_logger("website_updater"); }

constexpr std::uint64_t kMaxBytes = std::numeric_limits<std::uint64_t>::max();

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return b > kMaxBytes - a ? kMaxBytes : a + b; }

std::uint64_t saturating_times_100(std::uint64_t a) { return a > kMaxBytes / 100 ? kMaxBytes : a * 100; }

// The root, then every named component; "" and "." components dropped.
std::vector<std::string> components(const std::filesystem::path& path) {
  const std::string text = path.string();
  std::vector<std::string> out;
  if (text.starts_with('/')) out.emplace_back("/");
  std::size_t start = 0;
  while (start <= text.size()) {
    const auto end = std::min(text.find('/', start), text.size());
    const std::string part = text.substr(start, end - start);
    if (!part.empty() && part != ".") out.push_back(part);
    start = end + 1;
  }
  return out;
}

}  // namespace

std::string WebsiteUpdateProgress::to_json() const {
  nlohmann::ordered_json out;
  out["progress"] = progress;
  out["downloadedBytes"] = downloaded_bytes;
  out["totalBytes"] = total_bytes ? nlohmann::ordered_json(*total_bytes) : nlohmann::ordered_json(nullptr);
  return out.dump();
}

WebsiteUpdateProgress DownloadProgress::on_chunk(std::size_t length, std::optional<std::uint64_t> announced) {
  downloaded_ = saturating_add(downloaded_, length);
  total_ = announced;
  std::uint8_t progress = 0;
  if (total_ && *total_ != 0) {
    progress = static_cast<std::uint8_t>(std::min<std::uint64_t>(saturating_times_100(downloaded_) / *total_, 99));
  }
  return {progress, downloaded_, total_};
}

void send_update_progress(webshell::App& app, const WebsiteUpdateProgress& progress) {
  try {
    app.emit(kUpdateProgressEvent, progress.to_json());
  } catch (const std::exception& error) {
    logger().warning("Could not send %s to the page: %s", kUpdateProgressEvent, error.what());
  }
}

bool website_update_install_location_supported(const std::filesystem::path& executable,
                                               const std::filesystem::path& location) {
  return components(executable) == components(location);
}

}  // namespace vellumo
