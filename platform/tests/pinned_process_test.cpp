#include "system/pinned_process.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include "system/process.h"

using namespace std::chrono_literals;

TEST(PinnedProcess, APinNamesItsProcessUntilItExitsAndAPidNobodyHasPinsNothing) {
  vsys::ProcessOptions options;
  options.argv = {"sleep", "30"};
  vsys::ChildProcess child(options);
  auto pinned = vsys::PinnedProcess::pin(child.pid());
  ASSERT_TRUE(pinned);
  EXPECT_EQ(pinned->pid(), child.pid());
  bool unreadable = false;
  EXPECT_EQ(pinned->start_time(), vsys::read_proc_stat(child.pid(), unreadable)->start_time);
  EXPECT_TRUE(pinned->unchanged());
  EXPECT_FALSE(pinned->exited());

  child.kill_and_wait();
  pollfd p{pinned->pidfd(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 5000), 1) << "the pidfd turns readable as the process exits";
  EXPECT_TRUE(pinned->exited());
  EXPECT_FALSE(pinned->unchanged());
  EXPECT_FALSE(vsys::PinnedProcess::pin(child.pid())) << "a pid nobody has";
  EXPECT_FALSE(vsys::PinnedProcess::pin(0));
}
