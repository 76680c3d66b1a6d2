// A serial queue on one std::thread of its own: tasks wait in deadline order and run one at a
// time. Destroying the queue drops the tasks that have not run.
#pragma once

#include <memory>
#include <thread>

#include "dispatch/queue.h"

namespace vdispatch {

class SerialQueue final : public Queue {
 public:
  SerialQueue(std::string label, QualityOfService quality = QualityOfService::unspecified,
              const Clock& clock = host_clock());
  // Waits for a running task; from one of its own tasks the thread is let go to end by itself.
  ~SerialQueue() override;
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  const std::string& label() const noexcept override { return label_; }
  QualityOfService quality_of_service() const noexcept override { return quality_; }
  const Clock& clock() const noexcept override { return clock_; }
  void sync(const Task& task) override;
  void async_at(Nanoseconds deadline, Task task) override;

  struct State;

 private:
  bool enqueue(Nanoseconds deadline, Task task);  // false once the queue is going

  const std::string label_;
  const QualityOfService quality_;
  const Clock& clock_;
  std::shared_ptr<State> state_;  // shared with the thread, which may outlive the queue
  std::thread thread_;
};

}  // namespace vdispatch
