#include "process_media/live_background_blur.h"

#include <utility>

namespace veilcore {

LiveBackgroundBlur::LiveBackgroundBlur() : thread_([this] { run(); }) {}

LiveBackgroundBlur::~LiveBackgroundBlur() {
  {
    std::unique_lock lock(mutex_);
    wake_.wait(lock, [this] { return !in_work_; });
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

const cv::Mat& LiveBackgroundBlur::start(const cv::Mat& frame, std::shared_ptr<PortraitSegmentationService> segmenter,
                                         cv::Mat mask, int strength) {
  {
    std::lock_guard lock(mutex_);
    frame_ = frame;
    segmenter_ = std::move(segmenter);
    mask_ = std::move(mask);
    strength_ = strength;
    failure_ = nullptr;
    // Made here, so the caller holds the copy's shape before its pixels; the composite fills it
    // in place, and a frame of the size before allocates nothing.
    blurred_.create(frame.size(), frame.type());
    in_work_ = true;
  }
  wake_.notify_all();
  return blurred_;
}

cv::Mat LiveBackgroundBlur::wait() {
  std::unique_lock lock(mutex_);
  wake_.wait(lock, [this] { return !in_work_; });
  frame_ = cv::Mat();  // the caller's frame buffer is not held past its frame
  segmenter_.reset();
  if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
  return mask_;
}

void LiveBackgroundBlur::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return in_work_ || stopping_; });
    if (!in_work_) return;
    lock.unlock();
    std::exception_ptr failure;
    try {
      if (segmenter_) mask_ = segmenter_->segment_foreground(frame_);
      const uchar* const filled = blurred_.data;
      composite_background_blur(frame_, mask_, strength_, blurred_, buffers_);
      // The caller's drawing reads the pixels through the buffer handed out by start().
      if (blurred_.data != filled) throw vsys::RuntimeError("The background blur left its frame buffer.");
    } catch (...) {
      failure = std::current_exception();
    }
    lock.lock();
    failure_ = failure;
    in_work_ = false;
    wake_.notify_all();
  }
}

}  // namespace veilcore
