/*
 * Exercises the coordinator that turns a request to activate the camera extension into a state and
 * a message, first over a scripted manager and then over the Linux manager with real host
 * processes. ensureActive blocks until the manager answers or the time is up, so the scripted
 * tests call it on a second thread, wait for the submission and then give the answer from the test
 * thread. The coordinator remembers open requests and a needed restart between calls, which is why
 * submissions are counted as well as outcomes compared. The Linux tests each build their own
 * install tree, data folder and runtime directory, and look for the camera on that bus.
 */
#include "activation_coordinator.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <future>
#include <thread>

#include "camera_extension_bridge.h"
#include "camera_processes.h"
#include "code_identity/manifest.h"
#include "extension_activation/fake/scripted_extension_manager.h"
#include "extension_activation/linux/linux_extension_manager.h"
#include "identity_tree.h"
#include "system/env.h"
#include "system/paths.h"
#include "testsupport.h"

namespace {

namespace fs = std::filesystem;
using State = VellumoCameraExtensionActivationState;
using Outcome = std::pair<State, std::string>;
using extension_activation::ScriptedExtensionManager;

constexpr char kApprove[] = "Approve Vellumo Camera in System Settings > Privacy & Security, then try again.";
constexpr char kReady[] = "Vellumo Camera is installed and ready.";
constexpr char kInProgress[] = "Vellumo Camera activation is still in progress.";
constexpr char kReboot[] = "Restart the computer to finish installing Vellumo Camera.";

// A call on a thread of its own, made once the manager has `submitted` requests.
std::future<Outcome> call_and_wait_for_submission(VellumoCameraExtensionCoordinator& coordinator,
                                                  ScriptedExtensionManager& manager, std::size_t submitted,
                                                  std::int32_t timeout_ms = 5000) {
  // The coordinator is captured by reference and must outlive the call. The callers declare the
  // future after the coordinator, and the destructor of a future from std::async waits for its
  // thread, so the call has ended before the coordinator goes.
  auto call = std::async(std::launch::async, [&coordinator, timeout_ms] { return coordinator.ensureActive(timeout_ms); });
  // The poll lasts at most about 500 times 5 ms, or 2.5 s. That is inside the default timeout of 5
  // s, so the call is still waiting when the test gives its answer.
  for (int i = 0; i < 500 && manager.submitted() < submitted; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(manager.submitted(), submitted);
  return call;
}

TEST(ActivationCoordinator, WrongLocationSubmitsNothing) {
  ScriptedExtensionManager manager;
  // The location is checked before a request is made, so a wrong path ends the call with the count
  // still at 0.
  manager.running_path = "/home/someone/Downloads/Vellumo/Vellumo";
  const auto coordinator = VellumoCameraExtensionCoordinator::make(manager);
  EXPECT_EQ(coordinator->ensureActive(1000),
            Outcome(State::wrongLocation,
                    "Vellumo Camera works only in the installed Vellumo (/opt/Vellumo/Vellumo). Install it with sudo "
                    "cmake --install build or its Debian package, then start it from the applications menu or with "
                    "the vellumo command."));
  EXPECT_EQ(manager.submitted(), 0u);
}

TEST(ActivationCoordinator, ApprovalThenCompletionThenAFreshRequest) {
  ScriptedExtensionManager manager;
  const auto coordinator = VellumoCameraExtensionCoordinator::make(manager);

  auto first = call_and_wait_for_submission(*coordinator, manager, 1);
  EXPECT_EQ(manager.last()->extension_identifier, "com.orvenlab.vellumo.camera-extension");
  EXPECT_EQ(manager.replacement_action(), 1) << "an installed version is replaced";
  // Asking for approval answers the waiting call but does not end the request, which stays open
  // until finish.
  manager.needs_approval();
  EXPECT_EQ(first.get(), Outcome(State::awaitingApproval, kApprove));

  // While approval is pending every call answers at once and submits nothing.
  EXPECT_EQ(coordinator->ensureActive(60'000), Outcome(State::awaitingApproval, kApprove));
  EXPECT_EQ(manager.submitted(), 1u);

  // The open request ends while no call is waiting for it. The next call must then submit a second
  // request instead of reporting this result, so the helper waits for a count of 2.
  manager.finish(0);
  auto second = call_and_wait_for_submission(*coordinator, manager, 2);
  manager.finish(0);
  EXPECT_EQ(second.get(), Outcome(State::ready, kReady));
}

TEST(ActivationCoordinator, ACallOutOfTimeLeavesItsRequestForTheNextCall) {
  ScriptedExtensionManager manager;
  const auto coordinator = VellumoCameraExtensionCoordinator::make(manager);
  const auto started = std::chrono::steady_clock::now();
  // A timeout of 0 is raised to a floor of 250 ms. The request outlives the call that made it, and
  // the call reports that activation is still going on.
  EXPECT_EQ(coordinator->ensureActive(0), Outcome(State::activating, kInProgress));
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(250)) << "waits at least 0.25 s";

  // The helper is of no use here: the count is already 1 and will not change, so nothing signals
  // that the second call has begun to wait. The short sleep gives it time to do so.
  auto next = std::async(std::launch::async, [&] { return coordinator->ensureActive(5000); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  manager.finish(0);
  EXPECT_EQ(next.get(), Outcome(State::ready, kReady));
  EXPECT_EQ(manager.submitted(), 1u) << "the second call waited on the same request";
}

TEST(ActivationCoordinator, EveryEndOfARequestIsAStateAndAMessage) {
  struct Case {
    const char* name;
    std::function<void(ScriptedExtensionManager&)> answer;
    Outcome expected;
  };
  // A result of 1 asks for a restart, and a number that is not known, such as 7, is a failure.
  // Error text is trimmed before it is added after the colon, and text of blanks alone leaves the
  // general sentence without a colon.
  const std::vector<Case> cases = {
      {"restart needed", [](auto& m) { m.finish(1); }, {State::rebootRequired, kReboot}},
      {"unknown result", [](auto& m) { m.finish(7); },
       {State::failed, "The system returned an unknown Vellumo Camera activation result."}},
      {"blank error", [](auto& m) { m.fail(" \n\t"); }, {State::failed, "Vellumo Camera activation failed."}},
      {"error", [](auto& m) { m.fail("  the host stopped\n"); },
       {State::failed, "Vellumo Camera activation failed: the host stopped"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own manager and coordinator, because the restart state of the first case
    // would otherwise answer the ones after it.
    ScriptedExtensionManager manager;
    const auto coordinator = VellumoCameraExtensionCoordinator::make(manager);
    auto call = call_and_wait_for_submission(*coordinator, manager, 1);
    c.answer(manager);
    EXPECT_EQ(call.get(), c.expected);
  }
}

TEST(ActivationCoordinator, ARestartStaysNeededUntilTheAppEnds) {
  ScriptedExtensionManager manager;
  const auto coordinator = VellumoCameraExtensionCoordinator::make(manager);
  auto call = call_and_wait_for_submission(*coordinator, manager, 1);
  manager.finish(1);
  EXPECT_EQ(call.get(), Outcome(State::rebootRequired, kReboot));
  // The request has ended, yet no new one is submitted: the coordinator answers from the state it
  // kept. A call that waited would show as a delay of up to a minute.
  EXPECT_EQ(coordinator->ensureActive(60'000), Outcome(State::rebootRequired, kReboot));
  EXPECT_EQ(manager.submitted(), 1u);
}

TEST(ActivationCoordinator, CopyMessageCutsByBytesAndTerminates) {
  const std::string message = "Kamera \xC3\xA4u";  // a two-byte character at bytes 7 and 8
  struct Case {
    std::int32_t capacity;
    std::string expected;
  };
  // The capacity counts the closing NUL, so 8 leaves room for the 7 bytes of "Kamera " and 9 for 8
  // bytes. The latter cuts the two-byte character in half, so a reader of the buffer has to cope
  // with broken UTF-8 at its end.
  for (const auto& c : std::vector<Case>{{1, ""}, {8, "Kamera "}, {9, "Kamera \xC3"}, {64, message}}) {
    SCOPED_TRACE(c.capacity);
    // The buffer is longer than the largest capacity of 64, and its filling of x shows where
    // writing stopped.
    std::string buffer(70, 'x');
    VellumoCameraExtensionCoordinator::copyMessage(message, buffer.data(), c.capacity);
    EXPECT_EQ(std::string(buffer.c_str()), c.expected);
    EXPECT_EQ(buffer[c.expected.size() + 1], 'x') << "nothing written past the NUL";
  }
  std::string untouched(4, 'x');
  // With a capacity of 0 there is no room even for the NUL, so nothing is written. A null
  // destination is likewise left alone, whatever its capacity.
  VellumoCameraExtensionCoordinator::copyMessage(message, untouched.data(), 0);
  VellumoCameraExtensionCoordinator::copyMessage(message, nullptr, 10);
  EXPECT_EQ(untouched, "xxxx");
}

// The Linux manager over a test install tree whose extension is the extension's test twin, and
// whose app is this test program.
class LinuxManager : public ::testing::Test {
 protected:
  LinuxManager() : tree_(dir_.path()) {
    tree_.install_extension(camera_tools::extension_twin_program());
    settings_ = tree_.settings();
    // The running program is declared to be the installed app, so the location check passes and
    // the tests reach the host.
    settings_.app.install_path = vsys::executable_path();
  }

  // The callbacks read settings_ and data_ when they are called, so a test may change them for the
  // next manager. They hold a pointer to the fixture, which must outlive the manager.
  extension_activation::LinuxExtensionManager::Settings manager_settings() {
    return {[this] { return settings_; }, [this] { return data_; }, std::chrono::seconds(20)};
  }

  // The order of these members matters. tree_ and data_ are built from dir_, and runtime_ takes
  // its value from tree_. Destruction runs the other way, so the environment variable goes back
  // first and the folder goes last.
  testsupport::TempDir dir_;
  camera_tools::IdentityTree tree_;
  code_identity::IdentitySettings settings_;
  fs::path data_ = dir_.mkdir("data");
  vsys::env::ScopedVar runtime_{"XDG_RUNTIME_DIR", tree_.runtime().string()};
};

TEST_F(LinuxManager, TheFirstActivationStartsTheHostAndAnswersReady) {
  extension_activation::LinuxExtensionManager manager(manager_settings());
  const auto coordinator = VellumoCameraExtensionCoordinator::make(manager);
  // The bus is empty at first, so the camera found after the call was put there by the activation.
  EXPECT_FALSE(extension_activation::camera_device_on_bus());
  EXPECT_EQ(coordinator->ensureActive(15000), Outcome(State::ready, kReady));
  EXPECT_TRUE(extension_activation::camera_device_on_bus());
  EXPECT_EQ(coordinator->ensureActive(15000), Outcome(State::ready, kReady)) << "the running host is kept";
}

TEST_F(LinuxManager, AnExtensionStartedAgainAfterItWentIsTheCameraComingBack) {
  extension_activation::LinuxExtensionManager manager(manager_settings());
  const auto coordinator = VellumoCameraExtensionCoordinator::make(manager);
  std::promise<void> came_back;
  // The counter is atomic because the callback may run on a thread other than the test's.
  std::atomic<int> returns{0};
  coordinator->watchCameraReturns([&] {
    // A promise can be set once and a second set_value throws, so later returns are merely
    // counted.
    if (returns++ == 0) came_back.set_value();
  });
  ASSERT_EQ(coordinator->ensureActive(15000), Outcome(State::ready, kReady));
  EXPECT_EQ(returns, 0) << "the first activation is no return";

  const auto hosts = camera_tools::processes_running(settings_.extension.install_path);
  ASSERT_EQ(hosts.size(), 1u);
  // SIGKILL gives the host no chance to clean up, so the camera vanishes as it would in a crash.
  ASSERT_EQ(::kill(hosts[0], SIGKILL), 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // The old host must be gone before another starts, or two of them could compete for the same
  // place on the bus.
  while (!camera_tools::has_exited(hosts[0])) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the killed host is still there";
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // This host is started directly and not through ensureActive, so the callback can fire only if
  // the manager watches the bus by itself.
  camera_tools::ChainProcess restarted({settings_.extension.install_path.string()}, tree_.runtime(), false, true);
  ASSERT_TRUE(restarted.wait_for_log("on the camera bus"));
  EXPECT_EQ(came_back.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready)
      << "the manager saw the camera back";
  EXPECT_EQ(returns, 1);
}

TEST_F(LinuxManager, RecordedDecisionsAndAFailingHost) {
  struct Case {
    const char* name;
    std::optional<std::string> state_file;
    // No value keeps the installed extension as the host, an empty string points the settings at a
    // path that does not exist, and other text becomes a script run in the host's place.
    std::optional<std::string> host_script;
    Outcome expected;
  };
  // The first two rows are answered from the recorded decision. In the third, the script writes a
  // log line to stderr and exits with 1, and the text after the extension's identifier becomes the
  // reason shown. The empty message in the last row means that only the opening of the failure
  // text is compared.
  const std::vector<Case> cases = {
      {"needs approval", R"({"state": "needs_approval"})", std::nullopt, {State::awaitingApproval, kApprove}},
      {"restart required", R"({"state": "restart_required"})", std::nullopt, {State::rebootRequired, kReboot}},
      {"the host fails", std::nullopt,
       "echo '2026-01-01 00:00:00,000 error com.orvenlab.vellumo.camera-extension: Vellumo Camera could not "
       "publish its device: no room' >&2\nexit 1",
       {State::failed, "Vellumo Camera activation failed: Vellumo Camera could not publish its device: no room"}},
      {"the host is missing", std::nullopt, "", {State::failed, ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ignored;
    // A decision left by the case before would settle this one too. The error code keeps a failed
    // removal from throwing.
    fs::remove(data_ / "camera-extension.json", ignored);
    if (c.state_file) dir_.write("data/camera-extension.json", *c.state_file);
    const auto installed = settings_.extension.install_path;
    if (c.host_script && !c.host_script->empty()) settings_.extension.install_path = dir_.script("host.sh", *c.host_script);
    if (c.host_script && c.host_script->empty()) settings_.extension.install_path = dir_ / "no-such-host";
    {
      // The inner block ends the manager and the coordinator before the install path is put back,
      // since the manager reads that path through its callback.
      extension_activation::LinuxExtensionManager manager(manager_settings());
      const auto coordinator = VellumoCameraExtensionCoordinator::make(manager);
      const auto outcome = coordinator->ensureActive(15000);
      EXPECT_EQ(outcome.first, c.expected.first);
      if (!c.expected.second.empty()) {
        EXPECT_EQ(outcome.second, c.expected.second);
      } else {
        EXPECT_NE(outcome.second.find("Vellumo Camera activation failed: "), std::string::npos) << outcome.second;
      }
    }
    // The cases share settings_, so a replaced path would carry over into the next one.
    settings_.extension.install_path = installed;
  }
}

// A camera host already on the bus that is not this install's extension: a copy of the extension
// (from another tree, or the installed file since replaced under it) is ended and the installed
// extension takes its place; any other program is refused by its executable's name.
TEST_F(LinuxManager, AHostOnTheBusThatIsNotThisInstallsExtension) {
  struct Case {
    const char* name;
    std::function<fs::path()> program;  // what runs as the host before the app asks
    // True where the coordinator should end the running host and start the installed extension
    // instead.
    bool replaced;
  };
  const fs::path installed = settings_.extension.install_path;
  const std::vector<Case> cases = {
      {"a copy from another tree", [&] { return tree_.copy(camera_tools::extension_twin_program(), "old/VellumoCameraExtension"); },
       true},
      {"the installed extension replaced since it started", [&] { return installed; }, true},
      {"another program", [] { return camera_tools::test_host_program(); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path program = c.program();
    camera_tools::ChainProcess host({program.string()}, tree_.runtime(), false, true);
    // The two kinds of host announce themselves differently, one in its log and the other with
    // "ready". Either way the camera has to be on the bus before the coordinator asks, or it would
    // just start the extension on an empty bus.
    if (c.replaced) {
      ASSERT_TRUE(host.wait_for_log("on the camera bus"));
    } else {
      ASSERT_TRUE(host.wait_for("ready"));
    }
    ASSERT_TRUE(extension_activation::camera_device_on_bus());
    if (program == installed) {
      // An update puts a new file in place; the running host keeps the old one, deleted.
      const fs::path update = tree_.copy(camera_tools::extension_twin_program(), "update/VellumoCameraExtension");
      // The rename swaps the name and leaves the old file to the process that runs it. Writing
      // into the running program instead would be refused by Linux.
      fs::rename(update, installed);
    }

    extension_activation::LinuxExtensionManager manager(manager_settings());
    const auto coordinator = VellumoCameraExtensionCoordinator::make(manager);
    const auto outcome = coordinator->ensureActive(15000);
    if (c.replaced) {
      EXPECT_EQ(outcome, Outcome(State::ready, kReady));
      EXPECT_EQ(host.process().wait_for(std::chrono::seconds(1)), 0) << "ended by SIGTERM, cleanly";
      // A count of 1 means that the old host is no longer running from this path and that one new
      // process is.
      EXPECT_EQ(camera_tools::processes_running(installed).size(), 1U) << "the installed extension took its place";
    } else {
      EXPECT_EQ(outcome.first, State::failed);
      // The path and the process number come from the host started above, so the message must name
      // the program that really holds the place.
      EXPECT_EQ(outcome.second, "Vellumo Camera activation failed: " + program.string() + " (pid " +
                                    std::to_string(host.process().pid()) +
                                    ") publishes a camera in Vellumo Camera's place and is not Vellumo's camera "
                                    "extension. Quit it, then enable Vellumo Camera again.");
      EXPECT_TRUE(host.process().running()) << "another program is not ours to end";
      // Nothing may be started next to the other program. The check also needs the extension
      // started in the case before to be gone.
      EXPECT_TRUE(camera_tools::processes_running(installed).empty());
    }
  }
}

}  // namespace
