/*
 * Turns environment variables into one read-only set of processing defaults. Each value goes
 * through a small reader that falls back on a built-in default, and the constructor applies these
 * readers to every field. The shared instance is built on the first call of settings(), so
 * variables changed after that have no effect on it; a separately built Settings reads the
 * environment anew.
 */
#include "veilcore/app/core/config.h"

#include "system/env.h"
#include "veilcore/app/core/paths.h"
#include "veilcore/app/utils/text_parsing.h"

namespace veilcore {
namespace {

// A variable set to an empty text counts as set and replaces the default; only an absent one gives
// the default.
std::string env_text(const std::string& name, std::string default_value) {
  return vsys::env::get(name).value_or(std::move(default_value));
}

// Worked out even when the variable is set, since the default is passed as an argument. For
// core.enc the path is built the same way as in the bootstrap, so keep the two in step.
std::string model_file(const char* name) { return (MODELS_DIR() / "onnx" / name).string(); }

}  // namespace

std::int64_t env_int(const std::string& name, std::int64_t default_value) {
  const auto text = vsys::env::get(name);
  if (!text) return default_value;
  return parse_int(*text).value_or(default_value);
}

double env_float(const std::string& name, double default_value) {
  const auto text = vsys::env::get(name);
  if (!text) return default_value;
  return parse_float(*text).value_or(default_value);
}

Settings::Settings()
    : FACE_DETECTOR_TYPE(env_text("FACE_DETECTOR_TYPE", "yolox")),
      FACE_MESH_MAX_FACES(env_int("FACE_MESH_MAX_FACES", 50)),
      FACE_MESH_MIN_DETECTION_CONFIDENCE(env_float("FACE_MESH_MIN_DETECTION_CONFIDENCE", 0.5)),
      FACE_MESH_MIN_TRACKING_CONFIDENCE(env_float("FACE_MESH_MIN_TRACKING_CONFIDENCE", 0.5)),
      FACE_BLUR_DEFAULT_PIXEL_SIZE(env_int("FACE_BLUR_DEFAULT_PIXEL_SIZE", 16)),
      FACE_BLUR_DEFAULT_GAUSSIAN_KERNEL(env_int("FACE_BLUR_DEFAULT_GAUSSIAN_KERNEL", 51)),
      YOLOX_MODEL_QUALITY(env_text("YOLOX_MODEL_QUALITY", "standard")),
      YOLOX_ONNX_PATH(env_text("YOLOX_ONNX_PATH", model_file("core.enc"))),
      YOLOX_CONFIDENCE_THRESHOLD(env_float("YOLOX_CONFIDENCE_THRESHOLD", 0.35)),
      YOLOX_FACE_CLASS_ID(env_int("YOLOX_FACE_CLASS_ID", 3)),
      YOLOX_HEAD_CLASS_ID(env_int("YOLOX_HEAD_CLASS_ID", 1)),
      YOLOX_BODY_CLASS_ID(env_int("YOLOX_BODY_CLASS_ID", 0)),
      INSIGHTFACE_STAFF_DIR(env_text("INSIGHTFACE_STAFF_DIR", "")),
      INSIGHTFACE_STAFF_MATCH_THRESHOLD(env_float("INSIGHTFACE_STAFF_MATCH_THRESHOLD", 0.35)),
      SCRFD_MODEL_PATH(env_text("SCRFD_MODEL_PATH", model_file("aux1.enc"))),
      ARCFACE_MODEL_PATH(env_text("ARCFACE_MODEL_PATH", model_file("aux2.enc"))),
      SCRFD_ENSEMBLE_THRESHOLD(env_float("SCRFD_ENSEMBLE_THRESHOLD", 0.35)),
      ENSEMBLE_NMS_IOU(env_float("ENSEMBLE_NMS_IOU", 0.6)),
      EMBEDDING_MAX_ATTEMPTS(env_int("EMBEDDING_MAX_ATTEMPTS", 3)),
      PLATE_ONNX_PATH(env_text("PLATE_ONNX_PATH", model_file("aux4.enc"))),
      PLATE_CONFIDENCE_THRESHOLD(env_float("PLATE_CONFIDENCE_THRESHOLD", 0.4)) {}

const Settings& settings() {
  // Built once even if several threads make the first call together: the language has the others
  // wait until it is complete.
  static const Settings instance;
  return instance;
}

}  // namespace veilcore
