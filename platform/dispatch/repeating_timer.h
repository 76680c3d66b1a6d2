// A repeating timer on a queue: the first deadline is when it starts (or `first_delay` after),
// then one every interval after the last deadline, so it keeps its phase; deadlines missed
// while the queue was busy fire once, late. The leeway says how late the system may coalesce a
// wake-up; it is kept for whoever asks, the handler's timing does not depend on it.
#pragma once

#include <memory>

#include "dispatch/queue.h"

namespace vdispatch {

class RepeatingTimer {
 public:
  RepeatingTimer(Queue& queue, Nanoseconds interval, Nanoseconds leeway, Task handler,
                 Nanoseconds first_delay = Nanoseconds(0));
  ~RepeatingTimer();  // cancels
  RepeatingTimer(const RepeatingTimer&) = delete;
  RepeatingTimer& operator=(const RepeatingTimer&) = delete;

  // No handler starts after this returns; cancelled on the timer's own queue, none is running.
  void cancel();
  Nanoseconds interval() const noexcept;
  Nanoseconds leeway() const noexcept;

  struct State;

 private:
  std::shared_ptr<State> state_;  // shared with the deadline waiting on the queue
};

}  // namespace vdispatch
