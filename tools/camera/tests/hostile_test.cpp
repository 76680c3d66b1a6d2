// Local programs that play the attacker against the extension's twin (and the test host): a
// reader that writes into its frames, readers that never let go, keepers of an authorised
// connection, a host that stops answering, and a crowd of idle connections.
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>

#include "extension_world.h"
#include "system/process.h"

namespace {

using namespace extension_world;

// A hostile program under the test's runtime folder.
std::unique_ptr<ChainProcess> hostile(const std::vector<std::string>& arguments, const fs::path& runtime) {
  std::vector<std::string> argv{camera_tools::hostile_program().string()};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return std::make_unique<ChainProcess>(argv, runtime, true);
}

// The CPU time a process has used, in clock ticks.
long cpu_ticks(pid_t pid) {
  const std::string stat = testsupport::read_file("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  long ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i >= 14) ticks += std::stol(field);  // utime, stime
  }
  return ticks;
}

// The share of one CPU `pid` uses over the next two seconds.
double cpu_share(pid_t pid) {
  const long before = cpu_ticks(pid);
  std::this_thread::sleep_for(2s);
  return static_cast<double>(cpu_ticks(pid) - before) / (2.0 * static_cast<double>(::sysconf(_SC_CLK_TCK)));
}

std::size_t open_descriptors(pid_t pid) {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) ++count;
  return count;
}

// Its soft limit; the hard one stays, so the limit can be raised again.
void limit_descriptors(pid_t pid, rlim_t limit) {
  rlimit value{};
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, nullptr, &value), 0) << std::strerror(errno);
  value.rlim_cur = limit;
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &value, nullptr), 0) << std::strerror(errno);
}

class Hostile : public CameraExtension {
 protected:
  // The installed processor, registered by the app and feeding the camera.
  void feed(const std::vector<std::string>& options = {}) {
    genuine_ = producer(settings().processor.install_path, options);
    app_ = app_registering(*genuine_);
    opened_ = open(*genuine_);
  }

  std::unique_ptr<ChainProcess> genuine_, app_;
  std::optional<json> opened_;
};

TEST_F(Hostile, AReaderCannotWriteItsFramesAndAnotherReaderSeesOnlyTheProducersPixels) {
  auto ext = extension();
  feed();
  ASSERT_TRUE(opened_ && (*opened_)["ok"] == true);
  auto watcher = reader();
  auto writer = hostile({"write-frames", "3"}, tree_.runtime());
  ASSERT_TRUE(writer->wait_for("ready"));
  std::set<std::string> ways;
  std::optional<json> line;
  while ((line = writer->next()) && (*line)["event"] == "attempt") {
    ways.insert((*line)["how"]);
    EXPECT_EQ((*line)["ok"], false) << line->dump();
  }
  EXPECT_EQ(ways, (std::set<std::string>{"writable map", "mprotect", "pwrite", "reopened read-write", "truncate"}));
  ASSERT_TRUE(line && (*line)["event"] == "done") << (line ? line->dump() : "the writer ended early");
  EXPECT_GT((*line)["frames"], 10) << "it kept trying on every frame it got";
  EXPECT_EQ((*line)["written"], 0);

  // Meanwhile the other reader saw the producer's frames, never a row of the writer's.
  int pattern = 0;
  for (int i = 0; i < 60; ++i) {
    const auto frame = watcher->wait_for("frame");
    ASSERT_TRUE(frame);
    EXPECT_TRUE(shows_pattern(*frame) || is_placeholder(*frame)) << frame->dump();
    pattern += shows_pattern(*frame);
  }
  EXPECT_GT(pattern, 10);
}

TEST_F(Hostile, ThreeReadersThatNeverReleaseLeaveTheProducersFramesFlowing) {
  auto ext = extension();
  std::vector<std::unique_ptr<ChainProcess>> holders;
  for (int i = 0; i < 3; ++i) {
    holders.push_back(hostile({"hold", "8"}, tree_.runtime()));
    ASSERT_TRUE(holders.back()->wait_for("ready"));
  }
  feed();
  ASSERT_TRUE(opened_ && (*opened_)["ok"] == true);
  // Once the holders hold all they can, every frame still reaches the camera and a reader.
  ASSERT_TRUE(frame_where(*reader(), shows_pattern));
  auto watcher = reader();
  int sent = 0, delivered = 0;
  std::set<std::string> shown;
  for (int i = 0; i < 60; ++i) {
    const auto send = genuine_->wait_for("send");
    ASSERT_TRUE(send);
    ++sent;
    delivered += (*send)["status"] == 0;
    EXPECT_NE((*send)["message"], "Vellumo Camera could not allocate an output frame.");
    while (const auto frame = watcher->next(5ms)) {
      if (frame->contains("checksum") && shows_pattern(*frame)) shown.insert((*frame)["checksum"].get<std::string>());
    }
  }
  EXPECT_GT(delivered, sent * 3 / 4) << "the producer's frames go through";
  EXPECT_GT(shown.size(), 20u) << "and the reader sees them change";
  for (auto& holder : holders) {
    const auto done = holder->wait_for("done", 15s);
    ASSERT_TRUE(done);
    EXPECT_LE((*done)["frames"], 2) << "a reader that releases nothing gets nothing more";
  }
}

