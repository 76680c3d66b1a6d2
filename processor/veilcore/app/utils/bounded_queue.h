// A bounded first-in-first-out queue for handing items between threads: blocking put and get,
// put and get with a time limit, and put and get without waiting.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

namespace veilcore {

template <typename T>
class BoundedQueue {
 public:
  explicit BoundedQueue(std::size_t capacity) : capacity_(capacity < 1 ? 1 : capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Waits as long as it takes for room.
  void put(T item) {
    std::unique_lock lock(mutex_);
    not_full_.wait(lock, [&] { return items_.size() < capacity_; });
    push_locked(std::move(item), lock);
  }

  // False when the queue stayed full for `timeout`; the item is then left with the caller.
  template <typename Rep, typename Period>
  bool put_for(T&& item, std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(mutex_);
    if (!not_full_.wait_for(lock, timeout, [&] { return items_.size() < capacity_; })) return false;
    push_locked(std::move(item), lock);
    return true;
  }

  // False when the queue is full; the item is then left with the caller.
  bool try_put(T&& item) {
    std::unique_lock lock(mutex_);
    if (items_.size() >= capacity_) return false;
    push_locked(std::move(item), lock);
    return true;
  }

  T get() {
    std::unique_lock lock(mutex_);
    not_empty_.wait(lock, [&] { return !items_.empty(); });
    return pop_locked(lock);
  }

  // Nothing when the queue stayed empty for `timeout`.
  template <typename Rep, typename Period>
  std::optional<T> get_for(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(mutex_);
    if (!not_empty_.wait_for(lock, timeout, [&] { return !items_.empty(); })) return std::nullopt;
    return pop_locked(lock);
  }

  // Nothing when the queue is empty.
  std::optional<T> try_get() {
    std::unique_lock lock(mutex_);
    if (items_.empty()) return std::nullopt;
    return pop_locked(lock);
  }

  std::size_t capacity() const noexcept { return capacity_; }

 private:
  void push_locked(T&& item, std::unique_lock<std::mutex>& lock) {
    items_.push_back(std::move(item));
    lock.unlock();
    not_empty_.notify_one();
  }

  T pop_locked(std::unique_lock<std::mutex>& lock) {
    T item = std::move(items_.front());
    items_.pop_front();
    lock.unlock();
    not_full_.notify_one();
    return item;
  }

  const std::size_t capacity_;
  std::mutex mutex_;
  std::condition_variable not_full_;
  std::condition_variable not_empty_;
  std::deque<T> items_;
};

}  // namespace veilcore
