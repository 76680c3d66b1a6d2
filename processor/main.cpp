// VellumoProcessor: the media processor's entry point.
#include <cstdio>
#include <cstdlib>

#include "macos_processor_host.h"
#include "system/interrupt.h"
#include "video_pipeline.h"

namespace {

// How long the exit waits for side threads that outlived their jobs' bounded waits.
constexpr double kSideThreadExitWaitSeconds = 5.0;

}  // namespace

int main(int argc, char** argv) {
  const int status = veilcore::macos_processor_host_main(argc, argv);
  // A side thread still inside a decoder or an encoder pipe must not meet the libraries'
  // teardown: when one is left, the process ends without running the global destructors.
  const bool settled = veilcore::join_side_threads(kSideThreadExitWaitSeconds);
  // Stopped by SIGINT or SIGTERM: its jobs and work folders are cleaned up by now, and the
  // process ends by that signal.
  if (const int signal = vsys::interrupt_signal(); signal != 0) {
    std::fflush(nullptr);
    vsys::end_by_signal(signal);
  }
  if (!settled) {
    std::fflush(nullptr);
    std::_Exit(status);
  }
  return status;
}
