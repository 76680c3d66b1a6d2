#include "process_media/video.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <deque>
#include <functional>
#include <cmath>
#include <opencv2/videoio.hpp>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <system_error>

#include "ffmpeg_locator.h"
#include "process_media/preview_frame_cache.h"
#include "process_media/cached_render.h"
#include "process_media/encoder.h"
#include "process_media/events.h"
#include "process_media/image.h"
#include "process_media/motion.h"
#include "process_media/preview_support.h"
#include "process_media/regions.h"
#include "process_media/review_policy.h"
#include "process_media/settings.h"
#include "process_media/timeline.h"
#include "process_media/video_capture.h"
#include "process_media/values.h"
#include "process_media/video_progress.h"
#include "process_media/video_stages.h"
#include "process_media/worker_state.h"
#include "system/errors.h"
#include "system/logging.h"
#include "system/paths.h"
#include "system/process.h"
#include "video_detection_cache.h"
#include "video_pipeline.h"

namespace veilcore {

namespace fs = std::filesystem;

namespace {

constexpr const char* kOperation = "redact_video";
constexpr double kFallbackFps = 30.0;
constexpr double kAbortWaitSeconds = 1.0;

const vsys::Logger& logger() { return vsys::get_logger("process_media"); }

// The frame budget: none, or a JSON integer of at least 1.
std::optional<std::int64_t> frame_budget(const Json& request) {
  const Json* value = _member(request, "max_frames");
  if (!value || value->is_null()) return std::nullopt;
  if (value->is_number_unsigned() && value->get<std::uint64_t>() >= 1) {
    return static_cast<std::int64_t>(std::min<std::uint64_t>(value->get<std::uint64_t>(), INT64_MAX));
  }
  if (value->is_number_integer() && value->get<std::int64_t>() >= 1) return value->get<std::int64_t>();
  throw MediaInputError("max_frames must be a positive integer");
}

// A capture property cut to a whole number; 0 for a value that is no number.
std::int64_t whole(double value) {
  if (!std::isfinite(value)) return 0;
  return static_cast<std::int64_t>(std::trunc(std::clamp(value, -1e15, 1e15)));
}

int dimension(double value) { return static_cast<int>(std::clamp<std::int64_t>(whole(value), INT_MIN, INT_MAX)); }

void stage(const Json& request, int percent, Json fields) {
  _emit_progress(request, kOperation, percent, std::move(fields));
}

// Whether the source ended before the length it declares for its video: the decoded frames, at
// their own times, fall short of it by more than a frame and the stream's reorder delay. Times,
// not counts: a container without a frame index declares its duration, which may reach a frame
// past the last picture, and a variable-rate source holds fewer frames than its duration at its
// mean rate. A file's duration counts from its first packet's decoding time, so it takes in the
// delay by which B-frames put the first picture after it (FLV declares nothing else). A source
// that declares no length is never said to be short.
bool ended_early(std::int64_t decoded, std::int64_t total_frames, double fps, std::optional<double> declared_ms,
                 const VideoSourceFacts* facts, const FrameTimeline& times) {
  if (decoded <= 0 || decoded >= total_frames || !declared_ms) return false;
  if (facts && facts->declared_frames && decoded >= *facts->declared_frames) return false;
  const double period_ms = 1000.0 / fps;
  const double decoded_ms = times.ms_of(decoded - 1) + period_ms;
  const double reorder_ms = facts ? facts->reorder_delay_sec * 1000.0 : 0.0;
  return *declared_ms - decoded_ms > 1.5 * period_ms + reorder_ms;
}

// What the result says of a source that ended before its declared length, counted as the saved
// video holds its frames (a lost stretch is held over, so it may hold more than were decoded);
// none for a whole one.
std::optional<std::string> cut_short_message(std::int64_t decoded, std::int64_t written, std::int64_t total_frames,
                                             double fps, const std::optional<VideoSourceFacts>& facts,
                                             std::optional<double> declared_ms, const FrameTimeline& times) {
  if (written >= total_frames ||
      !ended_early(decoded, total_frames, fps, declared_ms, facts ? &*facts : nullptr, times)) {
    return std::nullopt;
  }
  return "The source ended after " + std::to_string(written) + " of " + std::to_string(total_frames) +
         " frames; the saved video is shorter.";
}

// The frames of a source that could not be read: the slots its frame count expects, as far as
// the saved video reaches (a lost end is a source cut short), that no decoded frame filled. Pauses
// leave slots without frames too (a variable rate's, or empty packets that hold a picture), so
// they count only where the source is damaged (`damaged`, asked only then, with the frames
// decoded). A frame more in a count the container only estimated is no frame lost.
std::int64_t unreadable_frames(std::int64_t decoded, std::int64_t written, std::int64_t total_frames,
                               bool count_declared, const std::function<bool(std::int64_t)>& damaged) {
  const std::int64_t unfilled = std::min(total_frames, written) - decoded;
  if (unfilled <= (count_declared ? 0 : 1)) return 0;
  return damaged(decoded) ? unfilled : 0;
}

std::string unreadable_message(std::int64_t unreadable, const fs::path& input) {
  return std::to_string(unreadable) + " frames of " + input.filename().string() +
         " could not be read; the picture before them was kept in their place.";
}

constexpr const char* kFrameSizeChanged = "Video frame size changed during decoding.";
constexpr auto kProbeTimeout = std::chrono::minutes(5);
constexpr int kIntraOnlyProbePackets = 16;

// A file as the system knows it: replaced, rewritten or touched, it reads as another.
struct FileIdentity {
  dev_t device;
  ino_t inode;
  off_t size;
  long long mtime_sec;
  long long mtime_nsec;
  bool operator==(const FileIdentity&) const = default;
};

std::optional<FileIdentity> file_identity(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileIdentity{st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

void require_frame_size(const cv::Mat& frame, int width, int height) {
  // Raw frames of another size would be read by the encoder as garbage.
  if (frame.cols != width || frame.rows != height || frame.type() != CV_8UC3) throw MediaInputError(kFrameSizeChanged);
}

// Only an existing regular file is read, and by its "file:" address, so neither OpenCV's nor
// FFmpeg's reader takes the text for a protocol or a device: "pipe:0" would read the worker's
// own commands, an http address would be fetched in-process.
std::string video_address(const std::string& input_text) {
  struct stat st {};
  if (input_text.empty() || input_text.find('\0') != std::string::npos || ::stat(input_text.c_str(), &st) != 0 ||
      !S_ISREG(st.st_mode)) {
    throw MediaInputError("Failed to open video: " + input_text);
  }
  return ffmpeg_file_argument(input_text);
}

// A probe of the source that ends early when the job is cancelled; none when it cannot run.
std::optional<std::string> probe_output(const fs::path& ffprobe, const fs::path& input,
                                        std::vector<std::string> arguments, const Json& request, const char* what) {
  // The video players show: an attached picture (cover art) ahead of it is passed over.
  arguments.insert(arguments.begin(), {ffprobe.string(), "-v", "error", "-select_streams", "V:0"});
  arguments.push_back(ffmpeg_file_argument(input));
  const RequestCancelFile cancel(request);
  vsys::RunResult probe;
  try {
    probe = vsys::run_capture(arguments, kProbeTimeout, {}, {}, &cancel);
  } catch (const std::exception& error) {
    logger().warning("%s of %s failed: %s", what, input.c_str(), error.what());
    return std::nullopt;
  }
  if (probe.cancelled) throw ProcessingCancelled();
  if (probe.exit_code != 0 || probe.timed_out) {
    logger().warning("%s of %s failed: %s", what, input.c_str(), probe.err.c_str());
    return std::nullopt;
  }
  return probe.out;
}

// Whether the video's packets are damaged: its demuxer meets bytes it cannot parse, or more of
// them carry a picture than the `decoded` frames; false when the probe cannot run.
bool damaged_packets(const fs::path& ffmpeg, const fs::path& input, const Json& request, std::int64_t decoded) {
  const auto ffprobe = find_ffprobe_executable(ffmpeg);
  if (!ffprobe) return false;
  const std::vector<std::string> argv = {ffprobe->string(), "-v", "error", "-select_streams", "V:0", "-show_entries",
                                         "packet=size", "-of", "csv=p=0", ffmpeg_file_argument(input)};
  const RequestCancelFile cancel(request);
  vsys::RunResult probe;
  try {
    probe = vsys::run_capture(argv, kProbeTimeout, {}, {}, &cancel);
  } catch (const std::exception& error) {
    logger().warning("Packet probe of %s failed: %s", input.c_str(), error.what());
    return false;
  }
  if (probe.cancelled) throw ProcessingCancelled();
  if (probe.timed_out) return false;
  if (!probe.err.empty()) return true;
  std::int64_t carrying = 0;
  std::istringstream lines(probe.out);
  for (std::string line; std::getline(lines, line);) {
    if (std::atoll(line.c_str()) > 0) ++carrying;
  }
  // A decoder may keep back a last frame or two of a stream cut mid-way.
  return carrying > decoded + 1;
}

// Whether the video's first packets are all key frames, as in intra-only codecs (MJPEG,
// ProRes, DNxHD), where a key-frame probe would decode every frame once more.
bool starts_intra_only(const fs::path& ffprobe, const fs::path& input, const Json& request) {
  const auto flags = probe_output(ffprobe, input,
                                  {"-read_intervals", "%+#" + std::to_string(kIntraOnlyProbePackets), "-show_entries",
                                   "packet=flags", "-of", "csv=p=0"},
                                  request, "Key frame probe");
  if (!flags) return false;
  std::istringstream lines(*flags);
  int packets = 0;
  for (std::string line; std::getline(lines, line); ++packets) {
    if (line.empty() || line[0] != 'K') return false;
  }
  return packets > 0;
}

// After a size change the capture keeps returning frames of the first size with stale
// pixels, so a video whose key frames differ in size is refused before it is read. Intra-only
// videos are left to the per-frame check, and a probe that cannot run leaves the decision to
// it as well.
void refuse_changing_frame_size(const fs::path& ffmpeg, const fs::path& input, const Json& request) {
  const auto ffprobe = find_ffprobe_executable(ffmpeg);
  if (!ffprobe || starts_intra_only(*ffprobe, input, request)) return;
  const auto frames = probe_output(*ffprobe, input,
                                   {"-skip_frame", "nokey", "-show_entries", "frame=width,height", "-of", "csv=p=0"},
                                   request, "Frame size probe");
  if (!frames) return;
  std::set<std::pair<long long, long long>> sizes;
  std::istringstream lines(*frames);
  for (std::string line; std::getline(lines, line);) {
    long long w = 0;
    long long h = 0;
    char comma = 0;
    std::istringstream fields(line);
    if (fields >> w >> comma >> h && comma == ',') sizes.emplace(w, h);
  }
  if (sizes.size() > 1) throw MediaInputError(kFrameSizeChanged);
}

// The source of an export as its frame phase reads it: the capture (shared with the reader, which
// releases it once its thread has stopped), what ffprobe read, and the properties it reports.
struct ExportSource {
  std::optional<FileIdentity> identity;  // of the file the capture opened
  fs::path ffmpeg;
  std::optional<VideoSourceFacts> facts;
  std::shared_ptr<VideoCaptureSource> source;
  int width = 0;
  int height = 0;
  std::int64_t total_frames = 0;
  double fps = kFallbackFps;
};

// Opens the input as the export reads it, refusing what cannot be exported: no video, a picture,
// no size, key frames of changing sizes. Frames are decoded as a player shows them (upright, in
// their display colours, HDR tone-mapped), so they are detected, drawn and encoded that way and
// the output needs no turn or tone map of its own.
ExportSource open_export_source(const Json& request, const std::string& input_text) {
  const fs::path input_path = input_text;
  ExportSource opened;
  // The frames and the sound are read apart, so the export stands only when both read this file.
  opened.identity = file_identity(input_text);
  auto capture = std::make_unique<cv::VideoCapture>(video_address(input_text), cv::CAP_FFMPEG);
  if (!capture->isOpened()) throw MediaInputError("Failed to open video: " + input_text);
  opened.ffmpeg = find_ffmpeg_executable();
  const auto ffprobe = find_ffprobe_executable(opened.ffmpeg);
  opened.facts = ffprobe ? probe_video_source(*ffprobe, input_path) : std::nullopt;
  // The capture reads a picture (also a sound file's cover) as a stream of one frame with no length.
  if (opened.facts && opened.facts->picture) throw MediaInputError("Failed to open video: " + input_text);
  opened.source = std::make_shared<VideoCaptureSource>(
      opened.facts ? display_capture(std::move(capture), input_path, *opened.facts, opened.ffmpeg)
                   : upright_capture(std::move(capture), 0.0));
  const cv::VideoCapture& reading = opened.source->capture();
  const double reported_fps = reading.get(cv::CAP_PROP_FPS);
  opened.width = dimension(reading.get(cv::CAP_PROP_FRAME_WIDTH));
  opened.height = dimension(reading.get(cv::CAP_PROP_FRAME_HEIGHT));
  opened.total_frames = reported_frame_count(reading);
  if (std::isfinite(reported_fps) && reported_fps > 0.0) opened.fps = reported_fps;
  if (opened.width <= 0 || opened.height <= 0) throw MediaInputError("Video has invalid dimensions.");
  refuse_changing_frame_size(opened.ffmpeg, input_path, request);
  return opened;
}

// Frames in flight between the job thread and the encoder: enough for the frames up to the next
// detected one and the ones still being drawn, so the engine need not wait for the drawing.
std::size_t stage_window(int stride) { return static_cast<std::size_t>(2 * stride + 4); }

// Half the processors this process may run on, between 1 and 4: the drawing shares them with
// the engine and the encoder.
int render_threads() { return std::clamp(vsys::available_processors() / 2, 1, 4); }

Json cache_info(bool available, const char* source, std::int64_t sampled_frames) {
  return Json{{"available", available}, {"source", source}, {"sampled_frames", sampled_frames}};
}

bool is_cancellation_or_budget(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const ProcessingCancelled&) {
    return true;
  } catch (const FrameLimitExceeded&) {
    return true;
  } catch (...) {
    return false;
  }
}

bool is_encoder_input_failure(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const PipelineError& error) {
    return std::string_view(error.what()) == VIDEO_ENCODER_FAILED;
  } catch (...) {
    return false;
  }
}

[[noreturn]] void raise_frame_phase_failure(const std::exception_ptr& failure, const VideoEncoderProcess& encoder) {
  // An encoder that ended by itself while it still had frames to take says why in its last lines.
  if (is_encoder_input_failure(failure) && !encoder.killed()) throw vsys::ValueError(encoder.failure_message(), failure);
  try {
    std::rethrow_exception(failure);
  } catch (const FrameLimitExceeded& exceeded) {
    throw MediaInputError(exceeded.what(), failure);
  }
}

}  // namespace

Json process_video(const Json& request, std::shared_ptr<FrameEngine> service, std::optional<BlurConfig> config,
                   ProcessorWorkerState* worker_state) {
  const std::string input_text = _request_input_path(request);
  const fs::path input_path = input_text;
  const auto max_frames = frame_budget(request);
  const fs::path output_path = output_path_for(request, input_path, kOperation);
  // Also refuses an output onto the input, which ffmpeg would overwrite while reading it.
  _make_output_folder(input_path, output_path);
  if (!config) config = build_config(request);

  if (_keeps_existing_output(request, output_path)) {
    return Json{{"ok", true},          {"status", "skipped"},         {"operation", kOperation},
                {"input_path", input_text}, {"output_path", output_path.string()}, {"frames_processed", 0},
                {"regions_processed", 0},   {"total_frames", 0},           {"message", "Output already exists."}};
  }

  refuse_container_without_h264(output_path);

  _check_cancelled(request);
  stage(request, 1, {{"message", "Opening video"}});

  ExportSource opened = open_export_source(request, input_text);
  const auto& opened_identity = opened.identity;
  const fs::path& ffmpeg = opened.ffmpeg;
  const std::optional<VideoSourceFacts>& facts = opened.facts;
  std::shared_ptr<VideoCaptureSource>& source = opened.source;
  const int width = opened.width;
  const int height = opened.height;
  const std::int64_t total_frames = opened.total_frames;
  const double source_fps = opened.fps;

  config->manual_blur_regions = _manual_regions_for_size(request, width, height);
  const std::string input_signature = _image_file_signature(input_text);
  const std::string detection_signature = _preview_detection_signature(request, *config, input_path);
  // Staff decisions come from the gallery as it is now: an archive matched against another is a miss.
  const std::string archive_key = _detection_cache_key(detection_signature, *config);
  VideoDetectionCache* detection_cache = _worker_video_detection_cache(worker_state);
  const VideoDetectionCache::ArchivePtr completed_archive =
      detection_cache ? detection_cache->get(input_signature, archive_key) : nullptr;
  if (_identity_policy_requires_detection_cache(*config) && !completed_archive) {
    throw vsys::ValueError(
        "The completed detection cache for these Selective Blur rules is no longer available. Reset the custom "
        "rules, process the video again, then review it.");
  }

  // A stream cut off ahead of a key frame shows its first picture that much after its packets
  // start; the picture keeps that place against the sound.
  const double lead_ms =
      facts && facts->video_start_known ? std::max(0.0, source->first_frame_time_ms().value_or(0.0)) : 0.0;
  std::optional<VideoOutputColour> colour;
  std::pair<int, int> sample_aspect{1, 1};
  if (facts) {
    colour = output_colour(*facts);
    sample_aspect = display_sample_aspect(*facts);
  }
  // Frames keep the source's own times on the encoder's grid; the archive, the timeline and the
  // reviews know each frame by its slot there, the output's frame number.
  const auto declared_ms = facts ? declared_video_ms(*facts, source_fps, lead_ms) : std::nullopt;
  FrameTimeline frame_times(source_fps, max_frame_gap_ms(total_frames, source_fps, declared_ms));
  // The timeline covers the whole output: a clock that starts over holds more than it declares.
  std::optional<double> timeline_ms = declared_ms;
  if (timeline_ms) timeline_ms = std::max(*timeline_ms, static_cast<double>(total_frames) * 1000.0 / source_fps);
  VideoTimelineAnalyzer analyzer(
      source_fps, total_frames, *config, [&frame_times](long long frame) { return frame_times.slot_of(frame); },
      timeline_ms);
  stage(request, 3,
        {{"frames_processed", 0}, {"total_frames", total_frames}, {"source_fps", source_fps}, {"message", "Starting encoder"}});
  _remove_abandoned_outputs_beside(output_path);
  VideoEncoderProcess encoder({.width = width,
                               .height = height,
                               .fps = source_fps,
                               .input_path = input_path,
                               .output_path = output_path,
                               .crf = static_cast<double>(config->video_output_crf),
                               .video_delay_sec = facts ? facts->video_delay_sec + lead_ms / 1000.0 : 0.0,
                               .colour = colour,
                               .sample_aspect_num = sample_aspect.first,
                               .sample_aspect_den = sample_aspect.second},
                              ffmpeg);

  const int stride = std::max(1, config->frame_stride);
  VideoExportReporter reporter(request, total_frames, source_fps, config->frame_stride,
                               VideoExportReporter::steady_seconds,
                               static_cast<double>(sample_aspect.first) / sample_aspect.second);
  VideoExportCounters counters;
  VideoDetectionCache::ArchivePtr pending_archive;
  const auto discard_pending_detection_archive = [&] {
    if (!pending_archive || !detection_cache) return;
    try {
      detection_cache->discard(pending_archive);
    } catch (const std::exception& error) {
      logger().warning("Could not discard the unfinished detection archive: %s", error.what());
    }
    pending_archive.reset();
  };

  // Every wait of the frame phase ends on cancellation, and on an encoder that is gone.
  const WaitCheck job_goes_on = [&] {
    _check_cancelled(request);
    encoder.raise_if_stalled();
  };
  std::optional<FrameReader> reader;
  std::optional<FrameWriter> writer;
  std::optional<VideoFrameStages> stages;
  std::int64_t frames_submitted = 0;
  std::exception_ptr failure;
  try {
    _check_cancelled(request);
    stage(request, 5,
          {{"frames_processed", 0},
           {"total_frames", total_frames},
           {"message", completed_archive ? "Loading completed video detections" : "Initializing model"}});
    const auto engine = [&] {
      if (!service) service = worker_state ? worker_state->service_for(*config) : _prepare_service(nullptr, *config);
      return service;
    };
    if (!completed_archive) service = worker_state ? worker_state->service_for(*config) : _prepare_service(service, *config);
    BlurConfigDict blur_config = config->to_dict();
    blur_config["enable_detection_cache"] = false;
    reporter.start();
    if (!completed_archive && detection_cache) {
      try {
        pending_archive = detection_cache->begin(input_signature, archive_key);
      } catch (const std::exception& error) {
        logger().warning("The detections of this export are not archived: %s", error.what());
      }
    }
    reader.emplace(source, 4, max_frames, job_goes_on);
    // The writer alone holds the sink, so the encoder sees the end of its input once the writer ends.
    writer.emplace(encoder.input(), 8, job_goes_on);

    stages.emplace(VideoFrameStages::Options{.width = width,
                                             .height = height,
                                             .motion = stride > 1,
                                             .window = stage_window(stride),
                                             .render_threads = render_threads()},
                   [&config](const cv::Mat& frame, const Json& records) {
                     return _render_preview_from_cached_detections(frame, records, *config).first;
                   },
                   *writer);
    const VideoFrameStages::Report report = [&](const cv::Mat& processed, const VideoExportCounters& at) {
      reporter.report_frame(processed, at, analyzer);
    };
    // Frames taken from the reader before their turn, so the input of the next frame the engine
    // gets is made while it works on this one.
    std::deque<DecodedFrame> ahead;
    const auto next_decoded = [&]() -> std::optional<DecodedFrame> {
      if (ahead.empty()) return reader->next();
      DecodedFrame front = std::move(ahead.front());
      ahead.pop_front();
      return front;
    };
    const auto stage_next_detected = [&] {
      if (completed_archive) return;
      while (ahead.size() < static_cast<std::size_t>(stride)) {
        auto decoded = reader->try_next();
        if (!decoded) break;
        ahead.push_back(std::move(*decoded));
      }
      if (ahead.size() < static_cast<std::size_t>(stride)) return;
      stages->ahead([engine = service, next = ahead[static_cast<std::size_t>(stride) - 1].image] {
        engine->stage_frame(next);
      });
    };
    while (std::optional<DecodedFrame> taken = next_decoded()) {
      DecodedFrame& decoded = *taken;
      const cv::Mat& frame = decoded.image;
      job_goes_on();
      require_frame_size(frame, width, height);
      const std::int64_t i = counters.frames_written;
      // The frame before this one is shown until this one's time.
      const std::int64_t fills = frame_times.place(decoded.time_ms);
      const std::int64_t slot = frame_times.slot_of(i);
      stages->make_room(job_goes_on, report);
      VideoExportCounters at = counters;
      at.frames_written = i + 1;
      if (i % stride == 0) {
        const auto archived = completed_archive ? completed_archive->lookup(slot) : std::nullopt;
        Json faces;
        std::int64_t region_count = 0;
        if (archived && archived->frame_index == slot) {
          Json records(archived->detections);
          // The records the drawing gives back, worked out here; the drawing itself is a stage's.
          faces = Json(_plan_cached_detection_render(records, width, height, *config).faces);
          region_count = archived->total_faces;
          at.frames_processed = ++counters.frames_processed;
          at.regions_processed = counters.regions_processed += region_count;
          stages->drawn(i, at, frame, std::move(records), faces);
        } else {
          const auto detector = engine();
          stage_next_detected();
          // The drawing goes to a render thread, so the engine takes the next frame meanwhile.
          UndrawnFrame undrawn = detector->process_frame_undrawn(frame, blur_config, true);
          FrameResult& result = undrawn.result;
          _require_detector(result, *config);
          faces = result.faces;
          region_count = result.total_faces;
          if (pending_archive) {
            try {
              // A frame dropped from the grid gives way to the one after it in the same slot.
              pending_archive->append(slot, result.faces, region_count);
              // The runtime folder is often in memory: the budget holds while the archive grows.
              if (!detection_cache->make_room_for(pending_archive)) {
                logger().info("The detections of this export outgrew the archive budget at frame %lld.",
                              static_cast<long long>(slot));
                discard_pending_detection_archive();
              }
            } catch (const std::exception& error) {
              logger().warning("Archiving the detections stopped at frame %lld: %s", static_cast<long long>(slot),
                               error.what());
              discard_pending_detection_archive();
            }
          }
          at.frames_processed = ++counters.frames_processed;
          at.regions_processed = counters.regions_processed += region_count;
          stages->detected(i, at, frame, faces, [draw = std::move(undrawn.draw), source = frame, faces, &config] {
            cv::Mat processed = draw();
            // A frame left as it came must not be drawn on: the motion stage reads it.
            if (processed.data == source.data) processed = processed.clone();
            _draw_debug_boxes_if_enabled(processed, faces, *config);
            return processed;
          });
        }
        analyzer.observe(i, faces);
      } else {
        stages->moved(i, at, frame);
      }
      if (i > 0) stages->fills(i - 1, fills);
      ++counters.frames_written;
      stages->report_finished(report);
    }
    if (counters.frames_written > 0) stages->fills(counters.frames_written - 1, frame_times.finish());
    stages->finish(job_goes_on, report);
    frames_submitted = stages->frames_submitted();
    stages.reset();

    writer->finish();
    // Success needs every submitted frame in the encoder before its input is closed.
    if (writer->frames_written() != frames_submitted) {
      throw PipelineError(VIDEO_ENCODER_FAILED,
                          std::make_exception_ptr(vsys::RuntimeError("The video encoder did not take every frame.")));
    }
    encoder.finish([&] { _check_cancelled(request); });
  } catch (...) {
    failure = std::current_exception();
  }

  // The stages go first: their threads hand frames to the writer and read the frame buffers.
  stages.reset();
  if (service) {
    try {
      service->stage_frame(cv::Mat());  // nothing of this video stays held by the engine
    } catch (const std::exception& error) {
      logger().warning("The engine kept a frame of this export: %s", error.what());
    }
  }
  if (failure) {
    discard_pending_detection_archive();
    if (is_cancellation_or_budget(failure)) {
      // The encoder goes first: a writer blocked on a stalled encoder's pipe is freed by its end.
      encoder.close_input();
      encoder.stop();
      if (writer) writer->abort(kAbortWaitSeconds);
    }
  }
  if (reader) reader->close();
  if (writer && writer->is_alive()) {
    writer->abort(kAbortWaitSeconds);
  } else if (!writer) {
    encoder.close_input();
  }
  encoder.stop();
  source.reset();
  const auto require_same_source = [&] {
    if (!opened_identity || file_identity(input_text) != opened_identity) {
      throw MediaInputError("The source video changed during the export, so nothing was saved: " + input_text);
    }
  };
  // The unfinished output goes with the encoder; an earlier file of that name stays as it was.
  // A source rewritten under the reader fails it too, and that is the cause to report.
  if (failure && !is_cancellation_or_budget(failure)) require_same_source();
  if (failure) raise_frame_phase_failure(failure, encoder);

  // The loop counted source frames; from here on frames_written is what the encoder took, which
  // differs from them where the source's rate varies.
  const std::int64_t source_frames = counters.frames_written;
  counters.frames_written = writer ? writer->frames_written() : 0;
  if (source_frames == 0) {
    discard_pending_detection_archive();
    throw MediaInputError("Video contains no readable frames.");
  }
  const std::int64_t unreadable = unreadable_frames(
      source_frames, counters.frames_written, total_frames, facts && facts->declared_frames,
      [&](std::int64_t decoded) { return damaged_packets(ffmpeg, input_path, request, decoded); });
  if (unreadable > 0) logger().warning("%s", unreadable_message(unreadable, input_path).c_str());
  if (unreadable * 2 > total_frames) {
    // Mostly held-over pictures are no export of the source; an earlier one stays.
    discard_pending_detection_archive();
    throw MediaInputError(std::to_string(unreadable) + " of " + std::to_string(total_frames) + " frames of " +
                          input_path.filename().string() + " could not be read, so nothing was saved.");
  }
  try {
    require_same_source();
    const RequestCancelFile cancel(request);
    encoder.judge(counters.frames_written, &cancel);
    // Until the output is committed a cancel still holds, and the source must still be the same.
    _check_cancelled(request);
    require_same_source();
    encoder.commit();
  } catch (...) {
    discard_pending_detection_archive();
    throw;
  }

  Json detection_cache_info = completed_archive ? cache_info(true, "reused", completed_archive->sampled_frames())
                                                : cache_info(false, "unavailable", 0);
  if (pending_archive && detection_cache) {
    try {
      pending_archive->finish();
      const auto committed = detection_cache->commit(pending_archive);
      std::error_code ec;
      if (committed && !committed->deleted() && fs::exists(committed->path(), ec)) {
        detection_cache_info = cache_info(true, "created", committed->sampled_frames());
      }
      pending_archive.reset();
    } catch (const std::exception& error) {
      logger().warning("The detections of this export could not be archived: %s", error.what());
      discard_pending_detection_archive();
    }
  }

  const double processing_time_sec = std::max(0.001, reporter.now() - reporter.started_at());
  const auto metrics = _video_processing_metrics(counters.frames_written, total_frames, processing_time_sec);
  reporter.report_complete(counters, processing_time_sec);
  Json result{{"ok", true},
              {"status", "complete"},
              {"operation", kOperation},
              {"input_path", input_text},
              {"output_path", output_path.string()},
              {"frames_processed", counters.frames_processed},
              {"frames_written", counters.frames_written},
              {"regions_processed", counters.regions_processed},
              {"total_frames", total_frames},
              {"frame_stride", config->frame_stride},
              {"processing_time_sec", processing_time_sec},
              {"processing_fps", metrics.processing_fps},
              {"source_fps", source_fps},
              {"remaining_sec", 0.0},
              {"detection_cache", std::move(detection_cache_info)},
              {"preview_detection_signature", detection_signature},
              {"timeline_analysis", analyzer.final_snapshot(source_frames)}};
  std::string message = unreadable > 0 ? unreadable_message(unreadable, input_path) : std::string();
  if (const auto shorter = cut_short_message(source_frames, counters.frames_written, total_frames, source_fps, facts,
                                             declared_ms, frame_times)) {
    message += (message.empty() ? "" : " ") + *shorter;
  }
  if (unreadable > 0) result["frames_unreadable"] = unreadable;
  if (!message.empty()) result["message"] = message;
  return result;
}

Json _redact_video_job(const Json& request, ProcessorWorkerState* worker_state) {
  if (!worker_state) return process_video(request);
  return process_video(request, nullptr, build_config(request), worker_state);
}

}  // namespace veilcore
