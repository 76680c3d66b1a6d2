// The texts the shell answers the page with where the system it runs on shows: on this build each
// names this system or none (the other systems' texts stay with their own builds).
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "activation_coordinator.h"
#include "camera_permission/fake/scripted_camera_permission.h"
#include "camera_permission/linux/linux_camera_permission.h"
#include "extension_activation/fake/scripted_extension_manager.h"
#include "host/app_config.h"
#include "live_control/camera_authorization.h"
#include "live_control/macos_virtual_camera.h"
#include "opener/output_opener.h"
#include "testsupport.h"
#include "web_api/web_api.h"

namespace {

using camera_permission::ScriptedCameraPermission;
using extension_activation::ScriptedExtensionManager;

// Sets up the scripted permissions, then runs the webcam check against them. A check that passes
// gives "(allowed)", so a row that expected a refusal fails with a readable difference instead of
// reading an empty optional.
std::string camera_check(const std::function<void(ScriptedCameraPermission&)>& script) {
  ScriptedCameraPermission permissions;
  script(permissions);
  const auto failure = vellumo::camera_authorization::ensure_camera_authorization_for_live_source(
      "webcam", permissions, std::chrono::milliseconds(100));
  return failure ? failure->message : "(allowed)";
}

// The coordinator's answer to one activation request that the system ends with `result`.
std::string activation_ending_with(long long result) {
  // Declared first so that it is destroyed last: the coordinator works with it, and the future's
  // destructor waits for the call that uses both.
  ScriptedExtensionManager manager;
  const auto coordinator = VellumoCameraExtensionCoordinator::make(manager);
  // The call waits for a result that this thread has yet to deliver, so it needs a thread of its
  // own. Without the explicit async policy it could be deferred until get(), and the loop below
  // would then wait for a request nobody had started.
  auto call = std::async(std::launch::async, [&] { return coordinator->ensureActive(10000); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The result belongs to a submitted request, so finish must not come before one exists. Polling
  // every 5 ms keeps the wait short, and the 10 second deadline keeps a request that never arrives
  // from hanging the loop.
  while (manager.submitted() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  manager.finish(result);
  return call.get().second;
}

TEST(PlatformTexts, NameThisSystemOrNone) {
  // The update rows expect "vellumo.example" in their text, which is the host of this origin
  // without its scheme.
  vellumo::ScopedWebsiteSettings website({.origin = "https://vellumo.example", .download_host = "d.example"});
  const testsupport::TempDir data;
  const auto state_file = data / "camera-permission.json";
  // The Linux check on a state file holding `text`.
  const auto linux_camera_check = [&](const std::string& text) {
    // The file is written before the permission object is made, so the object finds this row's
    // text whenever it reads it. Both rows reuse the same path, each replacing the other's
    // content.
    data.write("camera-permission.json", text);
    // Both directories are given as functions and point below the temporary directory, which keeps
    // the user's own state file and the machine's device directory out of the result.
    camera_permission::LinuxCameraPermission permissions([&] { return data.path(); }, [&] { return data / "dev"; });
    const auto failure = vellumo::camera_authorization::platform::ensure_camera_authorization(
        permissions, std::chrono::milliseconds(100));
    return failure ? failure->message : "(allowed)";
  };
  // The text is a function, so a row does its work inside the loop, under its own trace, and not
  // while the table is being built. expected is a std::string because some rows join in the path
  // of the state file, which is known only at run time.
  struct Case {
    const char* where;
    std::function<std::string()> text;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"install_update", [] { return vellumo::web_api::install_update().message.value_or(""); },
       "In-app update installation is not available in this build. Download the signed release from "
       "vellumo.example."},
      {"download_update",
       [] { return vellumo::web_api::download_update_sync({"x", ""})["message"].get<std::string>(); },
       "In-app updates are not available in this build. Download the signed release from vellumo.example."},
      {"check_website_windows_update",
       [] { return vellumo::web_api::check_website_windows_update()["message"].get<std::string>(); },
       "The installer updater is unavailable on this platform."},
      {"open_macos_download_page with a port in the origin",
       [] {
         // Applies during this one call, on top of the settings made at the start of the test. The
         // only difference is the port 8443 in the origin, and that is enough for the download
         // address to be refused.
         vellumo::ScopedWebsiteSettings ported({.origin = "https://vellumo.example:8443", .download_host = "d.example"});
         return vellumo::web_api::open_macos_download_page(*opener::desktop_opener()).message.value_or("");
       },
       "The Vellumo download URL is invalid."},
      {"camera permission undecided", [] { return vellumo::CameraAuthorizationFailure::pending().message; },
       "Vellumo is still waiting for a camera permission decision. Choose Allow or Don't Allow in the permission "
       "prompt, then try again."},
      {"camera denied", [] { return vellumo::CameraAuthorizationFailure::denied().message; },
       "Camera access is turned off for Vellumo. Allow camera access for Vellumo, then try again."},
      {"camera turned off in its state file", [&] { return linux_camera_check(R"({"status": 2})"); },
       "Camera access is turned off for Vellumo in " + state_file.string() + ". Remove that file, then try again."},
      {"camera permission file damaged", [&] { return linux_camera_check(R"({"status": )"); },
       "The camera permission file " + state_file.string() +
           " is damaged, so camera access stays turned off for Vellumo. Remove that file, then try again."},
      {"camera restricted",
       [] { return vellumo::camera_authorization::platform::failure_for_status(1)->message; },
       "Camera access is restricted on this system: Vellumo cannot open the camera device. Allow camera access for "
       "Vellumo, then try again."},
      {"camera status unknown", [] { return camera_check([](auto& p) { p.statuses = {7}; }); },
       "The system returned an unknown camera permission state for Vellumo."},
      {"camera prompt dropped",
       [] {
         return camera_check([](auto& p) {
           // Status 0 takes the check as far as asking for permission, where the scripted answer
           // counts. The row above with status 7 ends earlier, at the status itself.
           p.statuses = {0};
           p.answer = ScriptedCameraPermission::Answer::dropped;
         });
       },
       "The system closed the camera permission request before returning a decision."},
      {"no camera service", [] { return camera_check([](auto& p) { p.capture_device_class = false; }); },
       "Vellumo could not load the camera authorization service."},
      {"no video capture", [] { return camera_check([](auto& p) { p.video_media_type = false; }); },
       "Vellumo could not identify the video capture service."},
      {"camera extension run from elsewhere",
       [] {
         ScriptedExtensionManager manager;
         // This differs from the installed path named in the expected text. No second thread or
         // finish call is needed, because the answer comes without the manager delivering a
         // result.
         manager.running_path = "/home/someone/Downloads/Vellumo/Vellumo";
         return VellumoCameraExtensionCoordinator::make(manager)->ensureActive(1000).second;
       },
       "Vellumo Camera works only in the installed Vellumo (/opt/Vellumo/Vellumo). Install it with sudo cmake --install "
       "build or its Debian package, then start it from the applications menu or with the vellumo command."},
      {"camera extension after a restart", [] { return activation_ending_with(1); },
       "Restart the computer to finish installing Vellumo Camera."},
      {"camera extension, unknown result", [] { return activation_ending_with(7); },
       "The system returned an unknown Vellumo Camera activation result."},
      {"camera extension, restart without a text",
       [] { return vellumo::virtual_camera_activation_from(4, "").message; },
       "Restart the computer to finish installing Vellumo Camera."},
      {"camera extension, elsewhere without a text",
       [] { return vellumo::virtual_camera_activation_from(5, "").message; },
       vellumo_camera_wrong_location_message(vellumo::install_location())},
  };
  // Whole words are matched, with case: "Applications" would fail a row, while "applications menu"
  // in the wrong-location text passes.
  const std::regex other_system(R"(\b(macOS|Mac|Apple|Windows|Finder|Applications)\b)");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.where);
    // Called once and kept, since running a row may write files or start an activation; both
    // checks then judge the same answer.
    const std::string text = c.text();
    EXPECT_EQ(text, c.expected);
    // Independent of the expected text, so a name of another system fails even when it was also
    // copied into the table.
    EXPECT_FALSE(std::regex_search(text, other_system)) << text;
  }
}

}  // namespace
