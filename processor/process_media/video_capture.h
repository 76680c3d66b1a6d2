// How the jobs open a video: its properties as OpenCV's FFmpeg capture reports them, its frames
// as a player shows them (decoded by an ffmpeg child: upright, in their display colours, HDR
// tone-mapped, with the stream's own times), owned by one scope and released however it ends.
// Tests put captures of their own in its place (a cv::VideoCapture subclass) to report odd
// properties, fail a read or watch the release.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <opencv2/videoio.hpp>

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
  // end time Matroska keeps in its tag. None when it declares neither; the file's length is no
  // measure of the video's, since the sound may run on or start first.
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
};

// Whether the source's transfer is an HDR one (PQ or HLG), which is tone-mapped for display.
bool is_hdr(const VideoSourceFacts& facts);

// The ffmpeg filter chain that turns the source's decoded pictures into what a player shows, as
// bgr24: deinterlaced (one frame per frame) where interlaced, turned upright, converted with the
// source's matrix and range (untagged HD as BT.709, SD as BT.601), HDR tone-mapped to BT.709. A
// "showinfo" first tells each frame's time.
std::string display_filter(const VideoSourceFacts& facts);

// The colour coding the export writes for frames made by display_filter: the source's own where
// it is SDR and known, BT.709 after a tone map, else what a player assumes for its size.
VideoOutputColour output_colour(const VideoSourceFacts& facts);

// The shape of a displayed pixel (num:den, reduced) once the frames are upright: a quarter turn
// swaps it.
std::pair<int, int> display_sample_aspect(const VideoSourceFacts& facts);

// ffprobe's reading of `input` (by its "file:" address), of the first video stream that is no
// attached picture; none when it cannot run or fails (the failure is logged).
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
// count, the turned size; the probe's where OpenCV read a cover), which it releases. It reports
// the frames' own times (CAP_PROP_POS_MSEC, from the start of the video's packets) and the
// displayed pixel shape (CAP_PROP_SAR_NUM / _DEN); setting CAP_PROP_POS_FRAMES starts the
// decoder again at that frame's time. A closed `opened` is handed back as it is.
std::unique_ptr<cv::VideoCapture> display_capture(std::unique_ptr<cv::VideoCapture> opened,
                                                  const std::filesystem::path& input, const VideoSourceFacts& facts,
                                                  const std::filesystem::path& ffmpeg);

// The frame count the container reports; 0 when it tells none (no number, a negative count,
// or one no real video has, as for a still picture read as a stream).
std::int64_t reported_frame_count(const cv::VideoCapture& capture);

// One capture of `path` (opened or not) that gives the frames as a player shows them (a
// display_capture where ffmpeg and ffprobe are found, else OpenCV's frames turned upright; a
// test's opener's capture is only turned upright), released when the owner goes; an error while
// releasing is ignored.
class ReviewCapture {
 public:
  explicit ReviewCapture(const std::string& path);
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
