/*
 * Runs a live source frame by frame through the redaction engine and passes each picture to the
 * virtual camera, the recorder and the preview events. process_live_stream fills one
 * LiveStreamState with settings, source, engine and limits, then repeats run_pass until the frame
 * limit, a cancellation or a failure ends it. Each pass takes in changed controls, redacts, checks
 * that a detector ran if one was needed, and only then publishes. Every way out of that loop goes
 * through clean_up. Timing uses replaceable clocks shared by the whole process, and LiveRateWindow
 * derives the recent pace from frame completion times.
 */
#include "process_media/live.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <optional>
#include <thread>

#include "process_media/events.h"
#include "process_media/image.h"
#include "process_media/live_outputs.h"
#include "process_media/live_people.h"
#include "process_media/live_source.h"
#include "process_media/preview_encoding.h"
#include "process_media/preview_support.h"
#include "process_media/regions.h"
#include "process_media/settings.h"
#include "process_media/values.h"
#include "process_media/worker_state.h"
#include "system/errors.h"

namespace veilcore {

namespace {

constexpr const char* kOperation = "redact_stream";

// One set for the process, made on first use. It is returned by reference so that set_live_clocks
// can swap it in place; an empty member means the real clock.
LiveClocks& installed_clocks() {
  static LiveClocks clocks;
  return clocks;
}

double wall_clock() {
  if (const auto& wall = installed_clocks().wall) return wall();
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The steady clock's zero point is arbitrary, so these values are good for differences, not for
// dates.
double monotonic_clock() {
  if (const auto& monotonic = installed_clocks().monotonic) return monotonic();
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void pause_for(double seconds) {
  // An installed pause replaces the sleep entirely, so read retries then take no real time unless
  // it waits itself.
  if (const auto& pause = installed_clocks().pause) return pause(seconds);
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

// The first non-empty of the two keys; 0, "", false and null all mean "use the default".
const Json& limit_value(const Json& request, const char* snake, const char* camel) {
  return _first_non_empty({_member(request, snake), _member(request, camel)});
}

// Since 0 counts as empty, a max_failures of 0 turns into its fallback of 5, while a max_frames of
// 0 stays 0. An error names the snake-case key even when the value came from the camel-case one.
std::int64_t integer_limit(const Json& request, const char* snake, const char* camel, std::int64_t fallback) {
  const Json& value = limit_value(request, snake, camel);
  if (_is_empty(value)) return fallback;
  const auto number = _integer_value(value);
  if (!number) throw vsys::ValueError(std::string("The live request's ") + snake + " must be a whole number.");
  return static_cast<std::int64_t>(*number);
}

double real_limit(const Json& request, const char* snake, const char* camel, double fallback) {
  const Json& value = limit_value(request, snake, camel);
  if (_is_empty(value)) return fallback;
  const auto number = _number_value(value);
  if (!number) throw vsys::ValueError(std::string("The live request's ") + snake + " must be a number.");
  return *number;
}

// A capture property as a whole, non-negative number of pixels.
int capture_dimension(const cv::VideoCapture& capture, int property) {
  const double value = capture.get(property);
  // 0 stands for "size unknown" and makes the caller wait for the first frame. NaN is caught here
  // too, as converting it to int would be undefined.
  if (!std::isfinite(value) || value <= 0) return 0;
  // The bound of 1e9 fits a 32-bit int, so the cast cannot overflow.
  return static_cast<int>(std::min(value, 1e9));
}

void progress(const LiveStreamState& state, int percent, Json fields) {
  _emit_progress(state.request, kOperation, percent, std::move(fields));
}

// Lays the hand-drawn regions out for the current frame size and rebuilds what the engine gets.
void lay_out_manual_regions(LiveStreamState& state) {
  state.config.manual_blur_regions = _manual_regions_for_size(state.manual_regions_request, state.width, state.height);
  state.manual_regions_initialized = true;
  // run_pass compares this size with the next frame's to decide whether the layout still fits.
  state.manual_regions_size = cv::Size(state.width, state.height);
  // The engine is given blur_config, not config, so without this rebuild it would go on with the
  // former regions.
  state.blur_config = _live_service_blur_config(state.config, state.live_track_permissions);
}

void prepare_background_blur(LiveStreamState& state) {
  state.portrait_segmentation_service = _prepare_portrait_segmentation_service(state.request, state.worker_state, nullptr);
  // The worker state may supply a service that has already seen other frames; what it remembers of
  // them must not shape this stream's masks.
  state.portrait_segmentation_service->reset_temporal_state();
}

std::string provider_text(const std::shared_ptr<PortraitSegmentationService>& service) {
  std::string provider = service ? service->provider() : std::string();
  return provider.empty() ? "unknown" : provider;
}

// The frame engine's result for a frame with its background blurred: detection runs on the
// frame as read while the thread beside it makes the person mask (on every other frame and
// whenever the cached mask does not fit) and the blurred copy; the redaction is then drawn on
// that copy. The frame's time is the longer of the two paths, not their sum.
FrameResult redact_over_blurred_background(LiveStreamState& state, const cv::Mat& frame) {
  if (!state.portrait_segmentation_service) {
    throw vsys::RuntimeError("Background blur is on but no portrait segmentation service is ready.");
  }
  // frames_processed counts finished frames, so it is 0 for the first one and the stride test asks
  // for a mask at once. A source that changes from 640x480 to 1280x720 gets a new mask even
  // between strides.
  const bool stale = state.cached_foreground_mask.empty() || state.cached_foreground_mask.size() != frame.size() ||
                     state.frames_processed % LIVE_BACKGROUND_SEGMENTATION_STRIDE == 0;
  if (!state.background_blur) state.background_blur = std::make_unique<LiveBackgroundBlur>();
  // The returned picture may still be being filled by the other thread. It can be passed on as the
  // canvas, but must not be read or drawn on before wait(). A null service means the cached mask
  // is used.
  const cv::Mat& blurred =
      state.background_blur->start(frame, stale ? state.portrait_segmentation_service : nullptr,
                                   stale ? cv::Mat() : state.cached_foreground_mask, state.background_blur_strength);
  std::optional<UndrawnFrame> undrawn;
  std::exception_ptr detection_failure;
  try {
    undrawn = state.service->process_frame_undrawn(frame, state.blur_config, true, blurred);
  } catch (...) {
    // Held back rather than thrown at once: the other thread is still working on this frame, and
    // wait() has to run before the function is left.
    detection_failure = std::current_exception();
  }
  // The mask's or the blur's failure comes first, as it did when they ran before detection.
  state.cached_foreground_mask = state.background_blur->wait();
  if (detection_failure) std::rethrow_exception(detection_failure);
  FrameResult result = std::move(undrawn->result);
  // Safe to unwrap, since a missing value means a stored failure that was rethrown above. Drawing
  // comes after wait(), when the blurred copy is complete.
  result.processed_frame = undrawn->draw();
  return result;
}

void emit_preview(LiveStreamState& state, const cv::Mat& processed_frame, const FrameResult& result, double now,
                  double latency_ms) {
  const double cap = state.background_blur_enabled ? LIVE_BACKGROUND_PREVIEW_MAX_FPS : LIVE_PREVIEW_MAX_FPS;
  // The floor is applied last, so a tiny or negative request still gives the minimum rate. An
  // effective 10 fps means at least 0.1 s between previews.
  const double effective_fps = std::max(LIVE_PREVIEW_MIN_FPS, std::min(cap, state.preview_fps));
  // The first frame goes out whatever the clock says, as last_preview_at starts at 0.0 and a
  // replaced clock may start there too.
  const bool due = state.frames_processed == 1 || now - state.last_preview_at >= 1.0 / effective_fps;
  if (!due) return;
  // A request can lower the quality but not raise it past the cap: with a cap of 70, asking for 90
  // gives 70 and asking for 40 gives 40.
  const std::int64_t quality_cap =
      state.background_blur_enabled ? LIVE_BACKGROUND_PREVIEW_JPEG_QUALITY : LIVE_PREVIEW_JPEG_QUALITY;
  // The encoder clamps what is left to its own range.
  const auto quality = static_cast<int>(std::max<std::int64_t>(std::min(state.preview_quality, quality_cap), 0));
  const std::optional<std::string> frame_src =
      _encoded_preview_src(processed_frame, quality, LIVE_PREVIEW_MAX_DIMENSION);
  // A picture that could not be encoded costs its event, not the stream.
  if (frame_src && !frame_src->empty()) {
    // The floor keeps the division sound just after the start. The "fps" sent is the average since
    // started_at, unlike the recent pace held in recent_rate.
    const double elapsed = std::max(LIVE_MIN_ELAPSED_SEC, now - state.started_at);
    const Json people = state.live_track_permissions
                            ? _live_person_summaries(Json(result.faces), state.config, state.width, state.height)
                            : Json::array();
    _emit_event("live_frame", Json{{"operation", kOperation},
                                   {"source_type", state.source_type},
                                   {"source", state.source},
                                   {"frame_src", *frame_src},
                                   {"width", state.width},
                                   {"height", state.height},
                                   {"frames_processed", state.frames_processed},
                                   {"regions_processed", state.regions_processed},
                                   {"fps", static_cast<double>(state.frames_processed) / elapsed},
                                   {"latency_ms", latency_ms},
                                   {"people", people},
                                   {"people_count", people.size()},
                                   {"tracking_epoch", state.tracking_epoch}});
  }
  // A failed encoding also waits a full interval.
  state.last_preview_at = now;
}

// One pass; false once the frame limit is reached.
bool run_pass(LiveStreamState& state, cv::Mat& frame) {
  _check_cancelled(state.request);
  if (!state.capture->read(frame)) {
    // Counts failures in a row. With the default of 5, four failed reads each pause and retry, and
    // the fifth ends the stream.
    if (++state.consecutive_failures >= state.max_failures) throw vsys::RuntimeError(LIVE_STREAM_LOST_MESSAGE);
    pause_for(LIVE_READ_RETRY_PAUSE_SEC);
    return true;
  }
  state.consecutive_failures = 0;
  std::tie(state.width, state.height) = _frame_size(frame, state.width, state.height);

  // Controls and settings are taken in before the redaction, so a change already applies to this
  // frame; the region layout follows because it depends on both the settings and the size.
  _refresh_live_recording_control(state);
  _switch_live_virtual_camera(state);
  _apply_live_settings_revision(state);
  const bool sized = state.width > 0 && state.height > 0;
  // Covers a source whose size was unknown at opening as well as one that changes size while
  // running.
  if (sized && (!state.manual_regions_initialized || state.manual_regions_size != cv::Size(state.width, state.height))) {
    lay_out_manual_regions(state);
  }

  const double frame_started_at = monotonic_clock();
  FrameResult result = state.background_blur_enabled ? redact_over_blurred_background(state, frame)
                                                     : state.service->process_frame(frame, state.blur_config, true);
  // Fail closed: a frame no detector looked at is never shown, recorded or published.
  if (!result.detector_available && (state.live_track_permissions || _detection_requested(state.config))) {
    throw vsys::RuntimeError(LIVE_DETECTION_UNAVAILABLE_MESSAGE);
  }
  // An empty result picture means the frame as read is used. The check above has passed, so either
  // a detector was available or none was asked for. Copying a cv::Mat shares its pixels, so no
  // picture is duplicated.
  cv::Mat processed_frame = result.processed_frame.empty() ? frame : result.processed_frame;
  if (state.config.draw_debug_boxes) _draw_debug_boxes_if_enabled(processed_frame, Json(result.faces), state.config);
  // Covers redaction and debug boxes, but neither the wait for the source nor the outputs below.
  const double latency_ms = (monotonic_clock() - frame_started_at) * 1000.0;
  // Raised before the outputs run, because emit_preview knows the first frame by a count of 1.
  state.frames_processed += 1;
  state.regions_processed += std::max<std::int64_t>(result.total_faces, 0);
  const double now = monotonic_clock();
  // Added ahead of the outputs, so a rate asked for while recording includes this frame.
  state.recent_rate.add(now);

  // Looked at again because the redaction takes time: a recording command that arrived meanwhile
  // applies to this frame already.
  _refresh_live_recording_control(state);
  _push_live_virtual_camera(state, processed_frame);
  _record_live_frame(state, processed_frame, now);
  emit_preview(state, processed_frame, result, now, latency_ms);
  // A limit of 0 means endless. With a limit of 3 the third processed frame returns false; failed
  // reads do not count, as they return earlier.
  return !(state.max_frames != 0 && state.frames_processed >= state.max_frames);
}

void clean_up(LiveStreamState& state) {
  try {
    // Outputs are finished before the source is released, and both paths release it. Called from a
    // handler, an exception from here replaces the one being handled.
    _finish_live_outputs(state);
  } catch (...) {
    // The source is let go even when the last reports cannot be written.
    if (state.capture) state.capture->release();
    throw;
  }
  if (state.capture) state.capture->release();
}

Json redact_stream_result(const LiveStreamState& state) {
  // The provider is reported as null when background blur is off, and as "unknown" when it is on
  // but the service gives no name.
  const bool with_provider = state.background_blur_enabled && state.portrait_segmentation_service;
  // Built after clean_up, so the recordings are listed as the closing of the outputs left them.
  return Json{{"ok", true},
              {"status", "complete"},
              {"operation", kOperation},
              {"source_type", state.source_type},
              {"source", state.source},
              {"frames_processed", state.frames_processed},
              {"regions_processed", state.regions_processed},
              {"live_track_permissions", state.live_track_permissions},
              {"tracking_epoch", state.tracking_epoch},
              {"background_blur",
               {{"enabled", state.background_blur_enabled},
                {"strength", state.background_blur_strength},
                {"model", PORTRAIT_SEGMENTATION_MODEL_FILENAME},
                {"provider", with_provider ? Json(provider_text(state.portrait_segmentation_service)) : Json()}}},
              {"recordings", state.recordings},
              {"processing_time_sec", std::max(0.0, monotonic_clock() - state.started_at)},
              {"message", "Live stream stopped."}};
}

}  // namespace

// Hands back the former clocks so that the caller can restore them; passing a default-made set
// brings back the real ones.
LiveClocks set_live_clocks(LiveClocks clocks) { return std::exchange(installed_clocks(), std::move(clocks)); }

double _live_wall_clock() { return wall_clock(); }

double _live_monotonic_clock() { return monotonic_clock(); }

// A ring: once count_ has reached kCapacity it stays there, and each new time overwrites the
// oldest.
void LiveRateWindow::add(double done_at) noexcept {
  times_[next_] = done_at;
  next_ = (next_ + 1) % kCapacity;
  count_ = std::min(count_ + 1, kCapacity);
}

std::optional<double> LiveRateWindow::rate() const noexcept {
  // One time alone has no interval, so no rate can be given yet.
  if (count_ < 2) return std::nullopt;
  const double last = newest(0);
  // Back from the last frame while the interval ending at the frame reached still ends in the window.
  std::array<double, kCapacity> intervals{};
  std::size_t n = 0;
  // Interval n runs from newest(n + 1) to newest(n) and belongs to the window by its end, so the
  // oldest one may begin before it. Testing n + 1 first keeps both reads within the stored times.
  while (n + 1 < count_ && newest(n) >= last - LIVE_RECORDING_RATE_WINDOW_SEC) {
    intervals[n] = newest(n) - newest(n + 1);
    ++n;
  }
  if (n == 0) return std::nullopt;
  // The typical interval is the lower median, so that one stall among few frames is not it; a
  // stall, a model load or a warm-up is an interval far beyond it and says nothing of the pace.
  std::array<double, kCapacity> sorted = intervals;
  // With n = 4 the index is 1, with n = 5 it is 2: intervals of 0.1, 0.1, 2 and 2 s give 0.1.
  const auto middle = sorted.begin() + static_cast<std::ptrdiff_t>((n - 1) / 2);
  // Works on a copy and on its first n entries only; the unused zeros behind them would pull the
  // median down.
  std::nth_element(sorted.begin(), middle, sorted.begin() + static_cast<std::ptrdiff_t>(n));
  const double typical = *middle;
  double span = 0.0;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < n; ++i) {
    // Take 0.1, 0.1, 0.1 and 3.0 s. The typical interval is 0.1, and if 3.0 lies beyond the factor
    // it is left out of both sum and count, giving 3 / 0.3 = 10 fps.
    if (intervals[i] > typical * kFarBeyondTypical) continue;
    span += intervals[i];
    ++kept;
  }
  // Identical times give a span of 0 and therefore no rate. The negated form turns away NaN as
  // well.
  if (!(span > 0)) return std::nullopt;
  return static_cast<double>(kept) / span;
}

Json process_live_stream(const Json& request, std::shared_ptr<FrameEngine> service, std::optional<BlurConfig> config,
                         ProcessorWorkerState* worker_state) {
  LiveStreamState state;
  state.request = request;
  state.manual_regions_request = request;
  state.service = std::move(service);
  state.worker_state = worker_state;
  state.config = config ? std::move(*config) : build_config(request);

  state.tracking_epoch = LIVE_FIRST_TRACKING_EPOCH;
  // Changes the settings and needs the epoch set above. The signature is taken after this and the
  // discarding, so that it describes the settings the stream starts with.
  state.live_track_permissions = _configure_live_track_permissions(state.config, request, state.tracking_epoch);
  _discard_live_track_policies(state.config);
  state.tracking_signature = _live_tracking_signature(state.config);
  _check_cancelled(request);

  std::tie(state.background_blur_enabled, state.background_blur_strength) = _live_background_blur_settings(request);
  // Done before the source is opened, so a missing model ends the job with nothing to release.
  if (state.background_blur_enabled) {
    try {
      prepare_background_blur(state);
    } catch (const ProcessingCancelled&) {
      throw;
    } catch (const PortraitSegmentationCancelled&) {
      // Callers then have one cancellation type to handle. Both cancellation handlers stand before
      // the general one, which would report a failed background blur instead.
      throw ProcessingCancelled();
    } catch (const std::exception& error) {
      return _background_blur_unavailable_result(error);
    }
    _emit_event("live_background_blur",
                Json{{"operation", kOperation},
                     {"status", "ready"},
                     {"feature", "background_blur"},
                     {"model", PORTRAIT_SEGMENTATION_MODEL_FILENAME},
                     {"provider", provider_text(state.portrait_segmentation_service)},
                     {"strength", state.background_blur_strength},
                     {"message", "Portrait segmentation is ready for live background blur."}});
  }

  progress(state, 0, Json{{"message", "Opening live source"}});
  LiveCapture opened = _open_live_capture(request);
  state.source_type = std::move(opened.source_type);
  state.source = std::move(opened.source);
  if (!opened.capture || !opened.capture->isOpened()) {
    // A capture that exists but did not open is still let go before the error leaves.
    if (opened.capture) opened.capture->release();
    throw vsys::RuntimeError(LIVE_SOURCE_UNAVAILABLE_MESSAGE);
  }
  // From here on the reader owns the capture and opened.capture is empty; the reference below is
  // valid as long as state.capture is kept.
  state.capture = std::make_unique<LiveFrameReader>(std::move(opened.capture), opened.read_ahead);
  const cv::VideoCapture& capture = state.capture->capture();
  const double reported_fps = capture.get(cv::CAP_PROP_FPS);
  // Sources may report 0 or NaN; the fallback gives the virtual camera a usable rate.
  state.fps = std::isfinite(reported_fps) && reported_fps > 0 ? reported_fps : LIVE_FALLBACK_FPS;
  state.width = capture_dimension(capture, cv::CAP_PROP_FRAME_WIDTH);
  state.height = capture_dimension(capture, cv::CAP_PROP_FRAME_HEIGHT);

  // Regions that came with the settings are dropped. If the size is not known yet, the list stays
  // empty until run_pass has a frame to measure.
  state.config.manual_blur_regions.clear();
  state.manual_regions_initialized = false;
  if (state.width > 0 && state.height > 0) {
    state.config.manual_blur_regions = _manual_regions_for_size(request, state.width, state.height);
    state.manual_regions_initialized = true;
    state.manual_regions_size = cv::Size(state.width, state.height);
  }

  _check_cancelled(request);
  progress(state, 1,
           Json{{"source_type", state.source_type},
                {"source", state.source},
                {"width", state.width},
                {"height", state.height},
                {"fps", state.fps},
                {"message", "Initializing live model"}});
  // Prepared after the source has opened, so an unavailable source costs no engine preparation.
  // The settings must already hold any regions, because blur_config is derived from them next.
  state.service = _prepare_service(std::move(state.service), state.config);
  state.blur_config = _live_service_blur_config(state.config, state.live_track_permissions);

  // Taken after the engine is prepared, so that this time does not lower the reported average fps.
  state.started_at = monotonic_clock();
  state.last_preview_at = 0.0;
  state.cached_foreground_mask = cv::Mat();
  state.frames_processed = state.regions_processed = 0;
  state.max_failures = integer_limit(request, "max_failures", "maxFailures", 5);
  state.max_frames = integer_limit(request, "max_frames", "maxFrames", 0);
  state.preview_fps = real_limit(request, "preview_fps", "previewFps", LIVE_PREVIEW_MAX_FPS);
  state.preview_quality = integer_limit(request, "preview_quality", "previewQuality", LIVE_PREVIEW_JPEG_QUALITY);
  if (const Json& path = limit_value(request, "recording_control_file", "recordingControlFile"); !_is_empty(path)) {
    state.recording_control_path = _text_form(path);
  }
  // Without readable control data the stream starts from a default-made control.
  state.recording_control = read_live_recording_control(state.recording_control_path).value_or(LiveRecordingControl{});

  state.recorder.reset();
  state.recordings = Json::array();
  state.failed_recording_request.reset();
  state.virtual_camera = std::make_unique<VirtualCameraOutput>(state.fps);
  state.virtual_camera_broadcasting = false;
  state.failed_virtual_camera_request = false;
  progress(state, 2, Json{{"message", "Live stream started"}});

  try {
    // Declared outside the loop so that its buffer can be reused from one read to the next.
    cv::Mat frame;
    while (run_pass(state, frame)) {
    }
  } catch (const PortraitSegmentationUnavailable& error) {
    // Segmentation lost in mid-stream ends in an ordinary result, as it does during setup, while
    // other failures go on to the caller. The outputs and the source are closed first in either
    // case.
    clean_up(state);
    return _background_blur_unavailable_result(error);
  } catch (...) {
    clean_up(state);
    throw;
  }
  clean_up(state);
  return redact_stream_result(state);
}

Json _redact_stream_job(const Json& request, ProcessorWorkerState* worker_state) {
  BlurConfig config = build_config(request);
  // service_for picks the engine from these settings, so they are moved only afterwards. Without a
  // worker the engine stays null and process_live_stream obtains one through _prepare_service.
  std::shared_ptr<FrameEngine> service = worker_state ? worker_state->service_for(config) : nullptr;
  return process_live_stream(request, std::move(service), std::move(config), worker_state);
}

}  // namespace veilcore
