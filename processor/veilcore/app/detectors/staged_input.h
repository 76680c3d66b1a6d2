// A detector's input for a frame made ahead, on another thread, while the detector's session
// still runs on the frame before: the letterboxed frame and its tensor in buffers of the
// detector's own kind. The detection of that very frame takes them in exchange for its own
// buffers; any other frame is prepared by the detection itself, so results never depend on it.
#pragma once

#include <array>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include <opencv2/core/mat.hpp>

namespace veilcore {

// What the frame engine sees of a detector's staged input.
class FrameInputStage {
 public:
  virtual ~FrameInputStage() = default;
  // Prepares the input of `frame`, which must stay unchanged until its detection; an empty
  // frame drops whatever is held. Never fails: a frame that cannot be prepared is left to the
  // detection, which reports why.
  virtual void stage(const cv::Mat& frame) = 0;
};

// Two slots of `Input` (buffers and whatever the preparation found), each with the frame it was
// made for: one can be filled while the other waits to be taken.
template <typename Input>
class StagedInputs final : public FrameInputStage {
 public:
  using Prepare = std::function<void(const cv::Mat& frame, Input& input)>;
  explicit StagedInputs(Prepare prepare) : prepare_(std::move(prepare)) {}

  void stage(const cv::Mat& frame) override {
    if (frame.empty()) {
      for (std::size_t k = 0; k < slots_.size(); ++k) drop(k);
      return;
    }
    // Memory of its own is what the held reference keeps from being written: a frame over
    // someone else's memory could change before its detection.
    if (frame.u == nullptr) return;
    std::size_t chosen = 0;
    {
      std::lock_guard lock(keys_lock_);
      chosen = latest_ == 0 ? 1 : 0;  // the other slot may still wait for its detection
      latest_ = static_cast<int>(chosen);
      keys_[chosen] = key_of(frame);
    }
    Slot& slot = slots_[chosen];
    std::lock_guard lock(slot.lock);
    slot.ready = false;
    slot.frame = frame;  // held, so its memory is not decoded into again meanwhile
    try {
      prepare_(frame, slot.input);
      slot.ready = true;
    } catch (...) {
      slot.frame.release();
    }
  }

  // When a slot holds `frame` prepared, hands its input to `adopt`, which exchanges it for the
  // detector's own and says true, or leaves it (made for other settings) and says false; waits
  // for a preparation of that frame still under way. True when the input was taken.
  bool take(const cv::Mat& frame, const std::function<bool(Input&)>& adopt) {
    const Key key = key_of(frame);
    std::size_t found = slots_.size();
    {
      std::lock_guard lock(keys_lock_);
      for (std::size_t k = 0; k < slots_.size(); ++k) {
        if (keys_[k] == key) found = k;
      }
    }
    if (found == slots_.size()) return false;
    Slot& slot = slots_[found];
    std::lock_guard lock(slot.lock);
    if (!slot.ready || key_of(slot.frame) != key || !adopt(slot.input)) return false;
    slot.ready = false;
    slot.frame.release();
    std::lock_guard keys(keys_lock_);
    if (keys_[found] == key) keys_[found] = Key{};
    return true;
  }

 private:
  // A frame's memory and layout; the slot holds the frame, so no other frame has this key.
  struct Key {
    const void* memory = nullptr;
    const uchar* data = nullptr;
    int rows = 0;
    int cols = 0;
    int type = 0;
    std::size_t step = 0;
    bool operator==(const Key&) const = default;
  };
  static Key key_of(const cv::Mat& frame) {
    if (frame.empty()) return {};
    return {frame.u, frame.data, frame.rows, frame.cols, frame.type(), frame.step[0]};
  }

  struct Slot {
    std::mutex lock;  // held while the slot is filled or taken
    cv::Mat frame;
    bool ready = false;
    Input input;
  };

  void drop(std::size_t k) {
    {
      std::lock_guard lock(keys_lock_);
      keys_[k] = Key{};
    }
    std::lock_guard lock(slots_[k].lock);
    slots_[k].ready = false;
    slots_[k].frame.release();
  }

  const Prepare prepare_;
  std::mutex keys_lock_;  // guards keys_ and latest_; never held while a slot's lock is awaited
  std::array<Key, 2> keys_{};
  int latest_ = -1;
  std::array<Slot, 2> slots_;
};

}  // namespace veilcore
