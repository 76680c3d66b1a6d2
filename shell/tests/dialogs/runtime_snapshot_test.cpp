#include "dialogs/runtime_snapshot.h"

#include <gtest/gtest.h>

#include "commands/command_types.h"
#include "host/app_config.h"
#include "processor_client/local_processor_paths.h"
#include "processor_client/local_processor_worker.h"
#include "testsupport.h"
#include "webshell/fake/fake_web_shell.h"

namespace {

using vellumo::ProcessingDevice;

// An install tree with the packaged processor, whose build description a test may replace.
struct InstallTree {
  testsupport::TempDir dir;
  InstallTree() {
    dir.write("services/local-processor/processor-build.json",
              R"({"schema_version": 1, "format": "packaged-standalone", "distribution": "website", "extra": 2})");
    dir.write("services/local-processor/runtime/VellumoProcessor", "program");
    dir.mkdir("services/local-processor/engine/veilcore/assets/models/onnx");
  }
  std::filesystem::path resources() const { return dir.path(); }
};

TEST(LocalProcessorPaths, OnlyThePackagedBuildWithItsProgramAndModelsIsFound) {
  InstallTree tree;
  const auto folder = tree.resources() / "services/local-processor";
  EXPECT_EQ(vellumo::local_processor_paths(tree.resources()),
            (vellumo::LocalProcessorPaths{folder / "runtime/VellumoProcessor", folder / "engine"}));
  for (const char* description :
       {R"({"schema_version": 1.0, "format": "packaged-standalone", "distribution": "website"})",
        R"({"schema_version": "1", "format": "packaged-standalone", "distribution": "website"})",
        R"({"schema_version": 2, "format": "packaged-standalone", "distribution": "website"})",
        R"({"schema_version": 1, "format": "Packaged-Standalone", "distribution": "website"})",
        R"({"schema_version": 1, "format": "packaged-standalone", "distribution": "store"})",
        R"({"schema_version": 1, "format": "packaged-standalone"})", R"([1])", "{not json"}) {
    SCOPED_TRACE(description);
    InstallTree broken;
    broken.dir.write("services/local-processor/processor-build.json", description);
    EXPECT_EQ(vellumo::local_processor_paths(broken.resources()), std::nullopt);
  }
  {
    InstallTree no_models;
    std::filesystem::remove(no_models.resources() / "services/local-processor/engine/veilcore/assets/models/onnx");
    EXPECT_EQ(vellumo::local_processor_paths(no_models.resources()), std::nullopt);
  }
  std::filesystem::remove(folder / "runtime/VellumoProcessor");
  std::filesystem::create_directory(folder / "runtime/VellumoProcessor");
  EXPECT_EQ(vellumo::local_processor_paths(tree.resources()), std::nullopt);
  EXPECT_EQ(vellumo::local_processor_paths(std::filesystem::path()), std::nullopt);
}

std::string snapshot_json(const webshell::App& app, const vellumo::ProcessingJobs& jobs) {
  return vellumo::write_reply(vellumo::get_runtime_snapshot(app, jobs));
}

TEST(RuntimeSnapshot, ReportsTheDeviceOfTheWorkerNowInTheSlotOnceItHasReported) {
  InstallTree tree;
  webshell::FakeWebShell shell(webshell::Builder{}, webshell::Context{}, tree.resources());
  vellumo::ProcessingJobs jobs;
  const std::string fixed = R"({"runtime":"webshell","platform":"linux","appVersion":")" +
                            std::string(vellumo::kAppVersion) + R"(","canUseNativeProcessing":true,)" +
                            R"("backendMode":"native","processingDevice":)";
  const std::string tail = R"(,"virtualCameraAvailable":true,"selfUpdateMode":"webshell"})";

  EXPECT_EQ(snapshot_json(shell, jobs), fixed + "null" + tail);

  auto first = std::make_shared<vellumo::LocalProcessorWorker>();
  **jobs.worker->lock() = first;
  EXPECT_EQ(snapshot_json(shell, jobs), fixed + "null" + tail);
  **first->processing_device->lock() = ProcessingDevice{"cpu", "CPU", "CPUExecutionProvider"};
  EXPECT_EQ(snapshot_json(shell, jobs), fixed + R"({"kind":"cpu","name":"CPU","provider":"CPUExecutionProvider"})" + tail);

  // A replacement has not reported yet; the old worker's device is not its.
  auto second = std::make_shared<vellumo::LocalProcessorWorker>();
  **jobs.worker->lock() = second;
  EXPECT_EQ(snapshot_json(shell, jobs), fixed + "null" + tail);
  **second->processing_device->lock() = ProcessingDevice{"gpu", "Metal", "CoreMLExecutionProvider"};
  EXPECT_NE(snapshot_json(shell, jobs).find(R"("processingDevice":{"kind":"gpu")"), std::string::npos);

  // Poisoned locks read as no device.
  try {
    auto device = second->processing_device->lock();
    throw std::runtime_error("reporter failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(snapshot_json(shell, jobs), fixed + "null" + tail);
  try {
    auto slot = jobs.worker->lock();
    throw std::runtime_error("starter failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(snapshot_json(shell, jobs), fixed + "null" + tail);
}

TEST(RuntimeSnapshot, WithoutThePackagedProcessorTheBackendIsTheShell) {
  InstallTree tree;
  tree.dir.write("services/local-processor/processor-build.json", "{broken");
  webshell::FakeWebShell shell(webshell::Builder{}, webshell::Context{}, tree.resources());
  const auto snapshot = vellumo::get_runtime_snapshot(shell, vellumo::ProcessingJobs{});
  EXPECT_FALSE(snapshot.can_use_native_processing);
  EXPECT_EQ(snapshot.backend_mode, "shell");
  EXPECT_EQ(snapshot.platform, "linux");
}

}  // namespace
