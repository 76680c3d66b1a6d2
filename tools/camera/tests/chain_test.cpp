// The producer library (loaded by path, as the processor loads it) against the test host in
// another process, and the reader of the host's source stream: each test under its own
// XDG_RUNTIME_DIR.
#include <fcntl.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "camera_bus/camera_bus.h"
#include "camera_processes.h"
#include "frame_summary.h"
#include "system/env.h"
#include "testsupport.h"

namespace {

using camera_tools::ChainProcess;
using nlohmann::json;

// Drives the producer library inside the test's own process against a host process, with a reader
// process where the far end matters. The JSON built by device and stream tells the host what to
// publish, and the fixture starts the programs and wraps the library's calls. A frame goes from
// send to the host and on to the reader, and both report it as JSON events that the tests wait
// for. The host must be ready before a stream is opened, and a test that opens one closes it
// itself.
constexpr char kUid[] = "157A284F-1830-4DFD-8479-5388C931C467";
constexpr char kQueueFull[] = "Vellumo Camera dropped a frame because its one-frame queue is full.";

// The extra pair of braces makes "devices" an array holding one object, which tests then reach as
// ["devices"][0].
json device(const std::string& uid, json streams) {
  return {{"devices", {{{"uid", uid}, {"name", "Vellumo Camera"}, {"streams", std::move(streams)}}}}};
}
// Direction 0 is the sink that the producer feeds and 1 the source that readers take. The defaults
// are the one format the probe accepts.
json stream(int direction, int width = 1280, int height = 720, const std::string& format = "BGRA") {
  return {{"direction", direction}, {"width", width}, {"height", height}, {"format", format}};
}
const json kCamera = device(kUid, {stream(0), stream(1)});

class CameraChain : public ::testing::Test {
 protected:
  // The library in this process finds the same runtime folder as the programs started here.
  std::unique_ptr<ChainProcess> host(const json& devices = kCamera) {
    auto process = std::make_unique<ChainProcess>(
        std::vector<std::string>{camera_tools::test_host_program().string(), devices.dump()}, runtime_.path());
    // Keeps the host's own report, from which a test can read the identifiers the streams were
    // given.
    ready_ = process->wait_for("ready");
    // ASSERT_TRUE returns without a value, so it cannot be used in a function that returns the
    // process.
    EXPECT_TRUE(ready_) << "the host did not come up";
    return process;
  }
  std::unique_ptr<ChainProcess> reader() {
    auto process = std::make_unique<ChainProcess>(
        std::vector<std::string>{camera_tools::reader_program().string(), "--seconds", "20"}, runtime_.path());
    EXPECT_TRUE(process->wait_for("ready")) << "the reader did not start";
    return process;
  }

  std::pair<std::int32_t, std::string> probe() {
    // The buffer starts with text so that a call which leaves it untouched is noticed: a success
    // must give an empty message, not "stale".
    char message[1024] = "stale";
    const std::int32_t status = library_.probe(message, sizeof message);
    return {status, message};
  }
  void* open(std::uint32_t w = 640, std::uint32_t h = 480) {
    char message[1024] = "stale";
    void* handle = library_.open(w, h, 30.0, message, sizeof message);
    open_message_ = message;
    return handle;
  }
  std::pair<std::int32_t, std::string> send(void* handle, std::uint64_t frame) {
    // The frame is 640 x 480 whatever size was opened, with rows of 640 * 3 = 1920 bytes, so it
    // suits only a handle opened with the defaults.
    const auto bgr = camera_tools::pattern_frame(640, 480, frame);
    char message[1024] = "stale";
    const std::int32_t status = library_.send(handle, bgr.data(), bgr.size(), 640 * 3, message, sizeof message);
    return {status, message};
  }

