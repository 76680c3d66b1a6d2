// Every wait and poll interval of the processor client in one record, so tests can run the
// seconds-long paths in milliseconds; the defaults are the app's. The signal call rides along
// so a test can make a process group that refuses to be signalled, the exit hook so a test can
// hold a dead worker's waiter between taking its job and finishing it, and the claim hook so a
// test can let an ended job go once a claim has met it.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <thread>

namespace vellumo {

struct ProcessorClientTiming {
  using ms = std::chrono::milliseconds;
  ms exit_poll{100};           // the waiter's look at whether the worker has exited
  ms output_wait{2000};        // how long an exited worker's last output lines may take
  ms output_poll{25};
  ms worker_exit_wait{2000};   // wait_for_processor_worker_exit
  ms worker_exit_poll{50};
  ms group_exit_wait{2000};    // wait_for_macos_process_group_exit
  ms group_exit_poll{25};
  ms cancel_wait{16000};       // how long a quit gives the cancelled job to end
  ms cancel_poll{50};
  ms warmup_wait{120000};      // how long a model warm-up may take
  ms warmup_poll{100};
  ms exit_finish_wait{8000};   // how long the stop sequence waits for a dead worker's waiter
  ms claim_release_wait{5000};  // how long a claim waits for an ended job to let the worker go
  ms claim_release_poll{10};
  int (*signal)(pid_t, int) = ::kill;  // sends signals to worker groups
  std::function<void()> exit_taken;    // on the waiter, once it has taken a dead worker's job
  std::function<void()> claim_waiting;  // on a claim, each time it waits for an ended job's release
};

// Polls `done` until it holds or `limit` has passed; whether it held. The first look is at once.
template <typename Done>
bool poll_until(Done done, std::chrono::milliseconds limit, std::chrono::milliseconds interval) {
  const auto start = std::chrono::steady_clock::now();
  while (true) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() - start >= limit) return false;
    std::this_thread::sleep_for(interval);
  }
}

}  // namespace vellumo
