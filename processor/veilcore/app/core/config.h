// Processor-wide processing defaults that environment variables of the same names override;
// read once, read-only afterwards. The frame engine falls back on them.
#pragma once

#include <cstdint>
#include <string>

namespace veilcore {

// Attributes are named exactly like the environment variables they come from.
struct Settings {
  Settings();  // reads the environment of this moment

  std::string FACE_DETECTOR_TYPE;
  std::int64_t FACE_MESH_MAX_FACES;
  double FACE_MESH_MIN_DETECTION_CONFIDENCE;
  double FACE_MESH_MIN_TRACKING_CONFIDENCE;
  std::int64_t FACE_BLUR_DEFAULT_PIXEL_SIZE;
  std::int64_t FACE_BLUR_DEFAULT_GAUSSIAN_KERNEL;
  std::string YOLOX_MODEL_QUALITY;
  std::string YOLOX_ONNX_PATH;
  double YOLOX_CONFIDENCE_THRESHOLD;
  std::int64_t YOLOX_FACE_CLASS_ID;
  std::int64_t YOLOX_HEAD_CLASS_ID;
  std::int64_t YOLOX_BODY_CLASS_ID;
  std::string INSIGHTFACE_STAFF_DIR;
  double INSIGHTFACE_STAFF_MATCH_THRESHOLD;
  std::string SCRFD_MODEL_PATH;
  std::string ARCFACE_MODEL_PATH;
  double SCRFD_ENSEMBLE_THRESHOLD;
  double ENSEMBLE_NMS_IOU;
  std::int64_t EMBEDDING_MAX_ATTEMPTS;
  std::string PLATE_ONNX_PATH;
  double PLATE_CONFIDENCE_THRESHOLD;
};

// The one shared instance, filled on first use (after the asset bootstrap has given
// YOLOX_ONNX_PATH and FACE_DETECTOR_TYPE their defaults).
const Settings& settings();

// The variable in the number syntax, or `default_value` when it is unset or does not parse
// (silently; no range check). Integers beyond 64 bits also give the default.
std::int64_t env_int(const std::string& name, std::int64_t default_value);
double env_float(const std::string& name, double default_value);

}  // namespace veilcore
