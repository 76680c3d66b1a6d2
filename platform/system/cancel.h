// Cancellation that long operations poll between steps: a small interface any signal can
// implement (a flag another thread sets, a job's cancel file), and a settable flag.
#pragma once

#include <atomic>

namespace vsys {

class CancelSource {
 public:
  virtual ~CancelSource() = default;
  // Whether cancellation was asked for. Answers at once (never waits) and may be called from
  // any thread; asking does not clear it.
  virtual bool is_set() const = 0;
};

// Set once by any thread; stays set.
class CancelFlag final : public CancelSource {
 public:
  void set() noexcept { set_.store(true, std::memory_order_release); }
  bool is_set() const override { return set_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> set_{false};
};

}  // namespace vsys
