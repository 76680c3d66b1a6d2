// What a head detector needs of the model service under it: one detection pass over a frame,
// and the state the frame engine reads to report a failed model and to keep its sessions.
#pragma once

#include <exception>
#include <memory>
#include <opencv2/core/mat.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "veilcore/app/detectors/detection_record.h"
#include "veilcore/app/detectors/staged_input.h"

namespace veilcore {

class DetectorService {
 public:
  virtual ~DetectorService() = default;
  DetectorService(const DetectorService&) = delete;
  DetectorService& operator=(const DetectorService&) = delete;

  // Records of every class the model reports, boxes in frame pixels; none while not loaded.
  // No threshold means `confidence_threshold` as it is at the call.
  virtual std::vector<DetectionRecord> detect_sync(const cv::Mat& image,
                                                   std::optional<double> confidence_threshold = std::nullopt) = 0;
  // Where a frame's input can be made ahead of its `detect_sync`; none for a service that
  // prepares every frame itself.
  virtual std::shared_ptr<FrameInputStage> input_stage() { return nullptr; }

  std::string model_path;       // the model file, absolute with symbolic links resolved
  double confidence_threshold;  // the default threshold of `detect_sync`
  bool loaded = false;          // fixed when the construction ends
  std::exception_ptr _init_error;  // why the model did not load

 protected:
  DetectorService(std::string model_path_arg, double confidence_threshold_arg)
      : model_path(std::move(model_path_arg)), confidence_threshold(confidence_threshold_arg) {}
};

}  // namespace veilcore
