#include "veilcore/app/services/face_blur_service_lite.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <string_view>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "system/env.h"
#include "system/errors.h"
#include "system/logging.h"
#include "veilcore/app/core/bootstrap.h"
#include "veilcore/app/core/config.h"
#include "veilcore/app/core/gpu_provider.h"
#include "veilcore/app/core/model_manager.h"
#include "veilcore/app/core/paths.h"
#include "veilcore/app/services/face_blur_settings.h"
#include "veilcore/app/services/latency_logger.h"

namespace veilcore {

namespace fs = std::filesystem;

namespace {

const vsys::Logger& logger() { return vsys::get_logger("veilcore.app.services.face_blur_service_lite"); }

// ----- Module state -----

struct ModuleState {
  std::mutex lock;
  bool ready = false;
  bool debug_identity = false;
  std::optional<fs::path> debug_dir;
  std::FILE* debug_log = nullptr;
};

ModuleState& module_state() {
  static ModuleState state;
  return state;
}

void close_debug_log() {
  ModuleState& state = module_state();
  std::lock_guard lock(state.lock);
  if (state.debug_log != nullptr) std::fclose(state.debug_log);
  state.debug_log = nullptr;
}

void open_debug_log(ModuleState& state) {
  const fs::path dir = USER_DATA_DIR() / "debug_identity";
  fs::create_directories(dir);
  const fs::path file = dir / "identity.log";
  std::FILE* log = std::fopen(file.c_str(), "we");
  if (log == nullptr) {
    throw vsys::OSError("Could not open the identity debug log " + file.string() + ": " + std::strerror(errno) + ".");
  }
  std::setvbuf(log, nullptr, _IOLBF, 0);
  state.debug_dir = dir;
  state.debug_log = log;
  logger().info("Identity debug enabled \u2192 %s", dir.c_str());
  std::atexit(close_debug_log);
}

// ----- Small helpers -----

void release_freed_memory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

std::string shape_text(const cv::Mat& image) {
  std::string text = "(" + std::to_string(image.rows) + ", " + std::to_string(image.cols);
  if (image.channels() != 1) text += ", " + std::to_string(image.channels());
  return text + ")";
}

bool same_shape(const cv::Mat& a, const cv::Mat& b) {
  return a.rows == b.rows && a.cols == b.cols && a.channels() == b.channels() && a.dims == b.dims;
}

void clear_identity_of_tracked(BoTSORT& tracker) {
  for (const auto& track : tracker.tracked_stracks) track->clear_identity();
}

Json box_json(const DetectionRecord& record) { return to_json(record)["bbox"]; }

double box_height(const Json& box) {
  if (!box.is_array() || box.size() < 4) return 0.0;
  return box[3].get<double>() - box[1].get<double>();
}

Json landmarks_json(const RecordLandmarks& points) {
  Json out = Json::array();
  for (const auto& p : points) out.push_back(Json::array({p[0], p[1]}));
  return out;
}

std::size_t clamped_count(std::int64_t count, std::size_t size) {
  return count <= 0 ? 0 : std::min(static_cast<std::size_t>(count), size);
}

DetectionRecordList shared_records(std::vector<DetectionRecord> records) {
  DetectionRecordList out;
  out.reserve(records.size());
  for (auto& record : records) out.push_back(std::make_shared<DetectionRecord>(std::move(record)));
  return out;
}

}  // namespace

// ----- Module set-up -----

void setup_face_blur_service_module() {
  ModuleState& state = module_state();
  std::lock_guard lock(state.lock);
  if (state.ready) return;
  bootstrap_assets();
  state.debug_identity = vsys::env::get("VELLUMO_DEBUG_IDENTITY").value_or("0") == "1";
  if (state.debug_identity && state.debug_log == nullptr) open_debug_log(state);
  state.ready = true;
}

void _dbg(const std::string& msg) {
  ModuleState& state = module_state();
  std::lock_guard lock(state.lock);
  if (state.debug_log == nullptr) return;
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%.3f  ", now);
  const std::string line = stamp + msg + "\n";
  std::fputs(line.c_str(), state.debug_log);  // a failed write loses the line, nothing more
}

// ----- Construction -----

FaceBlurServiceLite::FaceBlurServiceLite() : FaceBlurServiceLite(default_face_blur_models()) {}

FaceBlurServiceLite::FaceBlurServiceLite(std::shared_ptr<FaceBlurModels> models) : _models(std::move(models)) {
  setup_face_blur_service_module();
  if (!_models) throw vsys::ValueError("The frame engine needs a model set.");
}

FaceBlurServiceLite::~FaceBlurServiceLite() {
  try {
    _stop_review_crop_worker();
  } catch (const std::exception& error) {
    logger().warning("Review crop saver did not stop cleanly: %s", error.what());
  }
}

// ----- Lifecycle -----

void FaceBlurServiceLite::initialize(const Json& detection_model) {
  if (_initialized) return;
  const std::string tier = normalize_detection_model(detection_model);
  head_detector = _create_head_detector(tier, "face");
  if (!head_detector->loaded()) _raise_detector_load_failure(tier, *head_detector);
  _last_detection_model = tier;
  blur_processor = std::make_unique<BlurProcessor>();
  _initialized = true;
}

void FaceBlurServiceLite::close() {
  std::lock_guard lock(_inference_lock);
  _stop_review_crop_worker();
  head_detector.reset();
  _scrfd.reset();
  _arcface.reset();
  _fastreid.reset();
  _plate_detector.reset();
  blur_processor.reset();
  _detection_cache.invalidate();
  _track_cache.clear();
  _recent_identities.clear();
  _review_saved_track_ids.clear();
  const auto release = [](const char* name, auto&& clear) {
    try {
      clear();
    } catch (const std::exception& error) {
      logger().debug("%s cache release skipped: %s", name, error.what());
    }
  };
  release("YOLOX", [&] { _models->clear_yolox_session_cache({}); });
  release("DEIMv2", [&] { _models->clear_deimv2_session_cache({}); });
  release("SCRFD", [&] { _models->clear_scrfd_session_cache({}); });
  _initialized = false;
  // The models are gone, so nothing may count as loaded or warmed when the engine is used again.
  _embedding_initialized = false;
  _body_embedding_initialized = false;
  _scrfd_warmed = false;
  _plate_warmed = false;
  _arcface_warmed = false;
  _fastreid_warmed = false;
  release_freed_memory();
}

void FaceBlurServiceLite::set_detection_threshold(double threshold) {
  std::lock_guard lock(_inference_lock);
  if (head_detector) head_detector->set_confidence_threshold(threshold);
}

void FaceBlurServiceLite::reset_tracking() {
  std::lock_guard lock(_inference_lock);
  _track_cache.clear();
  _recent_identities.clear();
  _review_saved_track_ids.clear();
  if (!head_detector) return;
  if (BoTSORT* tracker = head_detector->tracker()) {
    clear_identity_of_tracked(*tracker);
    tracker->reset();
  }
}

std::vector<std::string> FaceBlurServiceLite::prepare_for_config(const BlurConfigDict& blur_config) {
  if (!_initialized) initialize(setting_value(blur_config, "detection_model", "standard"));
  std::lock_guard lock(_ensure_lock());
  _handle_config_changes(blur_config);
  const std::vector<std::string> models = _active_auxiliary_models(blur_config);
  const auto wants = [&](std::string_view name) { return std::find(models.begin(), models.end(), name) != models.end(); };
  if (wants("scrfd")) _warm_scrfd(_scrfd_detection_threshold(blur_config));
  if (wants("plate")) _warm_plate_detector();
  if (wants("arcface")) _warm_arcface();
  if (wants("fastreid")) _warm_fastreid();
  return models;
}

// ----- Model sessions -----

std::unique_ptr<HeadDetectorModel> FaceBlurServiceLite::_create_head_detector(const Json& detection_model,
                                                                              const std::string& detection_target) {
  const std::string tier = normalize_detection_model(detection_model);
  HeadDetectorOptions options;
  options.detection_model = tier;
  options.confidence_threshold = settings().YOLOX_CONFIDENCE_THRESHOLD;
  options.enable_tracking = true;
  options.detection_target = detection_target;
  options.allow_target_fallback = true;
  if (tier == MODEL_ULTRA_SUPER) return _models->create_deimv2_head_detector(options);
  return _models->create_yolox_head_detector(options);
}

std::shared_ptr<FaceDetectorModel> FaceBlurServiceLite::_create_scrfd_detector(const Json& detection_model) {
  const fs::path model_path = _models->resolve_scrfd_model_path(normalize_detection_model(detection_model));
  return _models->create_scrfd_detector(model_path.string());
}

std::shared_ptr<FaceDetectorModel> FaceBlurServiceLite::_ensure_scrfd_detector(
    const std::optional<std::string>& detection_model) {
  if (_scrfd) return _scrfd;
  const std::optional<std::string> requested =
      detection_model && !detection_model->empty() ? detection_model : _last_detection_model;
  const std::string tier = normalize_detection_model(requested ? Json(*requested) : Json());
  try {
    _scrfd = _create_scrfd_detector(tier);
    _scrfd_warmed = false;
    logger().info("SCRFD %s (shared for face detection + embedding, model=%s)",
                  _scrfd->cache_hit() ? "reused" : "loaded", tier.c_str());
  } catch (...) {
    const std::string reason = vsys::describe(std::current_exception());
    if (is_acceleration_required()) {
      throw vsys::RuntimeError("SCRFD model failed required accelerator initialization: " + reason,
                               std::current_exception());
    }
    logger().warning("SCRFD failed to load, face detection is unavailable: %s", reason.c_str());
    _scrfd.reset();
  }
  return _scrfd;
}

void FaceBlurServiceLite::_release_inactive_detector_sessions() {
  std::vector<std::string> keep_yolox;
  std::vector<std::string> keep_deimv2;
  std::vector<std::string> keep_scrfd;
  if (head_detector) {
    const std::string path = head_detector->model_path();
    if (!path.empty()) (head_detector->is_deimv2() ? keep_deimv2 : keep_yolox).push_back(path);
  }
  if (_scrfd) {
    const std::string path = _scrfd->model_path();
    if (!path.empty()) keep_scrfd.push_back(path);
  }
  const auto clean = [](const char* name, auto&& clear) {
    try {
      clear();
    } catch (const std::exception& error) {
      logger().debug("%s cache cleanup skipped: %s", name, error.what());
    }
  };
  clean("YOLOX", [&] { _models->clear_yolox_session_cache(keep_yolox); });
  clean("DEIMv2", [&] { _models->clear_deimv2_session_cache(keep_deimv2); });
  clean("SCRFD", [&] { _models->clear_scrfd_session_cache(keep_scrfd); });
  release_freed_memory();
}

// ----- Frame pipeline -----

FrameResult FaceBlurServiceLite::process_image(const cv::Mat& image, const BlurConfigDict& blur_config) {
  return _process(image, blur_config, /*use_tracking=*/false);
}

FrameResult FaceBlurServiceLite::process_frame(const cv::Mat& frame, const BlurConfigDict& blur_config,
                                               bool use_tracking, const std::optional<cv::Mat>& render_frame) {
  return _process(frame, blur_config, use_tracking, render_frame);
}

FrameResult FaceBlurServiceLite::_process(const cv::Mat& frame, const BlurConfigDict& blur_config, bool use_tracking,
                                          const std::optional<cv::Mat>& render_frame) {
  _validate_render_frame(frame, render_frame);
  if (!_initialized) initialize(setting_value(blur_config, "detection_model", "standard"));
  std::lock_guard lock(_ensure_lock());
  return _process_locked(frame, blur_config, use_tracking, render_frame);
}

void FaceBlurServiceLite::_validate_render_frame(const cv::Mat& frame, const std::optional<cv::Mat>& render_frame) {
  if (!render_frame) return;
  if (render_frame->empty()) throw vsys::TypeError("render_frame must be a numpy array");
  if (!same_shape(*render_frame, frame)) {
    throw vsys::ValueError("render_frame must have the same shape as the detection frame (" +
                           shape_text(*render_frame) + " != " + shape_text(frame) + ")");
  }
}

int FaceBlurServiceLite::_effective_intensity(const std::string& blur_type, std::int64_t intensity) {
  // Kept in int range first: the renderer takes an int and bounds the strength itself.
  const auto value = static_cast<int>(std::clamp<std::int64_t>(intensity, -1'000'000'000, 1'000'000'000));
  if (blur_type == BLUR_GAUSSIAN) return std::max(3, value) | 1;
  if (blur_type == BLUR_PIXELATED) return std::max(2, static_cast<int>(std::trunc(value * 0.25)) + 2);
  return value;
}

FrameResult FaceBlurServiceLite::_process_locked(const cv::Mat& frame, const BlurConfigDict& blur_config,
                                                 bool use_tracking, const std::optional<cv::Mat>& render_frame) {
  _validate_render_frame(frame, render_frame);
  const cv::Mat& fallback_frame = render_frame ? *render_frame : frame;
  const std::string blur_type = setting_text(blur_config, "blur_type", BLUR_GAUSSIAN).value_or("");
  const std::int64_t blur_intensity = setting_integer(blur_config, "blur_intensity", 50);
  if (setting_switch(blur_config, "enable_latency_logging", false)) {
    latency_logger().enable();
  } else {
    latency_logger().disable();
  }
  RenderSettings computed;
  computed.effective_intensity = _effective_intensity(blur_type, blur_intensity);
  const std::optional<std::string> detection_target = setting_text(blur_config, "detection_target", "face");
  computed.use_rect = setting_switch(blur_config, "use_rect", false);
  const bool selective_blur = setting_switch(blur_config, "selective_blur", false);

  _handle_config_changes(blur_config);
  const bool effective_tracking = use_tracking && selective_blur;

  if (!head_detector || !head_detector->loaded()) {
    FrameResult unavailable;
    unavailable.processed_frame = fallback_frame;
    unavailable.total_faces = 0;
    unavailable.detector_available = false;
    return unavailable;
  }

  if (detection_target != "plate") {
    if (detection_target && head_detector->_detection_target() != *detection_target) {
      head_detector->set_detection_target(*detection_target);
    }
    head_detector->set_class_thresholds(setting_number(blur_config, "face_threshold", 0.3),
                                        setting_number(blur_config, "head_threshold", 0.5),
                                        setting_number(blur_config, "body_threshold", 0.7));
  }

  const DetectionPass pass = _run_detection(frame, blur_config, effective_tracking);
  _resolve_identities(frame, pass.stracks, pass.face_dicts, blur_config, effective_tracking);
  FrameResult result = _build_result(frame, pass.stracks, pass.face_dicts, pass.plate_dicts, blur_config, computed,
                                     effective_tracking, render_frame);
  result.detector_available = _target_detector_available;
  return result;
}

DetectOnlyResult FaceBlurServiceLite::detect_only(const cv::Mat& frame, const BlurConfigDict& blur_config) {
  if (!setting_switch(blur_config, "selective_blur", false)) return DetectOnlyResult{};
  if (!_initialized) initialize(setting_value(blur_config, "detection_model", "standard"));
  std::lock_guard lock(_ensure_lock());
  BlurConfigDict without_embeddings = blur_config.is_object() ? blur_config : BlurConfigDict::object();
  without_embeddings["skip_embeddings"] = true;
  _handle_config_changes(without_embeddings);
  return _detect_only_locked(frame, blur_config);
}

DetectOnlyResult FaceBlurServiceLite::_detect_only_locked(const cv::Mat& frame, const BlurConfigDict& blur_config) {
  const DetectionFlags flags = _effective_detection_flags(blur_config);
  const std::int64_t max_faces = setting_integer(blur_config, "max_faces", settings().FACE_MESH_MAX_FACES);
  const bool ignore_small_faces = setting_switch(blur_config, "ignore_small_faces", false);
  const double min_face_size_pct = setting_number(blur_config, "min_face_size_pct", 2.0);
  // Absent means the process setting; a value that is no number means the detector's own.
  const Json* plate_setting = find_setting(blur_config, "plate_threshold");
  const std::optional<double> plate_threshold =
      plate_setting == nullptr ? std::optional<double>(settings().PLATE_CONFIDENCE_THRESHOLD) : to_number(*plate_setting);

  Json faces = Json::array();
  const bool people = flags.face_enabled || flags.body_enabled;
  if (people) {
    const DetectionRecordList records = _detect_selected_image_targets(
        frame, blur_config, flags.face_enabled, flags.body_enabled, setting_switch(blur_config, "enable_360_blur", false),
        _scrfd_detection_threshold(blur_config), settings().ENSEMBLE_NMS_IOU, max_faces);
    for (const auto& record : records) {
      const Json box = box_json(*record);
      const std::string class_name = record->class_name.value_or("unknown");
      Json entry = {{"bbox", box}, {"raw_bbox", box}, {"confidence", record->confidence}, {"class_name", class_name}};
      if (class_name == "face" || class_name == "head") {
        if (const auto landmarks = _normalized_render_landmarks(record->scrfd_kps)) {
          entry["landmarks"] = landmarks_json(*landmarks);
          entry["landmarks_count"] = landmarks->size();
        }
      }
      faces.push_back(std::move(entry));
    }
  } else if (flags.plate_enabled) {
    for (const auto& plate : _ensure_plate_detector().detect(frame, plate_threshold)) {
      const Json box = box_json(plate);
      faces.push_back({{"bbox", box}, {"raw_bbox", box}, {"confidence", plate.confidence}, {"class_name", "plate"}});
    }
  }
  if (people && flags.plate_enabled) {
    for (const auto& plate : _ensure_plate_detector().detect(frame, plate_threshold)) faces.push_back(to_json(plate));
  }

  if (ignore_small_faces && min_face_size_pct > 0) {
    const double min_height = frame.rows * (min_face_size_pct / 100.0);
    Json kept = Json::array();
    for (auto& entry : faces) {
      if (box_height(entry["bbox"]) >= min_height) kept.push_back(std::move(entry));
    }
    faces = std::move(kept);
  }
  const std::size_t keep = clamped_count(max_faces, faces.size());
  faces.erase(faces.begin() + static_cast<std::ptrdiff_t>(keep), faces.end());

  DetectOnlyResult result;
  result.total_faces = static_cast<std::int64_t>(faces.size());
  result.faces = std::move(faces);
  return result;
}

std::optional<RecordLandmarks> FaceBlurServiceLite::_normalized_render_landmarks(
    const std::optional<FaceKeypoints>& value) {
  if (!value) return std::nullopt;
  for (const auto& point : *value) {
    if (!std::isfinite(point[0]) || !std::isfinite(point[1])) return std::nullopt;
  }
  const float dx = (*value)[1][0] - (*value)[0][0];
  const float dy = (*value)[1][1] - (*value)[0][1];
  if (std::sqrt(dx * dx + dy * dy) < 2.0f) return std::nullopt;
  RecordLandmarks points{};
  for (std::size_t i = 0; i < points.size(); ++i) points[i] = {(*value)[i][0], (*value)[i][1]};
  return points;
}

// ----- Detection flags and thresholds -----

DetectionFlags FaceBlurServiceLite::_effective_detection_flags(const BlurConfigDict& blur_config) {
  if (setting_switch(blur_config, "manual_only", false)) return {};
  const std::optional<std::string> target = setting_text(blur_config, "detection_target", "face");
  const Json* face_switch = find_setting(blur_config, "enable_face_detection");
  const Json* body_switch = find_setting(blur_config, "enable_body_detection");
  bool face = face_switch ? is_switch_on(*face_switch) : (target == "face" || target == "head");
  bool body = body_switch ? is_switch_on(*body_switch) : target == "body";
  bool plate = setting_switch(blur_config, "enable_plate_detection", false);
  const Json* head = find_setting(blur_config, "enable_head_detection");
  const bool head_set = head != nullptr && !head->is_null();
  if (head_set) face = face || is_switch_on(*head);
  if (target == "plate" && !head_set) {
    face = false;
    body = false;
    plate = true;
  }
  if (!face && !body && !plate) face = true;
  return {face, body, plate};
}

FaceHeadFlags FaceBlurServiceLite::_selected_face_head_flags(const BlurConfigDict& blur_config, bool family_enabled) {
  const Json* head = find_setting(blur_config, "enable_head_detection");
  if (head == nullptr || head->is_null()) {
    const bool head_target = setting_text(blur_config, "detection_target", std::nullopt) == "head";
    return {family_enabled && !head_target, family_enabled && head_target};
  }
  return {family_enabled && setting_switch(blur_config, "enable_face_detection", true),
          family_enabled && is_switch_on(*head)};
}

double FaceBlurServiceLite::_scrfd_detection_threshold(const BlurConfigDict& blur_config) {
  const double fallback = settings().SCRFD_ENSEMBLE_THRESHOLD;
  double threshold = setting_number(blur_config, "face_threshold", fallback);
  if (!std::isfinite(threshold)) threshold = fallback;
  return std::max(0.0, std::min(1.0, threshold));
}

std::optional<std::string> FaceBlurServiceLite::_active_selective_blur_target(const BlurConfigDict& blur_config) {
  if (!setting_switch(blur_config, "selective_blur", false)) return std::nullopt;
  const DetectionFlags flags = _effective_detection_flags(blur_config);
  std::optional<std::string> preferred = setting_text(blur_config, "selective_blur_target", std::nullopt);
  if (preferred != "face" && preferred != "body") {
    preferred = setting_text(blur_config, "detection_target", std::nullopt) == "body" ? "body" : "face";
  }
  if (preferred == "body" && flags.body_enabled) return "body";
  if (preferred == "face" && flags.face_enabled) return "face";
  if (flags.face_enabled) return "face";
  if (flags.body_enabled) return "body";
  return std::nullopt;
}

std::vector<std::string> FaceBlurServiceLite::_active_auxiliary_models(const BlurConfigDict& blur_config) {
  const DetectionFlags flags = _effective_detection_flags(blur_config);
  const FaceHeadFlags selected = _selected_face_head_flags(blur_config, flags.face_enabled);
  const std::optional<std::string> target = _active_selective_blur_target(blur_config);
  const bool embeddings_enabled = !setting_switch(blur_config, "skip_embeddings", false);
  const bool face_matching = embeddings_enabled && target == "face";
  std::vector<std::string> models;
  if (selected.face_enabled || face_matching) models.emplace_back("scrfd");
  if (flags.plate_enabled) models.emplace_back("plate");
  if (face_matching) {
    models.emplace_back("arcface");
  } else if (embeddings_enabled && target == "body") {
    models.emplace_back("fastreid");
  }
  return models;
}

double FaceBlurServiceLite::_yolox_raw_threshold(const BlurConfigDict& blur_config) {
  const DetectionFlags flags = _effective_detection_flags(blur_config);
  const FaceHeadFlags selected = _selected_face_head_flags(blur_config, flags.face_enabled);
  std::vector<std::string_view> keys;
  if (flags.body_enabled) keys.push_back("body_threshold");
  if (selected.head_enabled) {
    keys.push_back("head_threshold");
    keys.push_back("body_threshold");
  }
  if (selected.face_enabled && setting_switch(blur_config, "enable_360_blur", true)) {
    keys.push_back("face_threshold");
    keys.push_back("head_threshold");
  }
  double lowest = 0.1;
  bool any = false;
  for (const std::string_view key : keys) {
    const Json* value = find_setting(blur_config, key);
    const std::optional<double> number = value ? to_number(*value) : std::nullopt;
    const double threshold = number && std::isfinite(*number) && *number >= 0.0 && *number <= 1.0 ? *number : 0.1;
    lowest = any ? std::min(lowest, threshold) : threshold;
    any = true;
  }
  return lowest;
}

// ----- Detection pass (the orchestration of every branch comes with the detection pass) -----

DetectionPass FaceBlurServiceLite::_run_detection(const cv::Mat& frame, const BlurConfigDict& blur_config,
                                                  bool effective_tracking) {
  DetectionPass pass;
  if (setting_switch(blur_config, "manual_only", false)) return pass;
  _target_detector_available = true;
  if (effective_tracking) return pass;
  const DetectionFlags flags = _effective_detection_flags(blur_config);
  pass.face_dicts = _detect_selected_image_targets(
      frame, blur_config, flags.face_enabled, flags.body_enabled, setting_switch(blur_config, "enable_360_blur", true),
      _scrfd_detection_threshold(blur_config), settings().ENSEMBLE_NMS_IOU,
      setting_integer(blur_config, "max_faces", settings().FACE_MESH_MAX_FACES));
  return pass;
}

std::optional<std::vector<DetectionRecord>> FaceBlurServiceLite::_run_yolox_raw_once(const cv::Mat&,
                                                                                     const BlurConfigDict&) {
  return std::nullopt;
}

DetectionRecordList FaceBlurServiceLite::_select_yolox_target(const std::vector<DetectionRecord>&, int, int,
                                                              const std::string&, const BlurConfigDict&) {
  return {};
}

DetectionRecordList FaceBlurServiceLite::_detect_selected_image_targets(const cv::Mat& frame, const BlurConfigDict&,
                                                                        bool, bool, bool, double, double,
                                                                        std::int64_t max_faces) {
  // The head detector's own selection for its current target, until the shared raw pass lands.
  if (!head_detector) return {};
  DetectionRecordList records = shared_records(head_detector->detect_faces(frame, /*use_tracking=*/false));
  records.resize(clamped_count(max_faces, records.size()));
  return records;
}

DetectionRecordList FaceBlurServiceLite::_cap_face_body_detections(const DetectionRecordList& face_dicts,
                                                                   const DetectionRecordList& body_dicts,
                                                                   std::int64_t max_faces) {
  DetectionRecordList combined = face_dicts;
  combined.insert(combined.end(), body_dicts.begin(), body_dicts.end());
  combined.resize(clamped_count(max_faces, combined.size()));
  return combined;
}

PlateDetectorModel& FaceBlurServiceLite::_ensure_plate_detector() {
  if (!_plate_detector) _plate_detector = _models->create_plate_detector();
  return *_plate_detector;
}

DetectionPass FaceBlurServiceLite::_detect_plates_only(const cv::Mat&, const BlurConfigDict&, bool) { return {}; }

DetectionRecordList FaceBlurServiceLite::_scrfd_face_dicts(const cv::Mat&,
                                                           const std::optional<std::vector<FaceKeypoints>>&) {
  return {};
}

DetectionRecordList FaceBlurServiceLite::_nms_merge_ensemble(const DetectionRecordList& yolox_faces, const cv::Mat&,
                                                             double, const std::optional<std::vector<FaceKeypoints>>&) {
  return yolox_faces;
}

void FaceBlurServiceLite::_attach_head_landmarks(const DetectionRecordList&, const DetectionRecordList&) {}

STrackList FaceBlurServiceLite::_track_detection_dicts(const cv::Mat&, const DetectionRecordList&, std::int64_t) {
  return {};
}

STrackList FaceBlurServiceLite::_supplement_lost_tracks(const STrackList& stracks, std::int64_t, bool) { return stracks; }

// ----- Identity (resolution and the identity models come with the identity pass) -----

void FaceBlurServiceLite::_resolve_identities(const cv::Mat&, const STrackList&, const DetectionRecordList&,
                                              const BlurConfigDict&, bool) {}

bool FaceBlurServiceLite::_compute_blur_decision(bool selective_blur, const std::string& staff_policy,
                                                 const IdentityPolicy& identity_policy,
                                                 const std::optional<IdentityId>& identity_id,
                                                 const std::optional<std::string>& staff_label, bool embedding_pending,
                                                 const std::optional<std::string>& track_key) {
  if (!selective_blur) return true;
  for (const auto& key : {identity_id, track_key}) {
    if (!key || key->empty()) continue;
    if (const auto entry = identity_policy.find(*key); entry != identity_policy.end()) return entry->second == "blur";
  }
  if (embedding_pending && !identity_id) return true;
  const bool keep_visible = staff_policy == "keep_visible";
  if (staff_label && !staff_label->empty()) return !keep_visible;
  return keep_visible;
}

void FaceBlurServiceLite::_ensure_embedding_models(const std::optional<std::string>& staff_gallery_dir, double) {
  if (_embedding_initialized) return;
  _embedding_initialized = true;
  _face_staff_gallery_dir_loaded = staff_gallery_dir;
  _last_staff_gallery_dir = staff_gallery_dir;
}

void FaceBlurServiceLite::_ensure_body_embedding_models(const std::optional<std::string>& staff_gallery_dir, double) {
  if (_body_embedding_initialized) return;
  _body_embedding_initialized = true;
  _body_staff_gallery_dir_loaded = staff_gallery_dir;
}

void FaceBlurServiceLite::_stop_review_crop_worker() {
  std::lock_guard lock(_review_crop_lock);
  _review_crop_stopping = true;
  _review_crop_queue.reset();
  _review_crop_session_dir.reset();
}

std::optional<IdentityId> FaceBlurServiceLite::register_face_policy(const cv::Mat&, const std::array<double, 4>&,
                                                                    const std::string&, std::optional<std::int64_t>) {
  std::lock_guard lock(_inference_lock);
  return std::nullopt;
}

void FaceBlurServiceLite::force_reload_gallery(const std::optional<std::string>& staff_gallery_dir,
                                               double staff_match_threshold, const std::string& detection_target,
                                               double body_reid_threshold) {
  std::lock_guard lock(_inference_lock);
  logger().info("Force-reloading staff gallery: %s", staff_gallery_dir ? staff_gallery_dir->c_str() : "None");
  if (detection_target == "body") {
    _body_embedding_initialized = false;
    _ensure_body_embedding_models(staff_gallery_dir, body_reid_threshold);
  } else {
    _embedding_initialized = false;
    _ensure_embedding_models(staff_gallery_dir, staff_match_threshold);
  }
}

}  // namespace veilcore
