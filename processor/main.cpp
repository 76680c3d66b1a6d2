// VellumoProcessor: the media processor's entry point.
#include <cstdio>
#include <cstdlib>

#include "macos_processor_host.h"
#include "video_pipeline.h"

namespace {

// How long the exit waits for side threads that outlived their jobs' bounded waits.
constexpr double kSideThreadExitWaitSeconds = 5.0;

}  // namespace

int main(int argc, char** argv) {
  const int status = veilcore::macos_processor_host_main(argc, argv);
  // A side thread still inside a decoder or an encoder pipe must not meet the libraries'
  // teardown: when one is left, the process ends without running the global destructors.
  if (!veilcore::join_side_threads(kSideThreadExitWaitSeconds)) {
    std::fflush(nullptr);
    std::_Exit(status);
  }
  return status;
}
