#include "live_control/camera_authorization.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <thread>

#include "camera_permission/fake/scripted_camera_permission.h"
#include "camera_permission/linux/linux_camera_permission.h"
#include "system/atomic_file.h"
#include "testsupport.h"

namespace vellumo {
namespace {

namespace fs = std::filesystem;
using camera_permission::ScriptedCameraPermission;
using Answer = ScriptedCameraPermission::Answer;
using camera_authorization::ensure_camera_authorization_for_live_source;

constexpr std::chrono::milliseconds kShortWait{100};

CameraAuthorizationFailure unavailable(const char* message) { return {"unavailable", message}; }

TEST(CameraAuthorization, AsksOnlyForWebcamsAndMapsEveryAnswer) {
  const auto restricted = camera_authorization::platform::failure_for_status(1);
  struct Case {
    const char* name;
    std::string source_type;
    std::deque<long long> statuses;
    Answer answer;
    std::optional<CameraAuthorizationFailure> expected;
    int requests;
    bool asks_platform = true;
    bool capture_class = true;
    bool media_type = true;
  };
  const std::vector<Case> cases = {
      {"rtsp", "rtsp", {2}, Answer::granted, std::nullopt, 0, false},
      {"empty type", "", {2}, Answer::granted, std::nullopt, 0, false},
      {"camera", "camera", {2}, Answer::granted, std::nullopt, 0, false},
      {"authorised", "webcam", {3}, Answer::granted, std::nullopt, 0},
      {"denied, upper case", "WEBCAM", {2}, Answer::granted, CameraAuthorizationFailure::denied(), 0},
      {"restricted, spaces", "  WebCam ", {1}, Answer::granted, restricted, 0},
      {"unknown status, line break", "webcam\n", {7}, Answer::granted,
       unavailable("The system returned an unknown camera permission state for Vellumo."), 0},
      {"prompt allowed", "webcam", {0}, Answer::granted, std::nullopt, 1},
      {"prompt refused, then denied", "webcam", {0, 2}, Answer::refused, CameraAuthorizationFailure::denied(), 1},
      {"prompt refused, still undecided", "webcam", {0, 0}, Answer::refused, CameraAuthorizationFailure::pending(), 1},
      {"prompt refused, then authorised", "webcam", {0, 3}, Answer::refused, CameraAuthorizationFailure::denied(), 1},
      {"prompt unanswered", "webcam", {0}, Answer::never, CameraAuthorizationFailure::pending(), 1},
      {"prompt dropped", "webcam", {0}, Answer::dropped,
       unavailable("The system closed the camera permission request before returning a decision."), 1},
      {"no capture class", "webcam", {3}, Answer::granted,
       unavailable("Vellumo could not load the camera authorization service."), 0, true, false},
      {"no video media type", "webcam", {3}, Answer::granted,
       unavailable("Vellumo could not identify the video capture service."), 0, true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedCameraPermission permissions;
    permissions.statuses = c.statuses;
    permissions.answer = c.answer;
    permissions.capture_device_class = c.capture_class;
    permissions.video_media_type = c.media_type;
    EXPECT_EQ(ensure_camera_authorization_for_live_source(c.source_type, permissions, kShortWait), c.expected);
    EXPECT_EQ(permissions.requests.load(), c.requests);
    EXPECT_EQ(permissions.status_reads.load() > 0, c.asks_platform && c.capture_class && c.media_type);
  }
}

TEST(CameraAuthorization, ChecksRunInTurnAndTheSecondReadsTheFirstsAnswer) {
  ScriptedCameraPermission permissions;
  permissions.statuses = {0};
  permissions.answer = Answer::granted;
  permissions.answer_delay = std::chrono::milliseconds(200);
  permissions.status_after_answer = 3;  // the user's decision stays with the system

  std::optional<CameraAuthorizationFailure> first, second;
  std::thread a([&] { first = ensure_camera_authorization_for_live_source("webcam", permissions); });
  std::thread b([&] { second = ensure_camera_authorization_for_live_source("webcam", permissions); });
  a.join();
  b.join();
  EXPECT_EQ(first, std::nullopt);
  EXPECT_EQ(second, std::nullopt);
  EXPECT_EQ(permissions.requests.load(), 1) << "the second check waited and read the answer instead of prompting";
}

TEST(CameraAuthorization, LinuxDecidesByTheStateFileElseByTheVideoDevices) {
  struct Case {
    const char* name;
    std::optional<std::string> state_file;
    std::vector<std::string> unreadable_nodes;
    std::vector<std::string> readable_nodes;
    std::optional<CameraAuthorizationFailure> expected;
  };
  const std::vector<Case> cases = {
      {"no video device at all", std::nullopt, {}, {}, std::nullopt},
      {"no node readable", std::nullopt, {"video0", "video1"}, {}, CameraAuthorizationFailure::denied()},
      {"one node readable", std::nullopt, {"video0"}, {"video2"}, std::nullopt},
      {"recorded as denied", R"({"status": 2})", {}, {"video0"}, CameraAuthorizationFailure::denied()},
      {"recorded as restricted", R"({"status": 1})", {}, {},
       camera_authorization::platform::failure_for_status(1)},
      {"undecided, the prompt grants", R"({"status": 0})", {}, {"video0"}, std::nullopt},
      // The refusal leaves the recorded decision as it was: still undecided.
      {"undecided, nothing readable", R"({"status": 0})", {"video0"}, {}, CameraAuthorizationFailure::pending()},
      {"damaged state file", "{not json", {}, {"video0"}, CameraAuthorizationFailure::denied()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    const fs::path data = dir.mkdir("data");
    const fs::path dev = dir.mkdir("dev");
    dir.write("dev/null", "not a video node");
    if (c.state_file) dir.write("data/camera-permission.json", *c.state_file);
    // A node that cannot be opened even by root: its link leads nowhere.
    for (const auto& name : c.unreadable_nodes) fs::create_symlink(dir / "missing", dev / name);
    for (const auto& name : c.readable_nodes) dir.write("dev/" + name, "");
    camera_permission::LinuxCameraPermission permissions([&] { return data; }, [&] { return dev; });
    EXPECT_EQ(camera_authorization::platform::ensure_camera_authorization(permissions, std::chrono::seconds(5)),
              c.expected);
  }
}

// A refusal the user gave stays a refusal whatever becomes of its file, though a video device can
// be read; and nothing that stands in the file's place holds the check up.
TEST(CameraAuthorization, LinuxCountsADecisionItCannotReadAsDenied) {
  using Plant = std::function<void(const fs::path& state)>;
  const auto text = [](std::string bytes) {
    return Plant([bytes](const fs::path& state) { vsys::write_file_atomically(state, bytes); });
  };
  const std::vector<std::pair<const char*, Plant>> cases = {
      {"truncated", text(R"({"status": 2)")},
      {"not JSON", text("\x01\xff status 2")},
      {"empty", text("")},
      {"a text status", text(R"({"status": "3"})")},
      {"a fractional status", text(R"({"status": 3.5})")},
      {"no status", text(R"({"state": 3})")},
      {"not an object", text("[3]")},
      {"a folder", [](const fs::path& state) { fs::create_directory(state); }},
      {"a FIFO", [](const fs::path& state) { ASSERT_EQ(::mkfifo(state.c_str(), 0600), 0); }},
      {"a link to nothing", [](const fs::path& state) { fs::create_symlink(state.parent_path() / "gone", state); }},
      {"a link to a device", [](const fs::path& state) { fs::create_symlink("/dev/zero", state); }},
  };
  for (const auto& [name, plant] : cases) {
    SCOPED_TRACE(name);
    testsupport::TempDir dir;
    const fs::path data = dir.mkdir("data");
    const fs::path dev = dir.mkdir("dev");
    dir.write("dev/video0", "");
    plant(data / "camera-permission.json");
    camera_permission::LinuxCameraPermission permissions([&] { return data; }, [&] { return dev; });
    std::optional<CameraAuthorizationFailure> answer;
    const std::string log = testsupport::stderr_of([&] {
      answer = camera_authorization::platform::ensure_camera_authorization(permissions, std::chrono::seconds(5));
    });
    EXPECT_EQ(answer, CameraAuthorizationFailure::denied());
    EXPECT_NE(log.find("camera access counts as denied"), std::string::npos) << log;
  }
}

}  // namespace
}  // namespace vellumo
