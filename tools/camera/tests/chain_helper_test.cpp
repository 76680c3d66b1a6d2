// The broker's chain as separate processes in an install tree of the test's own: the helper as
// the app registers the waiting test producer, and helper copies ask as the extension or not.
#include <gtest/gtest.h>

#include <filesystem>

#include "camera_processes.h"
#include "identity_tree.h"
#include "system/process.h"
#include "testsupport.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using camera_tools::ChainProcess;

// Runs the admission of a camera producer across separate processes and checks the answer each one
// gets. Each test builds an identity tree in a temporary folder, starts a producer from it, and
// hands that producer's pid to a helper in its "app" role. Once the app has printed "registered",
// authorize_from can run a helper copy to its end and return its status and message as one string.
// Asking before that line would race the registration.
std::string authorize_from(const camera_tools::IdentityTree& tree, const fs::path& helper, pid_t pid) {
  return camera_tools::run_to_end({helper.string(), "authorize", std::to_string(pid)}, tree.runtime());
}

TEST(ChainHelper, OnlyTheInstalledExtensionIsToldTheRegisteredProducerMayFeedTheCamera) {
  testsupport::TempDir dir;
  const camera_tools::IdentityTree tree(dir.path());
  const auto& settings = tree.settings();
  // With --hold the producer returns before it loads the library and only waits on its standard
  // input, so its pid stays valid for every question below.
  ChainProcess producer({settings.processor.install_path.string(), camera_tools::producer_library().string(), "--hold"},
                        tree.runtime(), true);
  const pid_t pid = producer.process().pid();
  ChainProcess app({settings.app.install_path.string(), "app", std::to_string(pid)}, tree.runtime(), true);
  const auto registered = app.wait_for("registered");
  ASSERT_TRUE(registered);
  EXPECT_EQ(registered->value("status", -1), 0) << registered->dump();
  EXPECT_EQ(registered->value("message", ""), "Vellumo Camera authorization is ready.");

  const fs::path other_copy = tree.copy(camera_tools::chain_helper_program(), "Downloads/VellumoCameraExtension");
  EXPECT_EQ(authorize_from(tree, settings.extension.install_path, pid), "0 authorized");
  EXPECT_EQ(authorize_from(tree, other_copy, pid), "3 Vellumo Camera producer authorization was denied.");
  // The app is running but is not the registered producer, so its pid gets the same answer as when
  // nothing is registered.
  EXPECT_EQ(authorize_from(tree, settings.extension.install_path, app.process().pid()),
            "2 Vellumo Camera authorization is unavailable.");

  // The producer still runs after this, so the changed answer below comes from the unregistering
  // alone.
  ASSERT_TRUE(app.process().write_stdin("stop\n", 5));
  EXPECT_TRUE(app.wait_for("unregistered"));
  EXPECT_EQ(authorize_from(tree, settings.extension.install_path, pid), "2 Vellumo Camera authorization is unavailable.");
}

TEST(ChainHelper, TheAppRefusesToServeAProcessThatIsNotTheInstalledProcessor) {
  testsupport::TempDir dir;
  const camera_tools::IdentityTree tree(dir.path());
  const fs::path impostor = tree.copy(camera_tools::test_producer_program(), "elsewhere/VellumoProcessor");
  ChainProcess producer({impostor.string(), camera_tools::producer_library().string(), "--hold"}, tree.runtime(), true);
  ChainProcess app({tree.settings().app.install_path.string(), "app", std::to_string(producer.process().pid())},
                   tree.runtime(), true);
  const auto registered = app.wait_for("registered");
  ASSERT_TRUE(registered);
  EXPECT_EQ(registered->value("status", -1), 3);
  // The refusal names the impostor's resolved path, so a temporary folder reached through a
  // symlink would not match unresolved.
  EXPECT_EQ(registered->value("message", ""), "Vellumo processor could not be verified: " +
                                                   fs::canonical(impostor).string() + " is not the installed " +
                                                   tree.settings().processor.install_path.string() + ".");
}

}  // namespace
