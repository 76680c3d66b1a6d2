/*
 * Reads and writes a session's control document as JSON and makes the revision strings that go
 * into it. Reading reports no error but falls back to a fresh document, while writing hands its
 * error back as text; the first file of a session takes the same write path as later ones.
 */
#include "live_control/live_control_file.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>

#include "commands/async_commands.h"
#include "system/atomic_file.h"
#include "system/file_read.h"

namespace vellumo {
namespace {

std::atomic<std::uint64_t> LIVE_SETTINGS_REVISION_SEQUENCE{0};
std::atomic<std::uint64_t> LIVE_VIRTUAL_CAMERA_REVISION_SEQUENCE{0};

std::string next_revision(std::atomic<std::uint64_t>& sequence) {
  // The counter keeps two revisions of one millisecond apart, as in "5000-0" and "5000-1", and
  // never restarts during a run, so a clock set back cannot repeat one. Each kind has its own
  // counter, so revisions are unique only within their kind.
  const std::uint64_t ms = milliseconds_since_epoch(std::chrono::system_clock::now());
  return std::to_string(ms) + "-" + std::to_string(sequence.fetch_add(1));
}

}  // namespace

std::string next_live_settings_revision() { return next_revision(LIVE_SETTINGS_REVISION_SEQUENCE); }

std::string next_live_virtual_camera_revision() { return next_revision(LIVE_VIRTUAL_CAMERA_REVISION_SEQUENCE); }

Json read_live_control(const std::filesystem::path& path) {
  try {
    Json document = Json::parse(vsys::read_file_bytes(path));
    // Valid JSON of another kind, such as an array, falls through to the default below.
    if (document.is_object()) return document;
  } catch (const std::exception&) {
    // Missing, unreadable or damaged: the rewrite starts over.
  }
  return Json{{"recording", false}};
}

std::optional<std::string> write_live_control(const std::filesystem::path& path, const Json& document) {
  // With the `replace` handler, invalid UTF-8 in a string is written as U+FFFD; the default
  // handler would throw and the write would fail.
  try {
    // The object keeps its keys in byte order, at every level.
    vsys::write_file_atomically(path, document.dump(-1, ' ', false, Json::error_handler_t::replace), 0600);
  } catch (const std::exception& error) {
    return error.what();
  }
  return std::nullopt;
}

std::optional<std::string> write_initial_live_control_file(const std::filesystem::path& path, bool virtual_camera) {
  return write_live_control(path, Json{{"recording", false},
                                       {"virtual_camera", virtual_camera},
                                       {"virtual_camera_revision", next_live_virtual_camera_revision()}});
}

}  // namespace vellumo
