// Licence plates: a single-class YOLOX model at a fixed 640 x 640 input, loaded on first use,
// whose records are named "plate" (class id 0, the same number as the YOLOX body class).
#pragma once

#include <memory>
#include <opencv2/core/mat.hpp>
#include <optional>
#include <string>
#include <vector>

#include "veilcore/app/detectors/detection_record.h"
#include "veilcore/app/detectors/yolox_onnx_detector.h"

namespace veilcore {

class PlateDetector {
 public:
  // Touches no file: no path means the shipped plate model.
  explicit PlateDetector(std::optional<std::string> model_path = std::nullopt, double conf_threshold = 0.4);

  // Plates at `conf_threshold` (this call only) or the detector's own, in the decoder's order.
  // Loads the model first; RuntimeError when it cannot be used.
  std::vector<DetectionRecord> detect(const cv::Mat& frame, std::optional<double> conf_threshold = std::nullopt);

  // Loads the model unless loaded: a new service on every attempt until one loads. Fails with
  // "License plate model failed to initialize: <path>[: <cause>]", the cause attached.
  void _ensure_loaded();

  std::string _model_path;
  double conf_threshold;
  bool loaded = false;
  std::unique_ptr<YOLOXONNXService> _svc;  // the last attempt's, kept when it failed
};

}  // namespace veilcore
