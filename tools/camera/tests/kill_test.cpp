// Host, producer and reader, each killed mid-stream in turn: the survivors go on or answer as
// they should (a producer whose host has gone hears so), and nothing is left in /dev/shm. And the
// extension an app activated ends with that app, however the app ends.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "camera_bus/camera_bus.h"
#include "camera_processes.h"
#include "identity_tree.h"
#include "testsupport.h"

namespace {

using camera_tools::ChainProcess;
using nlohmann::json;

constexpr char kDisconnected[] = "Vellumo Camera disconnected.";

class KilledMidStream : public ::testing::Test {
 protected:
  void SetUp() override {
    host_ = start_host();
    reader_ = std::make_unique<ChainProcess>(
        std::vector<std::string>{camera_tools::reader_program().string(), "--seconds", "20"}, runtime_.path());
    ASSERT_TRUE(reader_->wait_for("ready"));
    producer_ = start_producer();
    ASSERT_TRUE(reader_->wait_for("frame")) << "frames flow before anything is killed";
    // All their shared memory is memfd memory, which lives in no folder and goes with its last
    // user (a reader maps a frame only while it reads it).
    for (ChainProcess* process : {host_.get(), reader_.get(), producer_.get()}) {
      const std::string maps = testsupport::read_file("/proc/" + std::to_string(pid_of(*process)) + "/maps");
      if (process != reader_.get()) {
        EXPECT_NE(maps.find("/memfd:vellumo-camera-buffer"), std::string::npos);
      }
      EXPECT_EQ(maps.find("/dev/shm/"), std::string::npos);
    }
  }

  void TearDown() override {
    producer_.reset();
    reader_.reset();
    if (host_) {
      host_->process().signal(SIGTERM);
      EXPECT_EQ(host_->process().wait_for(std::chrono::seconds(5)), 0);
    }
    EXPECT_EQ(camera_tools::shared_memory_names(), shm_before_) << "a camera process left shared memory behind";
    EXPECT_TRUE(std::filesystem::is_empty(runtime_.path() / "Vellumo")) << "a host that stops leaves no socket";
  }

  std::unique_ptr<ChainProcess> start_host() {
    auto host = std::make_unique<ChainProcess>(std::vector<std::string>{camera_tools::test_host_program().string(), "--brief"},
                                               runtime_.path());
    EXPECT_TRUE(host->wait_for("ready"));
    return host;
  }
  std::unique_ptr<ChainProcess> start_producer() {
    auto producer = std::make_unique<ChainProcess>(
        std::vector<std::string>{camera_tools::test_producer_program().string(),
                                 camera_tools::producer_library().string(), "--interval-ms", "25"},
        runtime_.path());
    const auto opened = producer->wait_for("open");
    EXPECT_TRUE(opened && (*opened)["ok"] == true);
    return producer;
  }
  static void kill(ChainProcess& process) {
    process.process().signal(SIGKILL);
    EXPECT_EQ(process.process().wait_for(std::chrono::seconds(5)), -SIGKILL);
  }
  static pid_t pid_of(ChainProcess& process) { return process.process().pid(); }

  // The host's next stop and disconnect are those of the client in process `pid`.
  void expect_stop_and_disconnect_of(pid_t pid) {
    ASSERT_TRUE(host_->wait_for("stop"));
    const auto disconnect = host_->wait_for("disconnect");
    ASSERT_TRUE(disconnect);
    EXPECT_EQ((*disconnect)["pid"], pid);
  }

