// The worker's long-lived state: what stays warm from one job to the next. The worker loop
// creates one before it announces itself and closes it once at shutdown or end of input.
#pragma once

namespace veilcore {

// Jobs borrow the state for one job and never close what it holds. It holds nothing yet: the
// warm frame engine, the preview caches and the detection archive cache are added with the
// jobs that use them.
class ProcessorWorkerState {
 public:
  ProcessorWorkerState() = default;
  ProcessorWorkerState(const ProcessorWorkerState&) = delete;
  ProcessorWorkerState& operator=(const ProcessorWorkerState&) = delete;

  // Releases what the state holds; harmless on a state that holds nothing or was closed.
  void close() {}
};

}  // namespace veilcore
