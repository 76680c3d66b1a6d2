// Serial queues and the clock they keep time by: what the camera extension runs its state, its
// frame timer and its sink loop on. The system's queues are threads of their own on the host
// clock; tests put a virtual clock and executor (fake/) in their place.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace vdispatch {

using Nanoseconds = std::chrono::nanoseconds;
using Task = std::function<void()>;

// Time since an arbitrary epoch. The host clock is CLOCK_MONOTONIC, the camera bus's host time.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual Nanoseconds now() const = 0;
};

const Clock& host_clock();

enum class QualityOfService { unspecified, user_initiated };

// Tasks run one at a time, in the order of their deadlines, then of their submission.
class Queue {
 public:
  virtual ~Queue() = default;

  virtual const std::string& label() const noexcept = 0;
  virtual QualityOfService quality_of_service() const noexcept = 0;
  virtual const Clock& clock() const noexcept = 0;

  // Runs the task on the queue and returns when it has run. Called from a task of this queue it
  // runs the task at once instead of waiting for itself.
  virtual void sync(const Task& task) = 0;
  // Runs the task once the clock reaches `deadline`.
  virtual void async_at(Nanoseconds deadline, Task task) = 0;

  void async(Task task) { async_at(clock().now(), std::move(task)); }
  void async_after(Nanoseconds delay, Task task) { async_at(clock().now() + delay, std::move(task)); }
};

class Dispatcher {
 public:
  virtual ~Dispatcher() = default;
  virtual std::unique_ptr<Queue> make_serial_queue(std::string label, QualityOfService quality) = 0;
  virtual const Clock& clock() const noexcept = 0;
};

// Serial queues on threads of their own, on the host clock.
Dispatcher& system_dispatcher();

}  // namespace vdispatch
