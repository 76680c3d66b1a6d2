// How the jobs open a video: its properties as OpenCV's FFmpeg capture reports them, its frames
// as a player shows them (decoded by an ffmpeg child: upright, in their display colours, HDR
// tone-mapped, with the stream's own times), owned by one scope and released however it ends.
// Tests put captures of their own in its place (a cv::VideoCapture subclass) to report odd
// properties, fail a read or watch the release.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/videoio.hpp>

#include "process_media/frame_grid.h"
#include "system/cancel.h"
#include "veilcore/app/ui/output_quality.h"

namespace veilcore {

// The colour coding of a video's pictures, by ffprobe's names; empty where the file does not say.
struct VideoColour {
  std::string matrix;     // color_space: bt709, smpte170m, bt470bg, bt2020nc, gbr...
  std::string range;      // color_range: tv (limited) or pc (full)
  std::string primaries;  // color_primaries
  std::string transfer;   // color_transfer: bt709, smpte2084 (PQ), arib-std-b67 (HLG)...
};

// What ffprobe reads in a video file's header, before anything is decoded.
struct VideoSourceFacts {
  // Clockwise degrees in [0, 360) by which ffmpeg turns the decoded frames for display: the
  // display matrix of the first video stream, else its older "rotate" tag.
  double rotation = 0.0;
  // Seconds from the start of the file's earliest stream to the start of the video; the output
  // keeps it, so a video that starts after its sound still does.
  double video_delay_sec = 0.0;
  // The video stream says when its packets start; the capture's frame times count from there.
  bool video_start_known = false;
  // Seconds the video stream declares from its first frame to its end: its own duration, else the
  // end time Matroska keeps in its tag, else the file's duration (FLV declares only that). None
  // when the file declares no length at all.
  std::optional<double> video_length_sec;
  // The frame count the video stream declares (its container's index); none when it declares
  // none. Unlike OpenCV's count it is never an estimate from the duration.
  std::optional<std::int64_t> declared_frames;
  // When the video stream's packets start, in seconds of its own clock.
  std::optional<double> video_start_sec;
  // A picture, not a video: an image demuxer read the file, or its only pictures are attached
  // ones (the cover art of a sound file).
  bool picture = false;
  // The file's first video stream is an attached picture (cover art stored ahead of the video),
  // which OpenCV's capture reads in place of the video; these facts are the video's.
  bool cover_first = false;
  // The video's rate and frame count as OpenCV reports a stream's (its mean rate, else its base
  // rate; its declared count, else its length at that rate), for where OpenCV read the cover.
  double capture_fps = 0.0;
  double capture_frame_count = 0.0;
  // The stream's base rate (r_frame_rate): the finest rate its frame times are stamped on, as
  // ffmpeg guesses it; 0 where unknown.
  double base_fps = 0.0;
  // Its fields are stored apart and shown in turn (field order tt, tb, bb or bt).
  bool interlaced = false;
  // The stored picture: its size, pixel format and colour coding, and the shape of its pixels
  // (width to height; 1:1 where the file declares none).
  int width = 0;
  int height = 0;
  std::string pixel_format;
  VideoColour colour;
  int sample_aspect_num = 1;
  int sample_aspect_den = 1;
  // The times of the video's first packets (a few dozen: their pts, else their dts), in seconds
  // of its own clock, in the order they are shown: what the frames' own times say of its rate.
  std::vector<double> first_frame_times_sec;
  // ffmpeg follows the file's clock across restarts and jumps (a transport or program stream).
  bool clock_followed = false;
  // Every frame's time, read once for the whole stream (none for a picture, or where it cannot
  // be read): the grid and the slots of every reader come from it.
  std::shared_ptr<const StreamFrameTimes> stream;
  // How far the first packets' pictures are shown after they are decoded (B-frames' reordering):
  // their largest pts less dts, in seconds.
  double reorder_delay_sec = 0.0;
};

// Whether the source's transfer is an HDR one (PQ or HLG), which is tone-mapped for display.
bool is_hdr(const VideoSourceFacts& facts);

// The ffmpeg filter chain that turns the source's decoded pictures into what a player shows, as
// bgr24: every frame the decoder flags interlaced deinterlaced (one frame per frame), whatever the
// stream's header says, progressive ones as they are; turned upright, converted with the
// source's matrix and range (untagged HD as BT.709, SD as BT.601), HDR tone-mapped to BT.709, and
// at the stream's own size (turned), whatever size a frame was stored at, so every frame's bytes
// are known. A "showinfo" first tells each frame's time.
std::string display_filter(const VideoSourceFacts& facts);

// The colour coding the export writes for frames made by display_filter: the source's own where
// it is SDR and known, BT.709 after a tone map, else what a player assumes for its size.
VideoOutputColour output_colour(const VideoSourceFacts& facts);

// The shape of a displayed pixel (num:den, reduced) once the frames are upright: a quarter turn
// swaps it.
std::pair<int, int> display_sample_aspect(const VideoSourceFacts& facts);

// ffprobe's reading of `input` (by its "file:" address), of the first video stream that is no
// attached picture, with the whole stream's frame times (probe_stream_frame_times; a clock
// followed across a restart or jump declares the length it then has); none when it cannot run
// or fails (the failure is logged).
std::optional<VideoSourceFacts> probe_video_source(const std::filesystem::path& ffprobe,
                                                   const std::filesystem::path& input);
// The same with the ffprobe that belongs to the located ffmpeg; none when there is none.
std::optional<VideoSourceFacts> probe_video_source(const std::filesystem::path& input);

// `capture` with OpenCV's own turning switched off (it turns quarter turns the other way from
// ffmpeg) and its frames turned by `rotation` clockwise degrees instead, the reported frame size
// the turned one. A capture that needs no turning is handed back as it is.
std::unique_ptr<cv::VideoCapture> upright_capture(std::unique_ptr<cv::VideoCapture> capture, double rotation);

// A capture whose frames an ffmpeg child decodes through display_filter, from the video stream
// players show, with the properties of `opened` (OpenCV's capture of the same file: rate, frame
// count, the turned size; the probe's where OpenCV read a cover), which it releases. The whole
// stream's frame times are read once (probe_stream_frame_times): its rate is frame_rate_for's over
// them, its frame count the container's declared one, else the larger of OpenCV's and the
// stream's packets (the stream's alone where its clock was followed across a jump). It reports the frames' own times (CAP_PROP_POS_MSEC, from the start of the
// video's packets, a followed clock's as it goes on) and the displayed pixel shape
// (CAP_PROP_SAR_NUM / _DEN). With each_slot reads (SlotReads over the stream's FrameGrid) a read
// gives the frame the next slot shows, setting CAP_PROP_POS_FRAMES to a slot starts the decoder
// again near that slot's frame where the grid confirms the landing, and the frame count is the
// grid's slots; each_frame reads do not seek. A closed `opened` is handed back as it is.
//
// The decoder is believed only for what it delivers: the frames end when it has sent its last
// one and exited with status 0. A signal, another status, a frame without its information line
// or of another size, or silence past decoder_silence_limit() while a read waits on it, ends the
// decoder and makes that read throw PipelineError "video decoder failed" (the cause and the
// decoder's last lines go to the log). Every wait looks at `cancel` (when given) a few times a
// second and throws ProcessingCancelled once it is set; an interrupt (VideoCaptureSource's, from
// another thread) ends the read in progress as the end of the frames.
std::unique_ptr<cv::VideoCapture> display_capture(std::unique_ptr<cv::VideoCapture> opened,
                                                  const std::filesystem::path& input, const VideoSourceFacts& facts,
                                                  const std::filesystem::path& ffmpeg,
                                                  const vsys::CancelSource* cancel = nullptr,
                                                  DisplayReads reads = DisplayReads::each_frame);

// The decoder child's command line: the video stream of `input` through display_filter as raw
// bgr24 frames on its standard output, every frame once with its own time, from the start or from
// the key frame at or before `from_sec` (seconds after the file's start, as ffmpeg seeks).
std::vector<std::string> display_decoder_command(const std::filesystem::path& ffmpeg, const std::filesystem::path& input,
                                                 const VideoSourceFacts& facts,
                                                 std::optional<double> from_sec = std::nullopt);

// How long a read waits on a decoder that delivers nothing before it gives up on it: 30 s.
std::chrono::milliseconds decoder_silence_limit();
// Replaces the limit (tests); returns the previous one.
std::chrono::milliseconds set_decoder_silence_limit(std::chrono::milliseconds limit);

// Where a capture reads slot by slot (a display capture with each_slot reads): the slot from
// which the frame its last read gave is shown, the one it first took (a frame held over a pause
// shows from there on, and the export archived it there). None for other captures.
std::optional<std::int64_t> shown_from_slot(const cv::VideoCapture& capture);

// The frame count the container reports; 0 when it tells none (no number, a negative count,
// or one no real video has, as for a still picture read as a stream).
std::int64_t reported_frame_count(const cv::VideoCapture& capture);

// One capture of `path` (opened or not) that gives the frames as a player shows them (a
// display_capture reading each slot of the export's grid where ffmpeg and ffprobe are found, so
// frame numbers are the export's; else OpenCV's frames turned upright; a test's opener's
// capture is only turned upright), released when the owner goes; an error while
// releasing is ignored. Its reads end with ProcessingCancelled once `cancel` is set (it must
// outlive the capture).
class ReviewCapture {
 public:
  explicit ReviewCapture(const std::string& path, const vsys::CancelSource* cancel = nullptr);
  ~ReviewCapture();
  ReviewCapture(const ReviewCapture&) = delete;
  ReviewCapture& operator=(const ReviewCapture&) = delete;

  bool is_opened() const;
  cv::VideoCapture& capture() { return *capture_; }
  // Releases now; later calls do nothing.
  void release() noexcept;

 private:
  std::unique_ptr<cv::VideoCapture> capture_;
  bool released_ = false;
};

// Makes the capture of a path; the default opens it with OpenCV's FFmpeg back end (and the
// review capture then decodes its frames for display).
using VideoCaptureOpener = std::function<std::unique_ptr<cv::VideoCapture>(const std::string& path)>;

// Replaces the opener (tests); an empty function restores the default. Returns the previous one.
VideoCaptureOpener set_video_capture_opener(VideoCaptureOpener opener);

}  // namespace veilcore