TEST_F(Hostile, AKeeperThatStartsTheSinkOnAnAuthorisedConnectionIsRefused) {
  auto ext = extension();
  feed({"--keeper", "start"});
  ASSERT_TRUE(opened_);
  EXPECT_EQ((*opened_)["ok"], false) << "the broker was asked about the keeper, which nobody registered";
  EXPECT_EQ((*opened_)["status"], 1852797029);
  const int keeper = (*opened_)["keeper"];
  const auto refusal = ext->wait_for_log("Producer authorization pid=" + std::to_string(keeper));
  ASSERT_TRUE(refusal);
  EXPECT_NE(refusal->find(" allowed=false reason=Vellumo Camera authorization is unavailable. brokerStatus=2"),
            std::string::npos)
      << *refusal;
}

TEST_F(Hostile, AKeeperLeftBehindByTheAdmittedProducerFeedsNothing) {
  auto ext = extension();
  auto watcher = reader();
  feed({"--keeper", "exit"});
  ASSERT_TRUE(opened_ && (*opened_)["ok"] == true);
  ASSERT_TRUE(frame_where(*watcher, shows_pattern));
  const auto forked = genuine_->wait_for("forked");
  ASSERT_TRUE(forked);
  const pid_t keeper = (*forked)["keeper"];
  const pid_t parent = genuine_->process().pid();
  EXPECT_EQ(genuine_->process().wait_for(5s), 0);
  EXPECT_TRUE(ext->wait_for_log("the admitted producer, process " + std::to_string(parent) + ", exited"));
  // The keeper's sends hear that the camera went, and the readers get the placeholder back.
  const auto send = camera_tools::first_failed_send(*genuine_);
  ASSERT_TRUE(send) << "the keeper stopped sending, or never heard";
  EXPECT_EQ((*send)["status"], -4) << send->dump();
  EXPECT_TRUE(frame_where(*watcher, is_placeholder));
  ::kill(keeper, SIGKILL);
}

TEST(HostileHost, AWedgedOwnerDelaysANewHostByNoMoreThanASecond) {
  testsupport::TempDir runtime;
  ChainProcess wedged({camera_tools::test_host_program().string(), "--brief"}, runtime.path());
  ASSERT_TRUE(wedged.wait_for("ready"));
  wedged.process().signal(SIGSTOP);
  // Alive, not accepting, and its socket's queue full.
  auto crowd = hostile({"idle", "200", "--until-full"}, runtime.path());
  const auto connected = crowd->wait_for("connected");
  ASSERT_TRUE(connected);
  EXPECT_GT((*connected)["count"], 0);

  vsys::ProcessOptions options;
  options.env_overrides["XDG_RUNTIME_DIR"] = runtime.path().string();
  const auto start = std::chrono::steady_clock::now();
  const auto second = vsys::run_capture({camera_tools::test_host_program().string()}, 10s, "", options);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_NE(second.err.find("Another host already serves the camera bus at "), std::string::npos) << second.err;
  wedged.process().signal(SIGCONT);
}

TEST_F(Hostile, TwoHundredIdleConnectionsAtALowDescriptorLimitLeaveTheHostIdleAndTheProducerAdmitted) {
  auto ext = extension();
  const pid_t host = ext->process().pid();
  // Out of descriptors, the host rests between tries instead of spinning on them.
  limit_descriptors(host, open_descriptors(host) + 2);
  auto crowd = hostile({"idle", "200"}, tree_.runtime());
  ASSERT_TRUE(crowd->wait_for("connected"));
  ASSERT_TRUE(ext->wait_for_log("cannot take a connection now"));
  EXPECT_LT(cpu_share(host), 0.05);

  // With room for its caps, it keeps eight of them and closes the rest.
  limit_descriptors(host, 128);
  crowd = hostile({"idle", "200"}, tree_.runtime());
  const auto connected = crowd->wait_for("connected");
  ASSERT_TRUE(connected);
  EXPECT_EQ((*connected)["count"], 200);
  ASSERT_TRUE(ext->wait_for_log("that process has as many connections as it may have"));
  EXPECT_LT(cpu_share(host), 0.05);
  const auto start = std::chrono::steady_clock::now();
  feed();
  ASSERT_TRUE(opened_);
  EXPECT_EQ((*opened_)["ok"], true) << (*opened_)["message"];
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms) << "within the start's deadline";
}

}  // namespace
