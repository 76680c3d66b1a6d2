// The processor client on a recording shell, for its tests: a temporary resource tree with a
// processor program installed the way the build installs the app's, short polls, and the
// worker stopped before the shell goes.
#pragma once

#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "commands/async_commands.h"
#include "live_control/macos_virtual_camera.h"
#include "processor_client/job_runner.h"
#include "processor_client/job_table.h"
#include "processor_client/processor_lifecycle.h"
#include "processor_client/processor_worker.h"
#include "system/env.h"
#include "testsupport.h"
#include "webshell/fake/fake_web_shell.h"

namespace client_test {

namespace fs = std::filesystem;
using vellumo::Json;
using vellumo::ProcessingJob;

inline constexpr const char* kBuildDescription =
    R"({"schema_version": 1, "format": "packaged-standalone", "distribution": "website"})";

inline fs::path real_processor() { return testsupport::binary_dir() / "processor" / "VellumoProcessor"; }
inline fs::path scripted_worker() { return testsupport::fake_program("scripted_worker"); }

// <root>/services/local-processor as the build lays it out, with `program` as the processor.
inline void install_processor(const fs::path& root, const fs::path& program,
                              const std::string& description = kBuildDescription) {
  const fs::path folder = root / "services" / "local-processor";
  fs::create_directories(folder / "runtime");
  fs::create_directories(folder / "engine");
  std::ofstream(folder / "processor-build.json") << description;
  fs::create_symlink(program, folder / "runtime" / "VellumoProcessor");
  fs::create_symlink(testsupport::source_dir() / "processor" / "veilcore", folder / "engine" / "veilcore");
}

// Cancel and control files (and the processor's own runtime files) go to a folder of this test
// process, so suites running side by side never share a job id's files.
inline const fs::path& isolated_runtime_dir() {
  static const testsupport::TempDir folder;
  static const bool set = [] {
    vsys::env::set("XDG_RUNTIME_DIR", folder.path().string());
    return true;
  }();
  (void)set;
  return folder.path();
}

// Writes of more than a few bytes to files fail while it lives (reads and pipes are untouched):
// how tests make a write fail while the file it replaces still reads.
class FileSizeLimit {
 public:
  FileSizeLimit() {
    ::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    rlimit small = saved_;
    small.rlim_cur = 8;
    ::setrlimit(RLIMIT_FSIZE, &small);
  }
  ~FileSizeLimit() { ::setrlimit(RLIMIT_FSIZE, &saved_); }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit saved_{};
};

inline vellumo::ProcessorClientTiming short_polls() {
  vellumo::ProcessorClientTiming timing;
  timing.exit_poll = std::chrono::milliseconds(10);
  timing.output_poll = std::chrono::milliseconds(5);
  timing.worker_exit_poll = std::chrono::milliseconds(10);
  timing.group_exit_poll = std::chrono::milliseconds(5);
  return timing;
}

template <typename Done>
bool eventually(Done done, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

class Client {
 public:
  explicit Client(const fs::path& program = scripted_worker(), const std::string& description = kBuildDescription)
      : shell_(webshell::Builder{}, webshell::Context{}, dir_ / "resources", dir_ / "data") {
    ::signal(SIGPIPE, SIG_IGN);
    isolated_runtime_dir();
    install_processor(dir_ / "resources", program, description);
    jobs_.timing = std::make_shared<const vellumo::ProcessorClientTiming>(short_polls());
  }
  ~Client() {
    // The worker's output reader uses the shell: it must be done before the shell goes.
    if (const auto running = worker()) stop(*running);
  }

  // Before the first job: a worker keeps the timing it was started with.
  void use_timing(const vellumo::ProcessorClientTiming& timing) {
    jobs_.timing = std::make_shared<const vellumo::ProcessorClientTiming>(timing);
  }

  webshell::FakeWebShell& shell() { return shell_; }
  const vellumo::ProcessingJobs& jobs() const { return jobs_; }
  const testsupport::TempDir& dir() const { return dir_; }

  ProcessingJob start(const std::string& operation, Json payload, Json settings = nullptr,
                      std::optional<std::uint64_t> start_ms = std::nullopt,
                      const vellumo::CameraBrokerCalls& broker = vellumo::system_camera_broker()) {
    vellumo::ProcessingJobRequest request{operation, "media-1", std::move(settings), std::move(payload)};
    return vellumo::start_local_processing_job(
        shell_, jobs_, request,
        start_ms.value_or(vellumo::milliseconds_since_epoch(std::chrono::system_clock::now())), broker);
  }

  ProcessingJob job(const std::string& id) const { return vellumo::get_processing_job(jobs_, id); }

  // The job once `done` holds for it (the last snapshot when it never does).
  ProcessingJob wait_for(const std::string& id, const std::function<bool(const ProcessingJob&)>& done,
                         std::chrono::milliseconds limit = std::chrono::seconds(60)) const {
    ProcessingJob last;
    eventually([&] { return done(last = job(id)); }, limit);
    return last;
  }
  // The job once it has ended and let go of the worker, which follows its last status a moment
  // later.
  ProcessingJob wait_for_end(const std::string& id, std::chrono::milliseconds limit = std::chrono::seconds(60)) const {
    const ProcessingJob ended =
        wait_for(id, [](const ProcessingJob& j) { return vellumo::terminal_status(j.status); }, limit);
    eventually([&] { return vellumo::active_processing_job_id(jobs_) != id; }, limit);
    return ended;
  }

  std::optional<vellumo::LocalProcessorWorker> worker() const {
    const auto slot = jobs_.worker->lock();
    if (!slot || !**slot) return std::nullopt;
    return ***slot;
  }

  // Whether no job holds the worker any more.
  bool idle() const { return !vellumo::active_processing_job_id(jobs_); }

  static void stop(const vellumo::LocalProcessorWorker& worker) {
    vellumo::force_stop_processor_worker(worker);
    eventually([&] { return worker.stdout_closed->load(); }, std::chrono::seconds(10));
  }

  std::vector<std::string> event_names() const {
    std::vector<std::string> names;
    for (const auto& e : shell_.events()) names.push_back(e.event);
    return names;
  }

 private:
  testsupport::TempDir dir_;
  webshell::FakeWebShell shell_;
  vellumo::ProcessingJobs jobs_;
};

// A camera broker that records whom it was asked about; a status other than 0 refuses.
struct RecordingBroker {
  std::int32_t status = 0;
  std::vector<std::int32_t> registered;
  std::vector<std::int32_t> unregistered;
  vellumo::CameraBrokerCalls calls() {
    return {[this](std::int32_t pid, char* buffer, std::size_t capacity) {
              registered.push_back(pid);
              std::strncpy(buffer, status == 0 ? "Vellumo Camera authorization is ready." :
                                                 "Vellumo processor could not be verified.", capacity - 1);
              return status;
            },
            [this](std::int32_t pid) { unregistered.push_back(pid); }};
  }
};

// A job script for the scripted worker: the request's settings.
inline Json script(Json steps) { return Json{{"script", std::move(steps)}}; }

}  // namespace client_test
