// What the job layer calls on the frame engine: load a detection model, take a job's settings,
// forget tracks, redact one image or video frame, release everything. The engine
// (FaceBlurServiceLite) implements it; job tests put a scripted engine in its place.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <opencv2/core/mat.hpp>
#include <optional>
#include <string>
#include <vector>

#include "veilcore/app/core/shared_types.h"
#include "veilcore/app/services/face_result_record.h"

namespace veilcore {

// One redacted image or frame and what was found on it.
struct FrameResult {
  // A new image with the regions drawn; when the frame had no loaded detector, the caller's
  // render frame (or frame) itself, sharing its pixels.
  cv::Mat processed_frame;
  std::int64_t total_faces = 0;
  std::vector<FaceResultRecord> faces;
  bool detector_available = true;  // false: no detector could run and nothing was redacted by one
};

// A frame the engine worked on whose drawing is left to the caller: `draw` makes the processed
// frame that process_frame would have given, on any thread, without the engine's lock and after
// later frames went through the engine. It holds what it needs, the frame included.
struct UndrawnFrame {
  FrameResult result;  // processed_frame stays empty
  std::function<cv::Mat()> draw;

  // A frame drawn already: its drawing gives back the processed frame of `drawn`.
  static UndrawnFrame of_drawn(FrameResult drawn);
};

class FrameEngine {
 public:
  virtual ~FrameEngine() = default;

  // Loads the detector of the tier; nothing when already initialised. Fails with a
  // vsys::RuntimeError "<tier> detection model failed to initialize[: <cause>]".
  virtual void initialize(const Json& detection_model = "standard") = 0;
  // Applies what changed since the previous settings and warms the auxiliary models they use;
  // returns the names of those models.
  virtual std::vector<std::string> prepare_for_config(const BlurConfigDict& blur_config) = 0;
  // Forgets tracks and their identities; models stay loaded.
  virtual void reset_tracking() = 0;
  // The detector's thresholds; a value outside 0..1 is ignored.
  virtual void set_detection_threshold(double threshold) = 0;
  // Releases the models and the process-wide detector sessions; it may be initialised again.
  virtual void close() = 0;

  // One still image, tracking off; the image is not modified.
  virtual FrameResult process_image(const cv::Mat& image, const BlurConfigDict& blur_config) = 0;
  // One video or live frame; `render_frame`, when given, has the frame's shape and is drawn on
  // (as a copy) instead of the frame.
  virtual FrameResult process_frame(const cv::Mat& frame, const BlurConfigDict& blur_config, bool use_tracking = true,
                                    const std::optional<cv::Mat>& render_frame = std::nullopt) = 0;
  // process_frame without its drawing, so the drawing can go beside the next frame's detection.
  // `render_frame`, when given, has the frame's shape and is drawn on (as a copy) instead of the
  // frame; only the drawing reads its pixels, so they may still be in the making until then.
  // This default draws at once, and so reads them now.
  virtual UndrawnFrame process_frame_undrawn(const cv::Mat& frame, const BlurConfigDict& blur_config,
                                             bool use_tracking = true,
                                             const std::optional<cv::Mat>& render_frame = std::nullopt);
  // Makes the detectors' inputs of a frame that a later process_frame will get, on any thread
  // and beside a process_frame of another frame; the frame must not change until then. What it
  // makes is only a head start: a frame that gets none is prepared by process_frame as ever. An
  // empty frame drops what is held. The engine's lock is not taken.
  virtual void stage_frame(const cv::Mat& /*frame*/) {}
};

// Makes a new, unloaded engine.
using FrameEngineFactory = std::function<std::unique_ptr<FrameEngine>()>;

// A new engine from the current factory: the processor's own engine unless a test replaced it.
std::unique_ptr<FrameEngine> make_frame_engine();

// Replaces the factory (tests script the engine); an empty function restores the processor's
// own. Returns the previous factory.
FrameEngineFactory set_frame_engine_factory(FrameEngineFactory factory);

}  // namespace veilcore
