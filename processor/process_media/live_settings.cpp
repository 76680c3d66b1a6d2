#include "process_media/live_settings.h"

#include "process_media/events.h"
#include "process_media/live.h"
#include "process_media/regions.h"
#include "process_media/settings.h"
#include "process_media/values.h"
#include "process_media/worker_state.h"

namespace veilcore {
namespace {

// The live section of the request's settings; an empty object when it is not one.
const Json& live_section(const Json& request) { return _section(_section(request, "settings"), "live"); }

constexpr const char* kOperation = "redact_stream";

void emit_live_settings(Json payload) {
  Json event{{"operation", kOperation}};
  event.update(payload);
  _emit_event("live_settings", std::move(event));
}

// `camel` when it is an object, else `snake` when that is one, else nothing.
const Json* object_section(const Json& live, const char* camel, const char* snake) {
  if (const Json* section = _member(live, camel); section != nullptr && section->is_object()) return section;
  if (const Json* section = _member(live, snake); section != nullptr && section->is_object()) return section;
  return nullptr;
}

}  // namespace

std::pair<bool, int> _live_background_blur_settings(const Json& request) {
  const Json* section = object_section(live_section(request), "backgroundBlur", "background_blur");
  if (section == nullptr) return {false, DEFAULT_BACKGROUND_BLUR_STRENGTH};
  const bool on = _bool_value(_first_defined({_member(*section, "enabled")}), false);
  const Json* strength = _member(*section, "strength");
  return {on, normalize_background_blur_strength(strength != nullptr ? *strength : Json(DEFAULT_BACKGROUND_BLUR_STRENGTH))};
}

RequestCancellationSignal_::RequestCancellationSignal_(const Json& request) : _cancel_path(_cancel_file(request)) {}

bool RequestCancellationSignal_::is_set() const {
  std::error_code ec;
  return _cancel_path && std::filesystem::exists(std::filesystem::symlink_status(*_cancel_path, ec));
}

ModelDownloadProgressCallback _portrait_model_progress_callback(const Json& /*request*/) {
  return [](const std::string&, std::int64_t downloaded_bytes, std::optional<std::int64_t> total_bytes) {
    _emit_event("live_background_blur", Json{{"operation", "redact_stream"},
                                             {"status", "downloading"},
                                             {"feature", "background_blur"},
                                             {"model", PORTRAIT_SEGMENTATION_MODEL_FILENAME},
                                             {"downloaded_bytes", downloaded_bytes},
                                             {"total_bytes", total_bytes ? Json(*total_bytes) : Json()},
                                             {"message", "Downloading the verified portrait segmentation model."}});
  };
}

std::shared_ptr<PortraitSegmentationService> _prepare_portrait_segmentation_service(
    const Json& request, ProcessorWorkerState* worker_state, std::shared_ptr<PortraitSegmentationService> current) {
  const RequestCancellationSignal_ cancel(request);
  const ModelDownloadProgressCallback progress = _portrait_model_progress_callback(request);
  std::shared_ptr<PortraitSegmentationService> service;
  if (!current && worker_state != nullptr) {
    service = worker_state->portrait_segmentation_for(&cancel, progress);
  } else {
    service = current ? std::move(current) : std::make_shared<PortraitSegmentationService>();
    service->initialize(&cancel, progress);
  }
  _check_cancelled(request);
  return service;
}

Json _background_blur_unavailable_result(const std::exception& error) {
  const std::string message = std::string("Background blur is unavailable: ") + error.what();
  _emit_event("live_background_blur", Json{{"operation", "redact_stream"},
                                           {"status", "unavailable"},
                                           {"feature", "background_blur"},
                                           {"model", PORTRAIT_SEGMENTATION_MODEL_FILENAME},
                                           {"message", message}});
  return Json{{"ok", false},
              {"status", "unavailable"},
              {"operation", "redact_stream"},
              {"feature", "background_blur"},
              {"model", PORTRAIT_SEGMENTATION_MODEL_FILENAME},
              {"message", message}};
}

std::pair<bool, std::optional<std::int64_t>> _live_track_permission_values(const Json& request) {
  const Json* found = object_section(live_section(request), "trackPermissions", "track_permissions");
  const Json& section = found != nullptr ? *found : Json::object();
  const Json& flat = _section(request, "enterprise_payload");
  const bool on = _bool_value(_first_defined({_member(section, "enabled"), _member(flat, "live_track_permissions")}), false);
  const Json& raw = _first_defined(
      {_member(section, "epoch"), _member(section, "trackingEpoch"), _member(flat, "live_tracking_epoch")});
  if (raw.is_null()) return {on, std::nullopt};
  // Booleans are not epochs; numbers keep their whole part and text must be a whole number.
  const auto epoch = raw.is_boolean() ? std::optional<long long>(raw.get<bool>() ? 1 : 0) : _integer_value(raw);
  if (!epoch || *epoch < 0) return {on, std::nullopt};
  return {on, static_cast<std::int64_t>(*epoch)};
}

void _normalize_live_track_permission_config(BlurConfig& config) {
  config.selective_blur = true;
  config.skip_embeddings = true;
  config.staff_policy = "keep_visible";
  if (!config.enable_face_detection && !config.enable_head_detection.value_or(false) && !config.enable_body_detection) {
    config.detection_target = "face";
    config.enable_face_detection = true;
    config.selective_blur_target = "face";
  }
}

bool _configure_live_track_permissions(BlurConfig& config, const Json& request, std::int64_t tracking_epoch) {
  const auto [on, epoch] = _live_track_permission_values(request);
  if (!on) return false;
  _normalize_live_track_permission_config(config);
  if (epoch != tracking_epoch) config.identity_policy.clear();
  return true;
}

void _discard_live_track_policies(BlurConfig& config) {
  std::erase_if(config.identity_policy, [](const auto& entry) { return entry.first.rfind("track:", 0) == 0; });
}

LiveTrackingSignature _live_tracking_signature(const BlurConfig& config) {
  LiveTrackingSignature signature;
  signature.detection_model = config.detection_model;
  signature.detection_target = config.detection_target;
  signature.face_detection = config.enable_face_detection;
  signature.head_detection = config.enable_head_detection;
  if (!config.enable_head_detection) {
    // A configuration from before the separate head switch: the target says which one is on.
    signature.head_detection = config.enable_face_detection && config.detection_target == "head";
    signature.face_detection = config.enable_face_detection && !*signature.head_detection;
  }
  signature.body_detection = config.enable_body_detection;
  signature.blur_360 = config.enable_360_blur;
  signature.selective_blur_target = config.selective_blur_target;
  return signature;
}

BlurConfigDict _live_service_blur_config(const BlurConfig& config, bool track_permissions) {
  BlurConfigDict dict = config.to_dict();
  if (!dict.is_object()) dict = Json::object();
  if (track_permissions) dict["retain_lost_tracks"] = true;
  return dict;
}

std::shared_ptr<FrameEngine> _refresh_live_service_config(std::shared_ptr<FrameEngine> service,
                                                          const BlurConfig& config) {
  service->prepare_for_config(config.to_dict());
  service->set_detection_threshold(config.detection_threshold);
  return service;
}

void _apply_live_settings_revision(LiveStreamState& state) {
  const LiveRecordingControl& control = state.recording_control;
  if (!control.settings_revision || control.settings_revision == state.applied_settings_revision || !control.settings) {
    return;
  }
  const Json settings_revision = *control.settings_revision;
  bool tracker_reset_attempted = false;
  try {
    // Every revision starts again from the job's own request.
    Json updated_request = state.request;
    updated_request["settings"] = *control.settings;
    if (control.enterprise_payload) updated_request["enterprise_payload"] = *control.enterprise_payload;
    BlurConfig updated_config = build_config(updated_request);

    const bool updated_track_permissions = _live_track_permission_values(updated_request).first;
    if (updated_track_permissions) _normalize_live_track_permission_config(updated_config);
    const LiveTrackingSignature updated_tracking_signature = _live_tracking_signature(updated_config);
    const bool tracking_reset = updated_tracking_signature != state.tracking_signature ||
                                updated_track_permissions != state.live_track_permissions;
    const std::int64_t candidate_tracking_epoch = state.tracking_epoch + (tracking_reset ? 1 : 0);
    const bool updated_live_track_permissions =
        _configure_live_track_permissions(updated_config, updated_request, candidate_tracking_epoch);
    if (tracking_reset) _discard_live_track_policies(updated_config);
    updated_config.manual_blur_regions = _manual_regions_for_size(updated_request, state.width, state.height);

    const auto [updated_background_blur_enabled, updated_background_blur_strength] =
        _live_background_blur_settings(updated_request);
    std::shared_ptr<PortraitSegmentationService> updated_portrait_service = state.portrait_segmentation_service;
    if (updated_background_blur_enabled) {
      updated_portrait_service = _prepare_portrait_segmentation_service(updated_request, state.worker_state,
                                                                        state.portrait_segmentation_service);
      if (!state.background_blur_enabled) updated_portrait_service->reset_temporal_state();
    }

    const bool model_changed = updated_config.detection_model != state.config.detection_model;
    const std::string label = _model_label(updated_config.detection_model);
    const Json summary{{"settings_revision", settings_revision},
                       {"detection_model", updated_config.detection_model},
                       {"model_changed", model_changed},
                       {"tracking_epoch", candidate_tracking_epoch},
                       {"tracking_reset", tracking_reset}};
    Json applying{{"status", "applying_settings"}};
    applying.update(summary);
    applying["message"] = model_changed ? "Loading " + label + " for the live stream." : "Applying live settings.";
    emit_live_settings(std::move(applying));

    std::shared_ptr<FrameEngine> engine;
    if (state.worker_state != nullptr && model_changed) {
      tracker_reset_attempted = true;
      engine = state.worker_state->service_for(updated_config);
    } else if (tracking_reset) {
      tracker_reset_attempted = true;
      engine = _prepare_service(state.service, updated_config);
    } else {
      engine = _refresh_live_service_config(state.service, updated_config);
    }
    if (state.background_blur_enabled && !updated_background_blur_enabled && updated_portrait_service) {
      updated_portrait_service->reset_temporal_state();
      state.cached_foreground_mask = cv::Mat();
    }
    BlurConfigDict updated_blur_config = _live_service_blur_config(updated_config, updated_live_track_permissions);
    const bool manual_regions_initialized = state.width > 0 && state.height > 0;

    Json applied{{"status", "settings_applied"}};
    applied.update(summary);
    applied["background_blur_enabled"] = updated_background_blur_enabled;
    applied["background_blur_strength"] = updated_background_blur_strength;
    applied["message"] = "Live settings applied with the " + label + " model.";
    emit_live_settings(std::move(applied));

    state.service = std::move(engine);
    state.config = std::move(updated_config);
    state.portrait_segmentation_service = std::move(updated_portrait_service);
    state.applied_settings_revision = settings_revision;
    state.tracking_epoch = candidate_tracking_epoch;
    state.live_track_permissions = updated_live_track_permissions;
    state.tracking_signature = updated_tracking_signature;
    state.background_blur_enabled = updated_background_blur_enabled;
    state.background_blur_strength = updated_background_blur_strength;
    state.manual_regions_initialized = manual_regions_initialized;
    state.manual_regions_size = cv::Size(state.width, state.height);
    state.manual_regions_request = std::move(updated_request);
    state.blur_config = std::move(updated_blur_config);
  } catch (const ProcessingCancelled&) {
    throw;
  } catch (const PortraitSegmentationCancelled&) {
    throw ProcessingCancelled();
  } catch (const PortraitSegmentationUnavailable& error) {
    emit_live_settings(Json{{"status", "settings_failed"},
                            {"reason", "unavailable"},
                            {"feature", "background_blur"},
                            {"model", PORTRAIT_SEGMENTATION_MODEL_FILENAME},
                            {"settings_revision", settings_revision},
                            {"tracking_epoch", state.tracking_epoch},
                            {"tracking_reset", false},
                            {"message", std::string("Background blur is unavailable: ") + error.what()}});
    state.applied_settings_revision = settings_revision;
  } catch (const std::exception& error) {
    // The tracker may already hold new ids: no frame may be redacted with the old permissions.
    if (tracker_reset_attempted) throw vsys::RuntimeError(LIVE_TRACKING_RESET_FAILED_MESSAGE, std::current_exception());
    emit_live_settings(Json{{"status", "settings_failed"},
                            {"settings_revision", settings_revision},
                            {"tracking_epoch", state.tracking_epoch},
                            {"tracking_reset", false},
                            {"message", std::string("Live settings could not be applied: ") + error.what()}});
    state.applied_settings_revision = settings_revision;
  }
}

}  // namespace veilcore
