// How the jobs open a video: OpenCV's FFmpeg capture, with its frames turned upright as ffmpeg
// turns them, owned by one scope and released however it ends. Tests put captures of their own
// in its place (a cv::VideoCapture subclass) to report odd properties, fail a read or watch the
// release.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <opencv2/videoio.hpp>

namespace veilcore {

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
  // An image demuxer read the file: a picture, not a video.
  bool picture = false;
};

// ffprobe's reading of `input` (by its "file:" address); none when it cannot run or fails (the
// failure is logged).
std::optional<VideoSourceFacts> probe_video_source(const std::filesystem::path& ffprobe,
                                                   const std::filesystem::path& input);
// The same with the ffprobe that belongs to the located ffmpeg; none when there is none.
std::optional<VideoSourceFacts> probe_video_source(const std::filesystem::path& input);

// `capture` with OpenCV's own turning switched off (it turns quarter turns the other way from
// ffmpeg) and its frames turned by `rotation` clockwise degrees instead, the reported frame size
// the turned one. A capture that needs no turning is handed back as it is.
std::unique_ptr<cv::VideoCapture> upright_capture(std::unique_ptr<cv::VideoCapture> capture, double rotation);

// The frame count the container reports; 0 when it tells none (no number, a negative count,
// or one no real video has, as for a still picture read as a stream).
std::int64_t reported_frame_count(const cv::VideoCapture& capture);

// One upright capture of `path` (opened or not), released when the owner goes; an error while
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

// Makes the capture of a path; the default opens it with OpenCV's FFmpeg back end.
using VideoCaptureOpener = std::function<std::unique_ptr<cv::VideoCapture>(const std::string& path)>;

// Replaces the opener (tests); an empty function restores the default. Returns the previous one.
VideoCaptureOpener set_video_capture_opener(VideoCaptureOpener opener);

}  // namespace veilcore