  testsupport::TempDir runtime_;
  // Members are built in the order declared: the folder must exist before the variable names it,
  // and the variable is set before the library is loaded. They go in reverse.
  vsys::env::ScopedVar xdg_{"XDG_RUNTIME_DIR", runtime_.path().string()};
  camera_tools::ProducerLibrary library_;
  std::optional<json> ready_;
  std::string open_message_;
};

TEST_F(CameraChain, ProbeAnswersForWhatTheHostPublishes) {
  const std::string not_active =
      "Vellumo Camera is not active: its camera extension is not running. Enable Vellumo Camera in the installed "
      "Vellumo app.";
  const std::string incompatible = "Vellumo Camera published an incompatible producer format.";
  EXPECT_EQ(probe(), std::make_pair(-1, not_active)) << "no host";
  struct Row {
    const char* what;
    json devices;
    std::int32_t status;
    std::string message;
  };
  // Each failing row departs from the working camera in one respect, so its status can be put down
  // to that.
  const std::vector<Row> rows = {
      {"UID in lower case", device("157a284f-1830-4dfd-8479-5388c931c467", {stream(0)}), -1, not_active},
      {"UID with extra characters", device(std::string(kUid) + "-2", {stream(0)}), -1, not_active},
      {"no sink stream", device(kUid, {stream(1)}), -2, "Vellumo Camera did not publish its producer stream."},
      {"a 1920 x 1080 BGRA sink", device(kUid, {stream(0, 1920, 1080)}), -3, incompatible},
      {"a 1280 x 720 sink not BGRA", device(kUid, {stream(0, 1280, 720, "420v")}), -3, incompatible},
      {"the camera", kCamera, 0, ""},
  };
  for (const Row& row : rows) {
    // Scoped to the loop body, so one row's host is let go before the next row starts its own.
    auto h = host(row.devices);
    EXPECT_EQ(probe(), std::make_pair(row.status, row.message)) << row.what;
  }
}

TEST_F(CameraChain, TheProducerFeedsTheFirstOfTwoSinks) {
  auto h = host(device(kUid, {stream(0), stream(0), stream(1)}));
  void* handle = open();
  ASSERT_NE(handle, nullptr) << open_message_;
  ASSERT_EQ(send(handle, 0).first, 0);
  const auto frame = h->wait_for("frame");
  ASSERT_TRUE(frame);
  // The two sinks are alike but for their identifiers, so the first is recognised by what the host
  // reported when ready.
  EXPECT_EQ((*frame)["stream"], (*ready_)["devices"][0]["streams"][0]);
  library_.close(handle);
}

// SIGSTOP lands asynchronously: wait until every thread of the process shows it stopped.
bool wait_until_stopped(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    bool all_stopped = true;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
      std::ifstream stat(task.path() / "stat");
      std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
      // The state letter follows the command name, which may itself hold spaces or parentheses, so
      // the last one is sought. In "12 (a) b) T 1" that is the one after b, and two characters on
      // stands T.
      const auto close = text.rfind(')');
      // A thread that ended since the listing gives no text; it counts as not stopped and the next
      // round looks again.
      if (close == std::string::npos || close + 2 >= text.size() || text[close + 2] != 'T') all_stopped = false;
    }
    // If the process has no task folder the loop body never runs and all_stopped stays true, so
    // the error has to be checked too.
    if (all_stopped && !ec) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

TEST_F(CameraChain, WhileTheHostIsPausedASecondSendIsDroppedAtOnce) {
  auto h = host();
  void* handle = open();
  ASSERT_NE(handle, nullptr) << open_message_;
  h->process().signal(SIGSTOP);
  // A host not yet stopped could take frame 0 and leave room for the second send, which would then
  // not be dropped.
  ASSERT_TRUE(wait_until_stopped(h->process().pid()));
  EXPECT_EQ(send(handle, 0), std::make_pair(0, std::string()));
  EXPECT_EQ(send(handle, 1), std::make_pair(1, std::string(kQueueFull)));
  h->process().signal(SIGCONT);
  const auto frame = h->wait_for("frame");
  ASSERT_TRUE(frame);
  // The frame already queued is kept and the newer one is lost.
  EXPECT_EQ((*frame)["sequence"], 0);
  library_.close(handle);
}

TEST_F(CameraChain, TheHostAndTheReaderSeeTheFramesSequencesAndTimesTheProducerSent) {
  auto h = host();
  auto r = reader();
  void* handle = open();
  ASSERT_NE(handle, nullptr) << open_message_;
  for (std::uint64_t i = 0; i < 3; ++i) {
    // The two readings bracket the send, so a frame time between them was stamped during that
    // call.
    const std::uint64_t before = camera_bus::host_time_ns();
    ASSERT_EQ(send(handle, i).first, 0);
    const std::uint64_t after = camera_bus::host_time_ns();
    // Waiting for both ends before the next send keeps the one-frame queue empty, so no send here
    // is dropped.
    const auto taken = h->wait_for("frame");
    const auto read = r->wait_for("frame");
    ASSERT_TRUE(taken && read);
    for (const json& seen : {*taken, *read}) {
      EXPECT_EQ(seen["sequence"], i);
      EXPECT_EQ(seen["width"], 1280);
      EXPECT_EQ(seen["height"], 720);
      EXPECT_EQ(seen["format"], "BGRA");
      // One thirtieth of a second, from the 30.0 frames per second given to open.
      EXPECT_EQ(seen["duration"], json({1, 30}));
      EXPECT_GE(seen["host_time_ns"].get<std::uint64_t>(), before);
      EXPECT_LE(seen["host_time_ns"].get<std::uint64_t>(), after);
      EXPECT_EQ(seen["checksum"], camera_tools::letterboxed_pattern_checksum_640x480(i));
    }
    EXPECT_LE((*taken)["host_time_ns"].get<std::uint64_t>(), (*taken)["taken_ns"].get<std::uint64_t>());
  }
  library_.close(handle);
  EXPECT_TRUE(h->wait_for("stop"));
  EXPECT_TRUE(h->wait_for("disconnect"));
}

TEST_F(CameraChain, NoDescriptorOfAnOpenStreamReachesAChildTheProcessorStarts) {
  auto h = host();
  void* handle = open();
  ASSERT_NE(handle, nullptr) << open_message_;
  int ours = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    // A descriptor closed since the listing gives an error and an empty target, which the filter
    // below skips.
    std::error_code error;
    const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
    if (target.rfind("socket:", 0) != 0 && target.rfind("/memfd:vellumo", 0) != 0 &&
        target.find("eventfd") == std::string::npos) {
      continue;
    }
    ++ours;
    const int fd = std::stoi(entry.path().filename().string());
    // The flag makes exec close the descriptor, so a program started by this process does not
    // inherit it.
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << target;
  }
  // Without this count a filter that matched nothing would let the test pass. It is a lower bound,
  // as the process may hold other sockets or eventfds.
  EXPECT_GE(ours, 6) << "the socket, three buffers, the slot and the wake-up";
  library_.close(handle);
}

