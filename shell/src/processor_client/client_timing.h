// Every wait and poll interval of the processor client in one record, so tests can run the
// seconds-long paths in milliseconds; the defaults are the app's.
#pragma once

#include <chrono>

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
};

}  // namespace vellumo
