// Local programs that play the attacker against the extension's twin (and the test host): a
// reader that writes into its frames, readers that never let go or hold every frame long,
// keepers of an authorised connection (one flooding it), a reader flooding its own, a host that
// stops answering, a host handing out a wake descriptor that is no eventfd, and crowds of idle
// connections.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <sstream>
#include <thread>

#include "camera_bus/camera_bus.h"
#include "camera_bus/host.h"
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

// The fewest descriptors the process held over a second: what it keeps, without those it opens
// for a moment (a limit above a passing peak would leave it room to spare).
std::size_t settled_descriptors(pid_t pid) {
  std::size_t fewest = open_descriptors(pid);
  for (int sample = 0; sample < 50; ++sample) {
    std::this_thread::sleep_for(20ms);
    fewest = std::min(fewest, open_descriptors(pid));
  }
  return fewest;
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

TEST_F(Hostile, AKeeperLeftBehindByTheAdmittedProducerFeedsNothingQuietOrFloodingTheConnection) {
  // The producer's own frames are 0 to 4; every later one is the keeper's.
  std::set<std::string> producers_own;
  for (std::uint64_t k = 0; k < 5; ++k) producers_own.insert(camera_tools::letterboxed_pattern_checksum_640x480(k));
  for (const bool flood : {false, true}) {
    SCOPED_TRACE(flood ? "flooding" : "quiet");
    auto ext = extension();
    auto watcher = reader();
    std::vector<std::string> options{"--keeper", "exit"};
    if (flood) options.push_back("--flood");
    feed(options);
    ASSERT_TRUE(opened_ && (*opened_)["ok"] == true);
    ASSERT_TRUE(frame_where(*watcher, shows_pattern, 300));
    // A flooding keeper keeps the host busy on the connection before its parent exits. Its
    // senders run niced, so on a busy machine the socket fills late: the limit is one on a hang.
    if (flood) {
      ASSERT_TRUE(genuine_->wait_for("flooding", 60s));
    }
    const auto forked = genuine_->wait_for("forked");
    ASSERT_TRUE(forked);
    const pid_t keeper = (*forked)["keeper"];
    const pid_t parent = genuine_->process().pid();
    EXPECT_EQ(genuine_->process().wait_for(5s), 0);
    ASSERT_TRUE(ext->wait_for_log("the admitted producer, process " + std::to_string(parent) + ", exited", 30s));
    // It puts frames only once its parent has gone: not one of them is shown from the moment the
    // host has let the parent go, and the readers get the placeholder back. That moment is read
    // on the host's clock, the one each frame is stamped with: the frames the watcher took
    // earlier, which a busy machine may have it read only now, are the parent's time.
    const std::uint64_t gone_ns = camera_bus::host_time_ns();
    int judged = 0, placeholders = 0;
    for (int i = 0; i < 1000 && judged < 60; ++i) {
      const auto frame = watcher->wait_for("frame");
      ASSERT_TRUE(frame);
      if ((*frame)["host_time_ns"].get<std::uint64_t>() <= gone_ns) continue;
      ++judged;
      placeholders += is_placeholder(*frame);
      EXPECT_TRUE(is_placeholder(*frame) || producers_own.count((*frame)["checksum"].get<std::string>()) == 1)
          << "a frame of the keeper's was shown: " << frame->dump();
    }
    EXPECT_EQ(judged, 60);
    EXPECT_GT(placeholders, 0);
    // The keeper's sends hear that the camera went.
    const auto send = camera_tools::first_failed_send(*genuine_);
    ASSERT_TRUE(send) << "the keeper stopped sending, or never heard";
    EXPECT_EQ((*send)["status"], -4) << send->dump();
    ::kill(keeper, SIGKILL);
  }
}

TEST_F(Hostile, AReaderFloodingItsConnectionDoesNotKeepTheExtensionFromStopping) {
  auto ext = extension();
  auto flooder = hostile({"flood", "30"}, tree_.runtime());
  ASSERT_TRUE(flooder->wait_for("ready"));
  ASSERT_TRUE(flooder->wait_for("flooding"));
  ext->process().signal(SIGTERM);
  // Unflooded it stops within about a second (an authorisation under way at most); the flood adds
  // no more than one batch of records.
  EXPECT_EQ(ext->process().wait_for(5s), 0) << "still running while a reader floods it";
}

TEST_F(Hostile, ThreeReadersHoldingEveryFrame145MillisecondsCostNoPlaceholderTick) {
  auto ext = extension();
  // Each holds two frames at a time, none of the two another holds, and between them every tick.
  std::vector<std::unique_ptr<ChainProcess>> readers;
  for (const char* phase : {"0", "2", "4"}) {
    readers.push_back(hostile({"slow", "145", "5", phase}, tree_.runtime()));
    ASSERT_TRUE(readers.back()->wait_for("ready"));
  }
  // A fourth reader, releasing each frame as it comes, reads for three seconds.
  readers.push_back(hostile({"slow", "0", "3"}, tree_.runtime()));
  ASSERT_TRUE(readers.back()->wait_for("ready"));
  std::vector<json> done;
  for (auto& r : readers) {
    done.push_back(r->wait_for("done", 10s).value_or(json()));
    ASSERT_TRUE(done.back().contains("presented"));
  }
  // The ticks of those three seconds, and those any reader was given: a reader that falls behind
  // misses ticks of its own, a tick with no frame is missed by all.
  const auto first = done.back()["first_ns"].get<std::int64_t>();
  const auto last = done.back()["last_ns"].get<std::int64_t>();
  const long ticks = std::lround(static_cast<double>(last - first) / 33e6) + 1;
  std::set<std::int64_t> presented;
  for (const json& d : done) {
    for (const json& at : d["presented"]) {
      if (at >= first && at <= last) presented.insert(at.get<std::int64_t>());
    }
  }
  EXPECT_GE(ticks, 80) << "three seconds of 33 ms ticks";
  EXPECT_NEAR(static_cast<long>(presented.size()), ticks, 2) << "no tick went without its placeholder";
}

TEST_F(Hostile, NineProcessesHoldingConnectionsKeepAReaderAndTheProcessorOutNoLongerThanTheIdleDeadline) {
  struct Case {
    const char* what;
    std::vector<std::string> options;
    long held;  // connections the crowd got
    bool reader_gets_in;
  };
  // Silent ones make room at once; attached ones that start nothing, at the deadline. Readers
  // that stream stop short of filling the bus, so those left over make room at the deadline
  // for the processor, though not for yet another reader.
  const Case cases[] = {{"silent", {}, 72, true},
                        {"attached, never started", {"--attach"}, 64, true},
                        {"streaming", {"--start"}, 64, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto ext = extension();
    std::vector<std::string> arguments{"idle", "8", "--processes", "9"};
    arguments.insert(arguments.end(), c.options.begin(), c.options.end());
    auto crowd = hostile(arguments, tree_.runtime());
    const auto connected = crowd->wait_for("connected", 10s);
    ASSERT_TRUE(connected);
    EXPECT_EQ((*connected)["count"], c.held) << "the bus was full";
    const auto limit = std::chrono::steady_clock::now() + camera_bus::kIdleConnectionDeadline + 1s;
    if (!c.reader_gets_in) {
      std::this_thread::sleep_until(limit);
      feed();
      ASSERT_TRUE(opened_);
      EXPECT_EQ((*opened_)["ok"], true) << (*opened_)["message"];
      continue;
    }
    std::unique_ptr<ChainProcess> in;
    while (!in && std::chrono::steady_clock::now() < limit) {
      auto attempt = std::make_unique<ChainProcess>(
          std::vector<std::string>{camera_tools::reader_program().string(), "--seconds", "20"}, tree_.runtime());
      const auto line = attempt->next();
      if (line && (*line)["event"] == "ready") in = std::move(attempt);
    }
    ASSERT_TRUE(in) << "no reader got in within the idle deadline and a second";
    EXPECT_TRUE(frame_where(*in, is_placeholder));
    feed();
    ASSERT_TRUE(opened_);
    EXPECT_EQ((*opened_)["ok"], true) << (*opened_)["message"];
  }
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
  limit_descriptors(host, settled_descriptors(host) + 2);
  auto crowd = hostile({"idle", "200"}, tree_.runtime());
  const auto crowded = crowd->wait_for("connected");
  ASSERT_TRUE(crowded);
  EXPECT_LT((*crowded)["count"], 200) << "the host had descriptors to spare";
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

TEST(HostileHost, AWakeDescriptorThatIsNoEventfdIsRefusedAtAttachAndNothingIsStarted) {
  struct Case {
    const char* wake;
    bool opens;
  };
  for (const Case& c : {Case{"pipe", false}, Case{"file", false}, Case{"eventfd", true}}) {
    SCOPED_TRACE(c.wake);
    testsupport::TempDir runtime;
    auto host = hostile({"fake-host", c.wake}, runtime.path());
    ASSERT_TRUE(host->wait_for("ready"));
    ChainProcess producer({camera_tools::test_producer_program().string(), camera_tools::producer_library().string(),
                           "--frames", "3", "--interval-ms", "1"},
                          runtime.path());
    const auto opened = producer.wait_for("open");
    ASSERT_TRUE(opened);
    EXPECT_EQ((*opened)["ok"], c.opens) << opened->dump();
    if (!c.opens) {
      EXPECT_EQ((*opened)["message"],
                "Attaching to Vellumo Camera's producer stream failed: the camera extension sent a malformed answer.");
    }
    EXPECT_TRUE(producer.process().wait_for(5s)) << "the producer never got stuck";
    // Everything the host was asked, up to its end.
    host->process().close_stdin();
    EXPECT_EQ(host->wait_for("start").has_value(), c.opens);
  }
}

}  // namespace
