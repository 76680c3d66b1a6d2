// Queues for tests on a virtual clock: nothing runs until the test moves time on, and then
// every task due runs on the test's thread, in deadline order, with the clock standing at the
// task's deadline. Tasks may be submitted from any thread.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "dispatch/queue.h"

namespace vdispatch {

class VirtualClock final : public Clock {
 public:
  explicit VirtualClock(Nanoseconds start = Nanoseconds(0)) : now_(start) {}
  Nanoseconds now() const override;
  void set(Nanoseconds now);

 private:
  mutable std::mutex mutex_;
  Nanoseconds now_;
};

class VirtualDispatcher final : public Dispatcher {
 public:
  explicit VirtualDispatcher(Nanoseconds start = Nanoseconds(0)) : clock_(start) {}
  ~VirtualDispatcher() override;

  std::unique_ptr<Queue> make_serial_queue(std::string label, QualityOfService quality) override;
  const Clock& clock() const noexcept override { return clock_; }
  VirtualClock& virtual_clock() noexcept { return clock_; }

  // Runs every task due up to now + `by`, tasks they submit included; the clock ends at now + by.
  void advance(Nanoseconds by);
  void run_due() { advance(Nanoseconds(0)); }
  // Runs the earliest task alone, the clock moved on to its deadline; false when none waits.
  bool run_next();
  // Deadlines of the tasks waiting, earliest first.
  std::vector<Nanoseconds> pending() const;

  struct QueueRecord {
    std::string label;
    QualityOfService quality;
  };
  // Every queue made, in order.
  std::vector<QueueRecord> queues() const;

  class VirtualQueue;

 private:
  friend class VirtualQueue;
  void submit(const VirtualQueue* queue, Nanoseconds deadline, Task task);
  // A sync task waits for the queue's tasks already due, as on a real serial queue.
  void run_due_of(const VirtualQueue* queue);
  void forget(const VirtualQueue* queue);

  VirtualClock clock_;
  mutable std::mutex mutex_;  // guards the members below
  std::map<std::pair<Nanoseconds, std::uint64_t>, std::pair<const VirtualQueue*, Task>> tasks_;
  std::uint64_t next_order_ = 0;
  std::vector<QueueRecord> queues_;
};

}  // namespace vdispatch
