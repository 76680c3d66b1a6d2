#include "live_control/macos_virtual_camera.h"

#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <thread>

#include "activation_coordinator.h"
#include "camera_broker.h"
#include "code_identity/fake/injected_settings.h"
#include "code_identity/manifest.h"
#include "commands/async_commands.h"
#include "commands/command_bodies.h"
#include "host/app_config.h"
#include "commands/command_table.h"
#include "identity_tree.h"
#include "processor_client/processor_worker.h"
#include "system/env.h"
#include "system/paths.h"
#include "testsupport.h"
#include "webshell/fake/fake_web_shell.h"

namespace vellumo {
namespace {

namespace fs = std::filesystem;
using State = VirtualCameraActivation::State;
using webshell::FakeWebShell;

constexpr char kChanged[] = "The local processor changed while Vellumo Camera was starting.";

// A broker that records its calls and answers as the test says.
struct RecordingBroker {
  std::int32_t status = 0;
  std::string message;
  std::function<void()> during_registration;
  std::vector<std::int32_t> registered;
  std::vector<std::int32_t> unregistered;

  CameraBrokerCalls calls() {
    return {[this](std::int32_t pid, char* buffer, std::size_t capacity) {
              registered.push_back(pid);
              std::strncpy(buffer, message.c_str(), capacity - 1);
              if (during_registration) during_registration();
              return status;
            },
            [this](std::int32_t pid) { unregistered.push_back(pid); }};
  }
};

std::shared_ptr<LocalProcessorWorker> worker_running(std::vector<std::string> argv) {
  vsys::ProcessOptions options;
  options.argv = std::move(argv);
  options.pipe_stdin = true;
  auto worker = std::make_shared<LocalProcessorWorker>();
  worker->child = std::make_shared<WorkerChild>(vsys::ChildProcess(options));
  if (auto child = worker->child->lock()) worker->pid = static_cast<std::uint32_t>((*child)->pid());
  return worker;
}

TEST(MacosVirtualCamera, BridgeValuesMapAsUnsignedWithFallbackTexts) {
  struct Case {
    std::int32_t raw;
    std::string message;
    State state;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {0, "", State::ready, "Vellumo Camera is installed and ready."},
      {1, "", State::activating, "Vellumo Camera activation is still in progress."},
      {2, "  Activating Vellumo Camera.\n", State::activating, "Activating Vellumo Camera."},
      {3, "", State::needs_approval, "Approve Vellumo Camera in System Settings, then try again."},
      {4, "", State::restart_required, "Restart the computer to finish installing Vellumo Camera."},
      {5, "", State::not_in_applications,
       vellumo_camera_wrong_location_message(vellumo::install_location())},
      {9, "", State::failed, "Vellumo Camera activation failed."},
      {-1, " \t", State::failed, "Vellumo Camera activation failed."},
      {-1, "Vellumo Camera activation failed: no host", State::failed, "Vellumo Camera activation failed: no host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    const auto activation = virtual_camera_activation_from(c.raw, c.message);
    EXPECT_EQ(activation.state, c.state);
    EXPECT_EQ(activation.message, c.expected);
  }
}

TEST(MacosVirtualCamera, RegisteringAProcessId) {
  struct Case {
    const char* name;
    std::uint32_t pid;
    std::int32_t status;
    std::string message;
    std::optional<std::string> expected;
    bool calls_broker;
  };
  const std::vector<Case> cases = {
      {"pid 0", 0, 0, "", "Vellumo Camera received an invalid processor identifier.", false},
      {"negative as signed", 0x80000000u, 0, "", "Vellumo Camera received an invalid processor identifier.", false},
      {"refused without a text", 42, 3, "", "Vellumo Camera could not authorize the local processor.", true},
      {"refused with a text", 42, 3, " Vellumo processor could not be verified.\n",
       "Vellumo processor could not be verified.", true},
      {"registered", 42, 0, "Vellumo Camera authorization is ready.", std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingBroker broker;
    broker.status = c.status;
    broker.message = c.message;
    EXPECT_EQ(register_macos_virtual_camera_worker(c.pid, broker.calls()), c.expected);
    EXPECT_EQ(broker.registered.size(), c.calls_broker ? 1u : 0u);
  }
}

TEST(MacosVirtualCamera, RegisteringTheActiveWorker) {
  vsys::PoisonableMutex<WorkerSlot> slot;
  RecordingBroker broker;

  auto refused = register_active_macos_virtual_camera_worker(slot, broker.calls());
  EXPECT_EQ(refused.error, "Start a live preview before enabling Vellumo Camera.");
  unregister_active_macos_virtual_camera_worker(slot, broker.calls());

  const auto exited = worker_running({"true"});
  if (auto child = exited->child->lock()) (*child)->wait();
  *slot.lock().value() = exited;
  refused = register_active_macos_virtual_camera_worker(slot, broker.calls());
  EXPECT_EQ(refused.error, "The local processor stopped before Vellumo Camera started.");
  EXPECT_TRUE(broker.registered.empty());

  const auto running = worker_running({"sleep", "30"});
  *slot.lock().value() = running;
  const auto registered = register_active_macos_virtual_camera_worker(slot, broker.calls());
  EXPECT_EQ(registered.pid, static_cast<std::int32_t>(running->pid));
  EXPECT_EQ(broker.registered, std::vector<std::int32_t>{registered.pid.value_or(-1)});
  unregister_active_macos_virtual_camera_worker(slot, broker.calls());
  EXPECT_EQ(broker.unregistered, broker.registered);

  // Another worker takes the slot while the broker answers: its registration is withdrawn.
  const auto replacement = worker_running({"sleep", "30"});
  broker.during_registration = [&] { *slot.lock().value() = replacement; };
  broker.unregistered.clear();
  *slot.lock().value() = running;
  refused = register_active_macos_virtual_camera_worker(slot, broker.calls());
  EXPECT_EQ(refused.pid, std::nullopt);
  EXPECT_EQ(refused.error, kChanged);
  EXPECT_EQ(broker.unregistered, std::vector<std::int32_t>{static_cast<std::int32_t>(running->pid)});

  EXPECT_TRUE(broker.unregistered.size() == 1);
  broker.during_registration = nullptr;
  try {
    auto guard = slot.lock();
    throw std::runtime_error("a holder fails");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(register_active_macos_virtual_camera_worker(slot, broker.calls()).error,
            "local processor worker mutex poisoned");
  unregister_active_macos_virtual_camera_worker(slot, broker.calls());
  EXPECT_EQ(broker.unregistered.size(), 1u);
}

// A test install tree whose processor is a copy of the real one; its settings are the ones the
// broker checks and the one the activation's location check reads.
class InstalledChain : public ::testing::Test {
 protected:
  InstalledChain() : tree_(dir_.path()) {
    settings_ = tree_.settings();
    tree_.copy(testsupport::binary_dir() / "processor" / "VellumoProcessor",
               fs::relative(settings_.processor.install_path, fs::canonical(dir_.path())));
    tree_.install_extension(camera_tools::extension_twin_program());
    settings_.app.install_path = vsys::executable_path();
    code_identity::write_manifest(settings_.manifest_path, code_identity::manifest_for(settings_));
    code_identity::inject_identity_settings(settings_);
  }

  std::shared_ptr<LocalProcessorWorker> worker_from(const fs::path& program) {
    return worker_running({program.string(), "--worker"});
  }

  testsupport::TempDir dir_;
  camera_tools::IdentityTree tree_;
  code_identity::IdentitySettings settings_;
  vsys::env::ScopedVar runtime_{"XDG_RUNTIME_DIR", tree_.runtime().string()};
  vsys::env::ScopedVar data_{"VELLUMO_USER_DATA_DIR", dir_.mkdir("data").string()};
};

TEST_F(InstalledChain, TheInstalledProcessorRegistersAndACopyElsewhereIsRefused) {
  vsys::PoisonableMutex<WorkerSlot> slot;
  *slot.lock().value() = worker_from(settings_.processor.install_path);
  const auto registered = register_active_macos_virtual_camera_worker(slot);
  EXPECT_EQ(registered.error, "");
  ASSERT_TRUE(registered.pid);
  unregister_active_macos_virtual_camera_worker(slot);

  const fs::path elsewhere = dir_ / "Downloads" / "VellumoProcessor";
  fs::create_directories(elsewhere.parent_path());
  fs::copy_file(settings_.processor.install_path, elsewhere);
  fs::permissions(elsewhere, fs::perms::owner_all);
  *slot.lock().value() = worker_from(elsewhere);
  EXPECT_EQ(register_active_macos_virtual_camera_worker(slot).error,
            "Vellumo processor could not be verified: " + fs::canonical(elsewhere).string() + " is not the installed " +
                fs::canonical(settings_.processor.install_path).string() + ".");
}

TEST_F(InstalledChain, PreparingTheVirtualCameraStartsTheExtensionAndAnswersReady) {
  webshell::Builder builder;
  builder.state->manage(std::make_shared<ProcessingJobs>());
  builder.state->manage(std::make_shared<ApprovedMediaPaths>());
  builder.invoke_handler = make_command_dispatcher(default_command_bodies());
  FakeWebShell shell(std::move(builder), webshell::Context{});
  std::thread loop([&] { shell.run({}); });
  shell.wait_until([](const FakeWebShell& s) { return s.running(); });

  auto reply = shell.invoke("prepare_live_virtual_camera", "{}");
  ASSERT_EQ(reply.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(reply.get(), (FakeWebShell::InvokeOutcome{
                             true, R"({"ok":true,"status":"ready","message":"Vellumo Camera is ready for processed live video."})"}));
  shell.request_exit(0);
  loop.join();
}

}  // namespace
}  // namespace vellumo
