// The camera extension's twin as a separate process in an install tree of the test's own, with
// the chain helper as the app that registers a producer and the test producer on the real
// library, all under the tree's runtime folder.
#pragma once

#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "camera_processes.h"
#include "identity_tree.h"
#include "testsupport.h"

namespace camera_tests {

using namespace std::chrono_literals;
using camera_tools::ChainProcess;
using nlohmann::json;

inline constexpr char kPublished[] = "Published 157A284F-1830-4DFD-8479-5388C931C467 on the camera bus";

class ExtensionChain : public ::testing::Test {
 protected:
  ExtensionChain() { tree_.install_extension(camera_tools::extension_twin_program()); }

  // The installed extension, once it has published its device on the bus.
  std::unique_ptr<ChainProcess> extension() {
    auto process = std::make_unique<ChainProcess>(std::vector<std::string>{settings().extension.install_path.string()},
                                                  tree_.runtime(), false, true);
    EXPECT_TRUE(process->wait_for_log(kPublished)) << "the extension did not publish its device";
    return process;
  }
  // A producer at `program` that opens once the app has registered it.
  std::unique_ptr<ChainProcess> producer(const std::filesystem::path& program,
                                         const std::vector<std::string>& options = {"--interval-ms", "30"}) {
    std::vector<std::string> argv{program.string(), camera_tools::producer_library().string(), "--open-on-line"};
    argv.insert(argv.end(), options.begin(), options.end());
    return std::make_unique<ChainProcess>(std::move(argv), tree_.runtime(), true);
  }
  std::unique_ptr<ChainProcess> app_registering(ChainProcess& producer) {
    auto app = std::make_unique<ChainProcess>(
        std::vector<std::string>{settings().app.install_path.string(), "app", std::to_string(producer.process().pid())},
        tree_.runtime(), true);
    const auto registered = app->wait_for("registered");
    EXPECT_TRUE(registered && (*registered)["status"] == 0) << (registered ? registered->dump() : "no answer");
    return app;
  }
  static std::optional<json> open(ChainProcess& producer) {
    EXPECT_TRUE(producer.process().write_stdin("open\n", 5));
    return producer.wait_for("open");
  }
  // Lines of `event` up to the first for which `wanted` holds, within `limit` of them.
  static std::optional<json> event_where(ChainProcess& process, const std::string& event,
                                         const std::function<bool(const json&)>& wanted, int limit = 150,
                                         std::chrono::milliseconds timeout = 5s) {
    for (int i = 0; i < limit; ++i) {
      auto line = process.wait_for(event, timeout);
      if (!line) return std::nullopt;
      if (wanted(*line)) return line;
    }
    return std::nullopt;
  }
  static void kill(ChainProcess& process) {
    process.process().signal(SIGKILL);
    EXPECT_EQ(process.process().wait_for(5s), -SIGKILL);
  }
  const code_identity::IdentitySettings& settings() const { return tree_.settings(); }

  testsupport::TempDir dir_;
  camera_tools::IdentityTree tree_{dir_.path()};
};

}  // namespace camera_tests