  std::set<std::string> shm_before_ = camera_tools::shared_memory_names();
  testsupport::TempDir runtime_;
  std::unique_ptr<ChainProcess> host_, reader_, producer_;
};

TEST_F(KilledMidStream, AKilledHostLeavesSendsAnsweringDisconnectedAndASocketTheNextHostReplaces) {
  kill(*host_);
  // The reader sees its bus go; the producer never blocks and never dies of a broken pipe.
  EXPECT_TRUE(reader_->wait_for("closed"));
  EXPECT_EQ(reader_->process().wait_for(std::chrono::seconds(5)), 3);
  // Perhaps one more frame lands in the slot the host emptied last, or finds it full; then every
  // send says the camera has gone.
  const auto send = camera_tools::first_failed_send(*producer_);
  ASSERT_TRUE(send) << "the producer stopped sending, or never heard";
  EXPECT_EQ((*send)["status"], -4) << send->dump();
  EXPECT_EQ((*send)["message"], kDisconnected);
  const auto next = producer_->wait_for("send");
  ASSERT_TRUE(next);
  EXPECT_EQ((*next)["status"], -4) << "and goes on saying so";
  EXPECT_TRUE(producer_->process().running());

  host_ = start_host();
  EXPECT_TRUE(host_) << "a socket nobody listens on is replaced";
}

TEST_F(KilledMidStream, AKilledProducerIsStoppedAndDisconnectedAndTheNextOneFeedsTheReaders) {
  const pid_t pid = pid_of(*producer_);
  kill(*producer_);
  // A frame made later is the next producer's. Which of its frames a reader gets depends on how
  // fast the reader takes them (a reader behind drops frames), so none is named.
  const std::uint64_t killed_ns = camera_bus::host_time_ns();
  expect_stop_and_disconnect_of(pid);
  producer_ = start_producer();
  // Its frames reach the reader that stayed, counting from 0 again: sends are at least 25 ms
  // apart, so a count begun after the kill is no higher than that allows.
  for (int tries = 0; tries < 200; ++tries) {
    const auto frame = reader_->wait_for("frame");
    ASSERT_TRUE(frame);
    const auto presented = (*frame)["host_time_ns"].get<std::uint64_t>();
    if (presented <= killed_ns) continue;
    EXPECT_LE((*frame)["sequence"].get<std::uint64_t>() * 25'000'000u, presented - killed_ns) << frame->dump();
    return;
  }
  ADD_FAILURE() << "the second producer's frames never reached the reader";
}

TEST_F(KilledMidStream, AKilledReaderIsStoppedAndDisconnectedAndTheProducerGoesOn) {
  const pid_t pid = pid_of(*reader_);
  kill(*reader_);
  expect_stop_and_disconnect_of(pid);
  int delivered = 0;
  for (int i = 0; i < 20; ++i) {
    const auto send = producer_->wait_for("send");
    ASSERT_TRUE(send);
    delivered += (*send)["status"] == 0;
  }
  EXPECT_GT(delivered, 0);
  EXPECT_TRUE(host_->wait_for("frame")) << "the host goes on taking frames";
}

// The chain helper activates the extension as the app does, from the app's install path of a
// test tree whose extension is the extension's twin; then the helper ends as an app can end.
TEST(AnActivatedExtension, EndsWithTheAppHoweverTheAppEnds) {
  struct Case {
    const char* name;
    int signal;  // 0: the app's own exit path, _exit at a line on its input
  };
  for (const Case c : {Case{"exit path", 0}, Case{"crash", SIGSEGV}, Case{"SIGKILL", SIGKILL}}) {
    SCOPED_TRACE(c.name);
    const testsupport::TempDir dir;
    const camera_tools::IdentityTree tree(dir.path());
    tree.install_extension(camera_tools::extension_twin_program());
    const auto& settings = tree.settings();
    ChainProcess app({settings.app.install_path.string(), "activate", dir.mkdir("data").string()}, tree.runtime(),
                     true);
    const auto activation = app.wait_for("activation", std::chrono::seconds(20));
    ASSERT_TRUE(activation);
    ASSERT_EQ((*activation)["result"], 0) << activation->dump();
    const auto extensions = camera_tools::processes_running(settings.extension.install_path);
    ASSERT_EQ(extensions.size(), 1U);

    if (c.signal == 0) {
      ASSERT_TRUE(app.process().write_stdin("\n", 1));
      EXPECT_EQ(app.process().wait_for(std::chrono::seconds(5)), 0);
    } else {
      app.process().signal(c.signal);
      EXPECT_EQ(app.process().wait_for(std::chrono::seconds(5)), -c.signal);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!camera_tools::has_exited(extensions[0]) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(camera_tools::has_exited(extensions[0])) << "the extension outlived its app by 5 s";
    EXPECT_TRUE(std::filesystem::is_empty(tree.runtime() / "Vellumo"))
        << "ended by SIGTERM, it took its camera off the bus";
  }
}

}  // namespace
