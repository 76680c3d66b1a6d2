// A camera extension test's world: the extension's twin as a separate process in an install
// tree of the test's own, with the reader, the chain helper as the app and the test producer on
// the real library, all under one runtime folder, and what a reader's frames show.
#pragma once

#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <thread>

#include "camera_processes.h"
#include "frame_summary.h"
#include "identity_tree.h"
#include "testsupport.h"

namespace extension_world {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using camera_tools::ChainProcess;
using nlohmann::json;

inline constexpr char kPublished[] = "Published 157A284F-1830-4DFD-8479-5388C931C467 on the camera bus";

inline bool is_placeholder(const json& frame) { return frame["checksum"] == camera_tools::placeholder_checksum(); }

// The 640 x 480 pattern between bars, at the probes.
inline bool shows_pattern(const json& frame) {
  for (const json& probe : frame["probe"]) {  // [x, y, b, g, r, a]
    const int x = probe[0];
    const bool bar = x < 160 || x >= 1120;
    if (bar ? probe != json({probe[0], probe[1], 22, 22, 22, 255}) : probe[4].get<int>() < 128) return false;
  }
  return frame["width"] == 1280 && frame["height"] == 720 && frame["format"] == "BGRA";
}

class CameraExtension : public ::testing::Test {
 protected:
  CameraExtension() { tree_.install_extension(camera_tools::extension_twin_program()); }

  void TearDown() override {
    EXPECT_EQ(camera_tools::shared_memory_names(), shm_before_) << "a camera process left shared memory behind";
  }

  std::unique_ptr<ChainProcess> extension() {
    auto process = std::make_unique<ChainProcess>(std::vector<std::string>{settings().extension.install_path.string()},
                                                  tree_.runtime(), false, true);
    EXPECT_TRUE(process->wait_for_log(kPublished)) << "the extension did not publish its device";
    return process;
  }
  std::unique_ptr<ChainProcess> reader() {
    auto process = std::make_unique<ChainProcess>(
        std::vector<std::string>{camera_tools::reader_program().string(), "--seconds", "60"}, tree_.runtime());
    EXPECT_TRUE(process->wait_for("ready")) << "the reader did not start";
    return process;
  }
  // A producer at `program` that opens once the app has registered it, with `options` besides.
  std::unique_ptr<ChainProcess> producer(const fs::path& program, const std::vector<std::string>& options = {}) {
    std::vector<std::string> argv{program.string(), camera_tools::producer_library().string(), "--open-on-line",
                                  "--interval-ms", "30"};
    argv.insert(argv.end(), options.begin(), options.end());
    return std::make_unique<ChainProcess>(argv, tree_.runtime(), true);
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
  // Frames up to the first for which `wanted` holds, within about `limit` frames.
  static std::optional<json> frame_where(ChainProcess& reader, const std::function<bool(const json&)>& wanted,
                                         int limit = 150) {
    for (int i = 0; i < limit; ++i) {
      auto frame = reader.wait_for("frame");
      if (!frame) return std::nullopt;
      if (wanted(*frame)) return frame;
    }
    return std::nullopt;
  }
  static void kill(ChainProcess& process) {
    process.process().signal(SIGKILL);
    EXPECT_EQ(process.process().wait_for(5s), -SIGKILL);
  }
  const code_identity::IdentitySettings& settings() const { return tree_.settings(); }

  std::set<std::string> shm_before_ = camera_tools::shared_memory_names();
  testsupport::TempDir dir_;
  camera_tools::IdentityTree tree_{dir_.path()};
};

}  // namespace extension_world
