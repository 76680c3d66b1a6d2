/*
 * Keeps one detection result and hands it back when the settings and the picture both match those
 * it was stored with. Storing fingerprints a small thumbnail of the frame and records the
 * detection settings, partly as plain values and partly as one joined text key; a lookup builds
 * the same values from its own arguments and compares them. Both paths must therefore read
 * settings through the same helpers with the same defaults. A setting that changes detection but
 * is in neither the plain values nor the key would not cause a miss.
 */
#include "veilcore/app/services/detection_cache.h"

#include <cmath>
#include <cstdio>
#include <opencv2/imgproc.hpp>
#include <string_view>

#include "system/errors.h"
#include "veilcore/app/services/face_blur_settings.h"
#include "veilcore/app/utils/digest.h"

namespace veilcore {

namespace {

// The cache's own defaults: they only make absent keys compare equal.
struct PlainValues {
  Json detector_mode;
  Json detection_model;
  double detection_threshold;
  Json max_faces;
  Json detection_target;
};

// Used for storing and for looking up, so an absent key and its default written out give the same
// value on both sides.
PlainValues plain_values(const BlurConfigDict& config) {
  return {setting_value(config, "detector_mode", "speed"), setting_value(config, "detection_model", "standard"),
          setting_number(config, "detection_threshold", 0.25), setting_value(config, "max_faces", 10),
          setting_value(config, "detection_target", "face")};
}

bool same_frame_geometry(const CachedResult& cached, const cv::Mat& frame) {
  return cached.frame_rows == frame.rows && cached.frame_cols == frame.cols && cached.frame_type == frame.type();
}

}  // namespace

std::shared_ptr<const CachedResult> DetectionCache::get_cached_result(const cv::Mat& frame,
                                                                      const BlurConfigDict& blur_config) {
  std::lock_guard lock(_lock);
  if (!_cached) return nullptr;
  const PlainValues plain = plain_values(blur_config);
  if (!_config_matches(*_cached, plain.detector_mode, plain.detection_model, plain.detection_threshold,
                       plain.max_faces, plain.detection_target, _detection_options_key(blur_config))) {
    return nullptr;
  }
  // Runs before the fingerprint because these are three integer comparisons, while the hash has to
  // resize the whole frame.
  if (!same_frame_geometry(*_cached, frame)) return nullptr;
  if (_compute_frame_hash(frame) != _cached->frame_hash) return nullptr;
  return _cached;
}

void DetectionCache::store_result(const cv::Mat& frame, DetectionRecordList faces, const BlurConfigDict& blur_config) {
  std::lock_guard lock(_lock);
  auto entry = std::make_shared<CachedResult>();
  entry->frame_hash = _compute_frame_hash(frame);  // first, so a failure keeps the old entry
  entry->faces = std::move(faces);
  PlainValues plain = plain_values(blur_config);
  entry->detector_mode = std::move(plain.detector_mode);
  entry->detection_model = std::move(plain.detection_model);
  entry->detection_threshold = plain.detection_threshold;
  entry->max_faces = std::move(plain.max_faces);
  entry->detection_target = std::move(plain.detection_target);
  entry->detection_options_key = _detection_options_key(blur_config);
  entry->frame_rows = frame.rows;
  entry->frame_cols = frame.cols;
  entry->frame_type = frame.type();
  // Swaps the pointer only; a caller still holding the previous entry keeps it alive through its
  // own shared pointer.
  _cached = std::move(entry);
}

void DetectionCache::invalidate() {
  std::lock_guard lock(_lock);
  _cached.reset();
}

std::string DetectionCache::_compute_frame_hash(const cv::Mat& frame) const {
  if (frame.empty()) throw vsys::ValueError("Cannot fingerprint an empty frame.");
  cv::Mat thumbnail;
  cv::resize(frame, thumbnail, _downsample_size, 0, 0, cv::INTER_AREA);
  // The digest reads the pixels as one run of bytes, so there must be no padding between rows. An
  // 8-bit three-channel frame gives 64 * 64 * 3 = 12288 bytes.
  if (!thumbnail.isContinuous()) thumbnail = thumbnail.clone();
  return md5_hex(std::string_view(reinterpret_cast<const char*>(thumbnail.data), thumbnail.total() * thumbnail.elemSize()));
}

bool DetectionCache::_config_matches(const CachedResult& cached, const Json& detector_mode,
                                     const Json& detection_model, double detection_threshold, const Json& max_faces,
                                     const Json& detection_target, const std::string& detection_options_key) {
  // The tolerance lets 0.25 match 0.2500005 but not 0.251. A NaN threshold fails the comparison,
  // so it is a miss even against itself.
  return cached.detector_mode == detector_mode && cached.detection_model == detection_model &&
         std::abs(cached.detection_threshold - detection_threshold) < 1e-6 && cached.max_faces == max_faces &&
         cached.detection_target == detection_target && cached.detection_options_key == detection_options_key;
}

// Fixed decimals make equal settings spell the same: 0.3 and 0.30 both become 0.300000, and
// differences beyond the sixth decimal mostly vanish.
std::string DetectionCache::_float_key(const Json* value, double fallback) {
  const double number = value == nullptr ? fallback : to_number(*value).value_or(fallback);
  char text[400];  // ".6f" of the largest double needs 316 characters
  std::snprintf(text, sizeof text, "%.6f", number);
  return text;
}

// With none of these settings present the key is
// 1|0|0|1|0|0|0|legacy|auto|0.300000|0.500000|0.700000|0.300000|2.000000. Fields are told apart by
// position alone, so each one is written even when its setting is absent.
std::string DetectionCache::_detection_options_key(const BlurConfigDict& blur_config) {
  std::string key;
  const auto field = [&key](std::string_view text) {
    if (!key.empty()) key += '|';
    key += text;
  };
  const auto flag = [&](std::string_view name, bool absent) { field(setting_switch(blur_config, name, absent) ? "1" : "0"); };
  flag("enable_face_detection", true);
  flag("enable_body_detection", false);
  flag("enable_plate_detection", false);
  flag("enable_360_blur", true);
  flag("ignore_small_faces", false);
  flag("selective_blur", false);
  flag("skip_embeddings", false);

  const Json* head = find_setting(blur_config, "enable_head_detection");
  // Unset and off must stay different: without a head switch the detection target chooses between
  // faces and heads, with one the switches do.
  field(head == nullptr || head->is_null() ? "legacy" : (is_switch_on(*head) ? "1" : "0"));

  const Json identity_target = setting_value(blur_config, "selective_blur_target", "auto");
  field(identity_target.is_string() ? identity_target.get<std::string>() : identity_target.dump());

  const auto number = [&](std::string_view name, double fallback) {
    field(_float_key(find_setting(blur_config, name), fallback));
  };
  number("face_threshold", 0.3);
  number("head_threshold", 0.5);
  number("body_threshold", 0.7);
  number("plate_threshold", 0.3);
  number("min_face_size_pct", 2.0);
  return key;
}

}  // namespace veilcore
