// The chain's programs as the tests run them: one that logs more than a pipe holds while the test
// reads only its output is not held up by its log, and the log is still there to be read.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "camera_processes.h"
#include "testsupport.h"

namespace {

TEST(ChainProcess, AProgramThatLogsMoreThanAPipeHoldsGoesOnWhileTheTestReadsOnlyItsOutput) {
  testsupport::TempDir runtime;
  // About 100 KB of log before the line the test waits for.
  camera_tools::ChainProcess chatty(
      {"/bin/sh", "-c",
       "i=0; while [ $i -lt 2000 ]; do echo \"log line $i of a program that logs a lot\" >&2; i=$((i+1)); done; "
       "echo '{\"event\": \"done\"}'; sleep 5"},
      runtime.path(), false, true);
  EXPECT_TRUE(chatty.wait_for("done", std::chrono::seconds(5)));
  std::vector<std::string> passed;
  ASSERT_TRUE(chatty.wait_for_log("log line 1999 ", std::chrono::seconds(1), &passed));
  ASSERT_EQ(passed.size(), 1999u);
  EXPECT_EQ(passed.front(), "log line 0 of a program that logs a lot");
}

}  // namespace
