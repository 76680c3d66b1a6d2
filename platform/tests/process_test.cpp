#include "system/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include "system/cancel.h"
#include "system/env.h"
#include "system/errors.h"
#include "testsupport.h"

using namespace std::chrono_literals;

TEST(RunCapture, DrainsBothPipesAndReportsExitCode) {
  // More than a pipe buffer on each stream, so a reader that drains one at a time would block.
  auto r = vsys::run_capture({"sh", "-c", "head -c 200000 /dev/zero; head -c 150000 /dev/zero >&2; exit 3"}, 10s);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.out.size(), 200000u);
  EXPECT_EQ(r.err.size(), 150000u);
}

TEST(RunCapture, FeedsStandardInput) {
  auto r = vsys::run_capture({"cat"}, 10s, "hello");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "hello");
}

TEST(RunCapture, KillsAndReapsOnTimeout) {
  const auto start = std::chrono::steady_clock::now();
  auto r = vsys::run_capture({"sleep", "30"}, 200ms);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.exit_code, -SIGKILL);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(RunCapture, KillsAndReapsOnceCancelled) {
  // Cancelled while the child still writes, and while it only sleeps with its streams closed.
  for (const char* script : {"while :; do echo tick; sleep 0.05; done", "exec >&- 2>&-; sleep 30"}) {
    SCOPED_TRACE(script);
    vsys::CancelFlag cancel;
    std::thread canceller([&] {
      std::this_thread::sleep_for(300ms);
      cancel.set();
    });
    const auto start = std::chrono::steady_clock::now();
    auto r = vsys::run_capture({"sh", "-c", script}, 30s, {}, {}, &cancel);
    const auto took = std::chrono::steady_clock::now() - start;
    canceller.join();
    EXPECT_TRUE(r.cancelled);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, -SIGKILL);
    EXPECT_LT(took, 2s);
  }
}

TEST(RunCapture, MissingProgramIsAnOSError) {
  EXPECT_THROW((vsys::run_capture({"vellumo-no-such-program"}, 1s)), vsys::OSError);
}

TEST(ChildProcess, EnvironmentOverridesReachTheChild) {
  vsys::ProcessOptions options;
  options.env_overrides["VELLUMO_TEST_VALUE"] = "seen";
  auto r = vsys::run_capture({"sh", "-c", "printf %s \"$VELLUMO_TEST_VALUE\""}, 10s, {}, options);
  EXPECT_EQ(r.out, "seen");
}

TEST(ChildProcess, StandardOutputAndErrorCanBeDiscarded) {
  // The child's stream must go nowhere; inherited, it would land in this test's own stream.
  for (const int stream : {STDOUT_FILENO, STDERR_FILENO}) {
    SCOPED_TRACE(stream);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const int saved = ::dup(stream);
    ::dup2(fds[1], stream);
    ::close(fds[1]);
    int code = -1;
    {
      vsys::ProcessOptions options;
      options.argv = {"sh", "-c", "echo discarded >&" + std::to_string(stream)};
      options.stdout_null = stream == STDOUT_FILENO;
      options.stderr_null = stream == STDERR_FILENO;
      vsys::ChildProcess child(options);
      code = child.wait();
    }
    ::dup2(saved, stream);
    ::close(saved);
    char buffer[64];
    EXPECT_EQ(::read(fds[0], buffer, sizeof buffer), 0);  // nothing, then end of stream
    ::close(fds[0]);
    EXPECT_EQ(code, 0);
  }
}

TEST(ChildProcess, DestructorKillsAProcessGroup) {
  pid_t pid;
  {
    vsys::ProcessOptions options;
    options.argv = {"sleep", "30"};
    options.new_process_group = true;
    vsys::ChildProcess child(options);
    pid = child.pid();
    EXPECT_TRUE(child.running());
  }
  EXPECT_NE(::kill(pid, 0), 0);  // reaped: no such process
}

TEST(StartAndReap, TheChildRunsOnUnwaitedAndLeavesNoZombie) {
  testsupport::TempDir dir;
  const auto marker = dir / "pid";
  // The child outlives the call: it is still asleep when start_and_reap returns.
  vsys::ProcessOptions options;
  options.argv = {"sh", "-c", "echo $$ > \"$0.tmp\"; mv \"$0.tmp\" \"$0\"; sleep 0.3", marker.string()};
  vsys::start_and_reap(options);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!std::filesystem::exists(marker) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  const pid_t pid = std::stoi(testsupport::read_file(marker));
  EXPECT_EQ(::kill(pid, 0), 0);
  // Gone altogether once it ends: a zombie would still answer kill(pid, 0).
  while (::kill(pid, 0) == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_NE(::kill(pid, 0), 0);
}

TEST(StartAndReap, AProgramThatCannotStartIsAnOSError) {
  testsupport::expect_error<vsys::OSError>(
      [] {
        vsys::ProcessOptions options;
        options.argv = {"vellumo-no-such-program"};
        vsys::start_and_reap(options);
      },
      "Could not start vellumo-no-such-program: No such file or directory.");
}

// Both ways of starting a child behave alike for what the caller sees.
TEST(ChildProcess, AChildTiedToItsParentStartsLikeAnyOther) {
  vsys::ProcessOptions options;
  options.parent_death_signal = SIGKILL;
  options.cwd = "/";
  options.env_overrides["VELLUMO_TEST_VALUE"] = "seen";
  auto r = vsys::run_capture({"sh", "-c", "printf '%s %s' \"$VELLUMO_TEST_VALUE\" \"$PWD\"; cat; echo oops >&2"}, 10s,
                             "fed", options);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "seen /fed");
  EXPECT_EQ(r.err, "oops\n");
  testsupport::expect_error<vsys::OSError>(
      [&] {
        options.argv = {"vellumo-no-such-program"};
        vsys::ChildProcess child(options);
      },
      "Could not start vellumo-no-such-program: No such file or directory.");
}

namespace {
bool process_gone(pid_t pid) {
  bool unreadable = false;
  const auto stat = vsys::read_proc_stat(pid, unreadable);
  return !stat || stat->state == 'Z';  // a zombie waits only for its new parent to reap it
}
}  // namespace

// The kernel ties the signal to the starting thread: a child started from a thread that then ends
// must live on, and go only when the whole process does, even when killed outright.
TEST(ChildProcess, AChildTiedToItsParentEndsWithItsProcessNotWithTheStartingThread) {
  vsys::ProcessOptions options;
  options.argv = {TIED_CHILD_PARENT};
  options.pipe_stdout = true;
  vsys::ChildProcess parent(options);
  std::string line;
  char c;
  while (::read(parent.stdout_fd(), &c, 1) == 1 && c != '\n') line += c;
  ASSERT_FALSE(line.empty());
  const pid_t child = std::stoi(line);
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(process_gone(child)) << "the child ended with the thread that started it";
  parent.kill_and_wait();
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!process_gone(child) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(process_gone(child));
  ::kill(child, SIGKILL);  // leave nothing behind should the test fail
}
