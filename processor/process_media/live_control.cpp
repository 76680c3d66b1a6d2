#include "process_media/live_control.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "veilcore/app/utils/json_values.h"
#include "veilcore/app/utils/utf8.h"

namespace veilcore {
namespace {

// One read of the whole file; the link check is the open's own, so a planted link never
// steers a session. The open never waits (a FIFO put in its place would hold the frame loop)
// and only a regular file is read: anything else reads as no change.
std::optional<std::string> read_no_follow(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  std::string bytes;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      bytes.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      ::close(fd);
      return std::nullopt;
    }
  }
  ::close(fd);
  return bytes;
}

const Json* truthy_or(const Json& document, const char* first, const char* second) {
  const Json* value = _member(document, first);
  return _is_empty(value) ? _member(document, second) : value;
}

std::optional<Json> present(const Json* value) {
  if (value == nullptr || value->is_null()) return std::nullopt;
  return *value;
}

}  // namespace

std::optional<LiveRecordingControl> read_live_recording_control(const std::optional<std::string>& path) {
  if (!path || path->empty()) return std::nullopt;
  const auto bytes = read_no_follow(*path);
  if (!bytes || !is_valid_utf8(*bytes)) return std::nullopt;
  // The parser would skip a byte-order mark; the document must not carry one.
  if (bytes->rfind("\xEF\xBB\xBF", 0) == 0) return std::nullopt;
  const Json document = Json::parse(*bytes, nullptr, /*allow_exceptions=*/false);
  if (!document.is_object()) return std::nullopt;

  LiveRecordingControl control;
  if (const Json* folder = truthy_or(document, "output_dir", "outputDir"); folder != nullptr && !folder->is_null()) {
    std::string text = _trim(_text_form(*folder));
    if (!text.empty()) control.output_dir = std::move(text);
  }
  if (const Json* settings = _member(document, "settings"); settings != nullptr && settings->is_object()) {
    control.settings = *settings;
  }
  if (const Json* payload = truthy_or(document, "enterprise_payload", "enterprisePayload");
      payload != nullptr && payload->is_object()) {
    control.enterprise_payload = *payload;
  }
  control.enabled = !_is_empty(_member(document, "recording"));
  control.virtual_camera_enabled =
      !_is_empty(_member(document, "virtual_camera")) || !_is_empty(_member(document, "virtualCamera"));
  control.settings_revision = present(truthy_or(document, "settings_revision", "settingsRevision"));
  const Json* camera_revision = _member(document, "virtual_camera_revision");
  control.virtual_camera_revision =
      present(camera_revision != nullptr ? camera_revision : _member(document, "virtualCameraRevision"));
  return control;
}

}  // namespace veilcore
