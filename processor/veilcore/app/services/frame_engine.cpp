/*
 * Creates frame engines through a replaceable, process-wide factory and supplies the default for
 * deferred drawing, which draws at once and wraps the finished image.
 */
#include "veilcore/app/services/frame_engine.h"

#include <mutex>
#include <utility>

#include "veilcore/app/services/face_blur_service_lite.h"

namespace veilcore {

namespace {

// The processor's own engine.
std::unique_ptr<FrameEngine> built_in_engine() { return std::make_unique<FaceBlurServiceLite>(); }

std::mutex& factory_mutex() {
  static std::mutex mutex;
  return mutex;
}

FrameEngineFactory& current_factory() {
  static FrameEngineFactory factory;
  return factory;
}

}  // namespace

UndrawnFrame UndrawnFrame::of_drawn(FrameResult drawn) {
  UndrawnFrame undrawn;
  // The exchange empties processed_frame before the rest of `drawn` moves into the result. The
  // closure keeps the image, and each call returns a cv::Mat sharing the same pixels.
  undrawn.draw = [processed = std::exchange(drawn.processed_frame, cv::Mat())] { return processed; };
  undrawn.result = std::move(drawn);
  return undrawn;
}

UndrawnFrame FrameEngine::process_frame_undrawn(const cv::Mat& frame, const BlurConfigDict& blur_config,
                                                bool use_tracking, const std::optional<cv::Mat>& render_frame) {
  return UndrawnFrame::of_drawn(process_frame(frame, blur_config, use_tracking, render_frame));
}

std::unique_ptr<FrameEngine> make_frame_engine() {
  FrameEngineFactory factory;
  {
    std::lock_guard lock(factory_mutex());
    // Copying under the lock lets the factory run after it is released, so a slow factory blocks
    // nobody and one that calls set_frame_engine_factory does not deadlock.
    factory = current_factory();
  }
  return factory ? factory() : built_in_engine();
}

FrameEngineFactory set_frame_engine_factory(FrameEngineFactory factory) {
  std::lock_guard lock(factory_mutex());
  return std::exchange(current_factory(), std::move(factory));
}

}  // namespace veilcore
