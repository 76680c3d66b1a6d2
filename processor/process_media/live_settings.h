// Live-only settings of a stream: background blur and the preparation of its portrait service,
// fail-closed per-track visibility with its tracking epoch, the signature whose change resets
// the tracker, and the engine configuration each live frame is processed with.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "portrait_segmentation.h"
#include "system/cancel.h"
#include "veilcore/app/core/model_manager_download.h"
#include "veilcore/app/core/shared_types.h"
#include "veilcore/app/services/frame_engine.h"
#include "veilcore/app/ui/blur_config.h"

namespace veilcore {

class ProcessorWorkerState;
struct LiveStreamState;

inline constexpr const char* LIVE_TRACKING_RESET_FAILED_MESSAGE =
    "Live tracking settings failed while resetting privacy state; the stream was stopped to prevent stale "
    "permissions.";

inline constexpr const char* PORTRAIT_SEGMENTATION_MODEL_FILENAME = MODEL_FILENAME;

// (on, strength 0..100) from the request's live section.
std::pair<bool, int> _live_background_blur_settings(const Json& request);

// Set exactly while a file exists at the request's cancel path, looked up on every call.
class RequestCancellationSignal_ : public vsys::CancelSource {
 public:
  explicit RequestCancellationSignal_(const Json& request);
  bool is_set() const override;

 private:
  std::optional<std::filesystem::path> _cancel_path;
};

// Writes one "downloading" live_background_blur event per report; the label is ignored.
ModelDownloadProgressCallback _portrait_model_progress_callback(const Json& request);

// The worker's service (created on first use), else `current` or a new one, initialised with
// the request's cancel signal and progress events. ProcessingCancelled when the cancel file
// exists at the end; preparation errors pass through unchanged.
std::shared_ptr<PortraitSegmentationService> _prepare_portrait_segmentation_service(
    const Json& request, ProcessorWorkerState* worker_state, std::shared_ptr<PortraitSegmentationService> current);

// Writes the "unavailable" event and returns the result that ends the session.
Json _background_blur_unavailable_result(const std::exception& error);

// (on, requested epoch of at least 0) from the request's live section and flat payload.
std::pair<bool, std::optional<std::int64_t>> _live_track_permission_values(const Json& request);

void _normalize_live_track_permission_config(BlurConfig& config);
// Whether track permissions are on; when on, the mode is applied and choices made for another
// tracking epoch are dropped.
bool _configure_live_track_permissions(BlurConfig& config, const Json& request, std::int64_t tracking_epoch);
// Drops every "track:" entry of the identity policy; stable identity entries stay.
void _discard_live_track_policies(BlurConfig& config);

// The settings whose change resets the tracker.
struct LiveTrackingSignature {
  std::string detection_model;
  std::string detection_target;
  bool face_detection = false;
  std::optional<bool> head_detection;
  bool body_detection = false;
  bool blur_360 = false;
  std::string selective_blur_target;

  bool operator==(const LiveTrackingSignature&) const = default;
};
LiveTrackingSignature _live_tracking_signature(const BlurConfig& config);

// The configuration's dictionary, with `retain_lost_tracks` true when track permissions are on.
BlurConfigDict _live_service_blur_config(const BlurConfig& config, bool track_permissions);

// New settings for the engine without touching its tracks.
std::shared_ptr<FrameEngine> _refresh_live_service_config(std::shared_ptr<FrameEngine> service,
                                                          const BlurConfig& config);

// The settings-revision step of each pass: applies the control's revision once, when it is
// new and carries settings, and commits only after "settings_applied". A failure keeps the
// settings in force and is reported, except that a failure once a tracker reset was tried
// stops the stream. Raises only ProcessingCancelled and that stopping error.
void _apply_live_settings_revision(LiveStreamState& state);

}  // namespace veilcore
