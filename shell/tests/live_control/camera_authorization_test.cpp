/*
 * Checks how camera permission is decided before a live source starts, and what a refusal tells
 * the user. An empty result means go on; a failure carries a status word and a message, and both
 * are compared. The first two tests go through the source type filter with a scripted permission
 * that returns status numbers. The Linux tests skip the filter and use the real
 * LinuxCameraPermission on temporary folders: a recorded decision is looked at first, and the
 * video nodes count when there is none or it is still undecided.
 */
#include "live_control/camera_authorization.h"

#include <gtest/gtest.h>

#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include <functional>
#include <thread>

#include "camera_permission/fake/scripted_camera_permission.h"
#include "camera_permission/linux/linux_camera_permission.h"
#include "system/atomic_file.h"
#include "system/unique_fd.h"
#include "testsupport.h"

namespace vellumo {
namespace {

namespace fs = std::filesystem;
using camera_permission::ScriptedCameraPermission;
using Answer = ScriptedCameraPermission::Answer;
using camera_authorization::ensure_camera_authorization_for_live_source;

// Bounds the case whose prompt is never answered, which has to come back as pending after this
// time instead of hanging.
constexpr std::chrono::milliseconds kShortWait{100};

CameraAuthorizationFailure unavailable(const char* message) { return {"unavailable", message}; }

TEST(CameraAuthorization, AsksOnlyForWebcamsAndMapsEveryAnswer) {
  // Taken from the code under test, so the table checks that status 1 leads to this failure but
  // not its wording.
  const auto restricted = camera_authorization::platform::failure_for_status(1);
  struct Case {
    const char* name;
    std::string source_type;
    // Handed out in turn: {0, 2} reads as undecided before the prompt and as denied when the
    // status is read again after a refusal.
    std::deque<long long> statuses;
    Answer answer;
    std::optional<CameraAuthorizationFailure> expected;
    int requests;
    bool asks_platform = true;
    bool capture_class = true;
    bool media_type = true;
  };
  // Status 3 allows, 2 denies, 1 is restricted, 0 prompts, and another number such as 7 is
  // unavailable. The type is compared without case or surrounding white space, so "  WebCam " is
  // checked and "camera" is not. After a refused prompt the second read decides between denied and
  // pending, but a 3 there does not overrule the refusal.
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
    // The status may be read only for a webcam and once both the capture class and the media type
    // were found. The rows for other types carry status 2, so a filter that let them through would
    // also show up as a denial.
    EXPECT_EQ(permissions.status_reads.load() > 0, c.asks_platform && c.capture_class && c.media_type);
  }
}

TEST(CameraAuthorization, ChecksRunInTurnAndTheSecondReadsTheFirstsAnswer) {
  ScriptedCameraPermission permissions;
  permissions.statuses = {0};
  permissions.answer = Answer::granted;
  // Keeps the first prompt open long enough for the other thread to arrive. If the checks did not
  // take turns, both would read 0 and requests would be 2.
  permissions.answer_delay = std::chrono::milliseconds(200);
  permissions.status_after_answer = 3;  // the user's decision stays with the system

  std::optional<CameraAuthorizationFailure> first, second;
  // Uses the default wait, since kShortWait would run out before the answer, which takes 200 ms.
  std::thread a([&] { first = ensure_camera_authorization_for_live_source("webcam", permissions); });
  std::thread b([&] { second = ensure_camera_authorization_for_live_source("webcam", permissions); });
  a.join();
  b.join();
  EXPECT_EQ(first, std::nullopt);
  EXPECT_EQ(second, std::nullopt);
  EXPECT_EQ(permissions.requests.load(), 1) << "the second check waited and read the answer instead of prompting";
}

// What a Linux refusal says: the file that holds it and how to undo it, or the device that this
// user cannot read; never a place of another system.
CameraAuthorizationFailure held_in_file(const fs::path& data) {
  return {"denied", "Camera access is turned off for Vellumo in " + (data / "camera-permission.json").string() +
                        ". Remove that file, then try again."};
}
CameraAuthorizationFailure damaged_file(const fs::path& data) {
  return {"denied", "The camera permission file " + (data / "camera-permission.json").string() +
                        " is damaged, so camera access stays turned off for Vellumo. Remove that file, then try again."};
}
// Gives the message without a status, because the same text goes with "denied" when nothing is
// recorded and with "pending" when the file says undecided.
std::string unreadable_device(const fs::path& node) {
  return "Vellumo cannot read any camera device: " + node.string() +
         " cannot be opened by this user. Ask for read access to it, then try again.";
}

TEST(CameraAuthorization, LinuxDecidesByTheStateFileElseByTheVideoDevices) {
  using Expected = std::function<std::optional<CameraAuthorizationFailure>(const fs::path& data, const fs::path& dev)>;
  // Expectations are functions because their messages contain paths that exist only once a case
  // has made its temporary folder.
  const Expected allowed = [](const fs::path&, const fs::path&) { return std::nullopt; };
  struct Case {
    const char* name;
    std::optional<std::string> state_file;
    std::vector<std::string> unreadable_nodes;
    std::vector<std::string> readable_nodes;
    Expected expected;
  };
  const std::vector<Case> cases = {
      {"no video device at all", std::nullopt, {}, {}, allowed},
      {"no node readable", std::nullopt, {"video1", "video0"}, {},
       [](const fs::path&, const fs::path& dev) {
         // video1 is created first, yet the message must name video0, so the choice does not hang
         // on the order of creation.
         return CameraAuthorizationFailure{"denied", unreadable_device(dev / "video0")};
       }},
      {"one node readable", std::nullopt, {"video0"}, {"video2"}, allowed},
      {"recorded as denied", R"({"status": 2})", {}, {"video0"}, [](const fs::path& data, const fs::path&) {
         return std::optional(held_in_file(data));
       }},
      {"recorded as restricted", R"({"status": 1})", {}, {},
       [](const fs::path& data, const fs::path&) {
         return std::optional(CameraAuthorizationFailure{
             "restricted", "Camera access is restricted for Vellumo in " +
                               (data / "camera-permission.json").string() + ". Remove that file, then try again."});
       }},
      {"undecided, the prompt grants", R"({"status": 0})", {}, {"video0"}, allowed},
      // The refusal leaves the recorded decision as it was: still undecided, for want of a device.
      {"undecided, nothing readable", R"({"status": 0})", {"video0"}, {},
       [](const fs::path&, const fs::path& dev) {
         return CameraAuthorizationFailure{"pending", unreadable_device(dev / "video0")};
       }},
      {"damaged state file", "{not json", {}, {"video0"}, [](const fs::path& data, const fs::path&) {
         return std::optional(damaged_file(data));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    const fs::path data = dir.mkdir("data");
    const fs::path dev = dir.mkdir("dev");
    // A readable entry that is not a video node: if it counted, the cases with nothing but
    // unreadable nodes would come out as allowed.
    dir.write("dev/null", "not a video node");
    if (c.state_file) dir.write("data/camera-permission.json", *c.state_file);
    // A node that cannot be opened even by root: its link leads nowhere.
    for (const auto& name : c.unreadable_nodes) fs::create_symlink(dir / "missing", dev / name);
    for (const auto& name : c.readable_nodes) dir.write("dev/" + name, "");
    // The callbacks supply the folder of the state file and the folder of the nodes, which keeps
    // this machine's own decision and cameras out of the result.
    camera_permission::LinuxCameraPermission permissions([&] { return data; }, [&] { return dev; });
    EXPECT_EQ(camera_authorization::platform::ensure_camera_authorization(permissions, std::chrono::seconds(5)),
              c.expected(data, dev));
  }
}

// A device node that even root cannot open and whose group is known (a socket): the refusal names
// that group and how this user joins it, unless the user is in it already.
TEST(CameraAuthorization, LinuxNamesTheGroupThatGivesAccessToTheDevices) {
  testsupport::TempDir dir;
  const fs::path data = dir.mkdir("data");
  const fs::path dev = dir.mkdir("dev");
  // Opening a socket's path as a file fails for every user, root included, while its owner and
  // group can still be read.
  const vsys::UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string node = (dev / "video0").string();
  // sun_path has a fixed size. Staying strictly below it keeps the copy inside the array and
  // leaves a zero byte at the end, as the address was zeroed.
  ASSERT_LT(node.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, node.c_str(), node.size());
  ASSERT_EQ(::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  camera_permission::LinuxCameraPermission permissions([&] { return data; }, [&] { return dev; });
  const auto failure = camera_authorization::platform::ensure_camera_authorization(permissions, std::chrono::seconds(5));
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->status, "denied");
  // Made by this process, the node is in a group this user is in: nothing to join.
  EXPECT_EQ(failure->message, unreadable_device(dev / "video0"));

  // Another group, as /dev/video* have: one a user can be outside of.
  struct stat info {};
  ASSERT_EQ(::stat(node.c_str(), &info), 0);
  const group* other = nullptr;
  ::setgrent();
  for (const group* entry = ::getgrent(); entry != nullptr; entry = ::getgrent()) {
    // A first call with size 0 only asks for the count, and an error (-1) becomes an empty list.
    // The effective group is compared separately because getgroups need not include it.
    std::vector<gid_t> mine(static_cast<std::size_t>(std::max(::getgroups(0, nullptr), 0)));
    ::getgroups(static_cast<int>(mine.size()), mine.data());
    if (entry->gr_gid != ::getegid() && std::find(mine.begin(), mine.end(), entry->gr_gid) == mine.end()) {
      // Points into storage that the next getgrent call may overwrite, so the search stops here
      // and the name is copied before endgrent.
      other = entry;
      break;
    }
  }
  // An owner of -1 leaves the owner as it is. Giving a file to a group one is not in needs
  // privileges, so an ordinary user normally ends in the skip, with the first half of the test
  // already checked.
  if (other == nullptr || ::lchown(node.c_str(), static_cast<uid_t>(-1), other->gr_gid) != 0) {
    ::endgrent();
    GTEST_SKIP() << "this user cannot give a file to a group it is not in";
  }
  const std::string name = other->gr_name;
  ::endgrent();
  const auto outside = camera_authorization::platform::ensure_camera_authorization(permissions, std::chrono::seconds(5));
  ASSERT_TRUE(outside);
  // Checked in two pieces because the name of the user who runs the test stands between them.
  EXPECT_NE(outside->message.find("Vellumo cannot read any camera device: " + node + " belongs to the group " + name +
                                  ", which this user is not in. Join it (sudo usermod -aG " + name + " "),
            std::string::npos)
      << outside->message;
  EXPECT_NE(outside->message.find("), sign out and in again, then try again."), std::string::npos) << outside->message;
}

// A refusal the user gave stays a refusal whatever becomes of its file, though a video device can
// be read; and nothing that stands in the file's place holds the check up.
TEST(CameraAuthorization, LinuxCountsADecisionItCannotReadAsDenied) {
  using Plant = std::function<void(const fs::path& state)>;
  const auto text = [](std::string bytes) {
    return Plant([bytes](const fs::path& state) { vsys::write_file_atomically(state, bytes); });
  };
  // "3" and 3.5 would allow the camera if they were converted or rounded to 3. Opening a FIFO for
  // reading can block until a writer comes, and /dev/zero never ends, so neither may be read like
  // a plain file. A link to nothing is also not the same as no file: without a file the video
  // devices would decide.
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
    // A readable node, so falling back to the devices would allow access and the comparison below
    // would fail.
    dir.write("dev/video0", "");
    plant(data / "camera-permission.json");
    camera_permission::LinuxCameraPermission permissions([&] { return data; }, [&] { return dev; });
    std::optional<CameraAuthorizationFailure> answer;
    const std::string log = testsupport::stderr_of([&] {
      answer = camera_authorization::platform::ensure_camera_authorization(permissions, std::chrono::seconds(5));
    });
    EXPECT_EQ(answer, damaged_file(data)) << "a damaged decision stays a refusal and is named as damaged";
    EXPECT_NE(log.find("camera access counts as denied"), std::string::npos) << log;
  }
}

}  // namespace
}  // namespace vellumo