TEST_F(CameraChain, AStartTheHostRefusesFailsTheOpen) {
  json refusing = device(kUid, {stream(0), stream(1)});
  // Stream 0 is the sink, the one the producer asks to start.
  refusing["devices"][0]["streams"][0]["authorize"] = false;
  auto h = host(refusing);
  EXPECT_EQ(open(), nullptr);
  EXPECT_EQ(open_message_,
            "Vellumo Camera refused this process as its producer: the camera extension takes frames only from the "
            "installed Vellumo processor that the running installed Vellumo app registered.");
  EXPECT_TRUE(h->wait_for("refused"));
}

TEST_F(CameraChain, TheReaderShowsTheTestProducersPatternBetweenBars) {
  auto h = host();
  auto r = reader();
  // More frames than a reader behind on a busy machine needs to see four of them; the producer
  // goes with the test.
  ChainProcess producer({camera_tools::test_producer_program().string(), camera_tools::producer_library().string(),
                         "--frames", "250", "--interval-ms", "40"},
                        runtime_.path());
  const auto opened = producer.wait_for("open");
  ASSERT_TRUE(opened);
  ASSERT_EQ((*opened)["ok"], true) << (*opened)["message"];
  int frames = 0;
  while (frames < 4) {
    const auto frame = r->wait_for("frame");
    ASSERT_TRUE(frame) << "the reader saw " << frames << " frames";
    ++frames;
    EXPECT_EQ((*frame)["width"], 1280);
    EXPECT_EQ((*frame)["height"], 720);
    EXPECT_EQ((*frame)["format"], "BGRA");
    // The expected picture is worked out from the frame's own sequence, so the reader may miss
    // frames without failing the test.
    EXPECT_EQ((*frame)["checksum"], camera_tools::letterboxed_pattern_checksum_640x480((*frame)["sequence"].get<std::uint64_t>()));
    for (const json& probe : (*frame)["probe"]) {  // [x, y, b, g, r, a]
      const int x = probe[0];
      // The 640 x 480 pattern is scaled by 720 / 480 = 1.5 to 960 x 720, which leaves (1280 - 960)
      // / 2 = 160 columns of bar on each side: the picture covers x from 160 to 1119.
      if (x < 160 || x >= 1120) {
        // The position is copied from the probe itself, so only the bar's colour is compared.
        EXPECT_EQ(probe, json({probe[0], probe[1], 22, 22, 22, 255}));
      } else {
        // Index 4 is red, at least 128 in the pattern but 22 in a bar, so this tells the two
        // apart.
        EXPECT_GE(probe[4].get<int>(), 128) << "a pattern pixel: " << probe.dump();
        EXPECT_EQ(probe[5], 255);
      }
    }
  }
}

}  // namespace
