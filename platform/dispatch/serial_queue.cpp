#include "dispatch/serial_queue.h"

#include <condition_variable>
#include <exception>
#include <future>
#include <map>
#include <mutex>
#include <utility>

#include "system/logging.h"

namespace vdispatch {

namespace {

class HostClock final : public Clock {
 public:
  // libstdc++'s steady clock reads CLOCK_MONOTONIC, the camera bus's host time.
  Nanoseconds now() const override { return std::chrono::steady_clock::now().time_since_epoch(); }
};

class SystemDispatcher final : public Dispatcher {
 public:
  std::unique_ptr<Queue> make_serial_queue(std::string label, QualityOfService quality) override {
    return std::make_unique<SerialQueue>(std::move(label), quality, host_clock());
  }
  const Clock& clock() const noexcept override { return host_clock(); }
};

}  // namespace

const Clock& host_clock() {
  static const HostClock clock;
  return clock;
}

Dispatcher& system_dispatcher() {
  static SystemDispatcher dispatcher;
  return dispatcher;
}

struct SerialQueue::State {
  std::mutex mutex;  // guards tasks, next_order and stopping
  std::condition_variable wake;
  std::map<std::pair<Nanoseconds, std::uint64_t>, Task> tasks;
  std::uint64_t next_order = 0;
  bool stopping = false;
  std::thread::id thread_id;

  void run(const std::string& label, const Clock& clock) {
    std::unique_lock lock(mutex);
    while (!stopping) {
      if (tasks.empty()) {
        wake.wait(lock);
        continue;
      }
      const auto first = tasks.begin();
      const Nanoseconds now = clock.now();
      if (first->first.first > now) {
        // The host clock is the steady clock, so a wait until its deadline wakes on time.
        wake.wait_for(lock, first->first.first - now);
        continue;
      }
      Task task = std::move(first->second);
      tasks.erase(first);
      lock.unlock();
      try {
        task();
      } catch (const std::exception& error) {
        vsys::get_logger("dispatch").error("A task on %s failed: %s", label.c_str(), error.what());
      } catch (...) {
        vsys::get_logger("dispatch").error("A task on %s failed", label.c_str());
      }
      task = nullptr;  // what it held goes before the lock is taken again
      lock.lock();
    }
  }
};

SerialQueue::SerialQueue(std::string label, QualityOfService quality, const Clock& clock)
    : label_(std::move(label)), quality_(quality), clock_(clock), state_(std::make_shared<State>()) {
  thread_ = std::thread([state = state_, label = label_, &clock] { state->run(label, clock); });
  state_->thread_id = thread_.get_id();
}

SerialQueue::~SerialQueue() {
  std::map<std::pair<Nanoseconds, std::uint64_t>, Task> dropped;
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
    dropped.swap(state_->tasks);
  }
  state_->wake.notify_all();
  dropped.clear();
  // The last owner of what a task holds may be that task: the thread then ends by itself once it
  // returns, touching nothing but the state it shares.
  if (std::this_thread::get_id() == state_->thread_id) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

void SerialQueue::sync(const Task& task) {
  if (std::this_thread::get_id() == state_->thread_id) {
    task();
    return;
  }
  std::promise<void> ran;
  auto done = ran.get_future();
  const bool queued = enqueue(clock_.now(), [&] {
    try {
      task();
      ran.set_value();
    } catch (...) {
      ran.set_exception(std::current_exception());
    }
  });
  if (queued) done.get();
}

void SerialQueue::async_at(Nanoseconds deadline, Task task) { enqueue(deadline, std::move(task)); }

bool SerialQueue::enqueue(Nanoseconds deadline, Task task) {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->stopping) return false;
    state_->tasks.emplace(std::make_pair(deadline, state_->next_order++), std::move(task));
  }
  state_->wake.notify_all();
  return true;
}

}  // namespace vdispatch
