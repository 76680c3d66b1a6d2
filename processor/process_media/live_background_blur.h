// The live loop's background blur on a thread of its own: a frame's person matte (when one is
// due) and its composite are made while the engine detects on the same frame, one frame at a time.
#pragma once

#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <opencv2/core/mat.hpp>
#include <thread>

#include "portrait_segmentation.h"

namespace veilcore {

class LiveBackgroundBlur {
 public:
  LiveBackgroundBlur();
  // Waits for a frame still in work, then joins the thread.
  ~LiveBackgroundBlur();
  LiveBackgroundBlur(const LiveBackgroundBlur&) = delete;
  LiveBackgroundBlur& operator=(const LiveBackgroundBlur&) = delete;

  // Starts the background-blurred copy of `frame` at `strength`, over a new matte from
  // `segmenter` when one is given, else over `mask`. The frame and the mask must not change until
  // wait(). Returns the picture the copy is made in: it has the frame's shape at once and its
  // pixels once wait() returned; the next frame's copy is made in it again.
  const cv::Mat& start(const cv::Mat& frame, std::shared_ptr<PortraitSegmentationService> segmenter, cv::Mat mask,
                       int strength);
  // Waits for the copy and returns the matte it was made over; raises what the matte or the
  // composite raised. One wait follows every start.
  cv::Mat wait();

 private:
  void run();

  std::mutex mutex_;
  std::condition_variable wake_;
  // Guarded by mutex_; the fields of the frame in work are the thread's alone until it is done.
  bool in_work_ = false;
  bool stopping_ = false;
  std::exception_ptr failure_;
  cv::Mat frame_;
  std::shared_ptr<PortraitSegmentationService> segmenter_;
  cv::Mat mask_;
  int strength_ = DEFAULT_BACKGROUND_BLUR_STRENGTH;
  cv::Mat blurred_;
  BackgroundBlurBuffers buffers_;

  std::thread thread_;  // last: it starts once everything above exists
};

}  // namespace veilcore
