// A live RTSP source on 127.0.0.1 for tests: GStreamer's RTSP server (a small python3-gi
// script beside this file) serving an H.264 stream of a chosen GStreamer source at /live, or
// of frames that each carry the moment they were made.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <opencv2/core/mat.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vsys {
class ChildProcess;
}

namespace testsupport {

class LoopbackRtspServer {
 public:
  // Frames of `size` at `fps`, each stamped with the moment it was made (frame_stamp_ms).
  struct Stamped {
    cv::Size size{320, 240};
    int fps = 30;
  };

  // `source` is a GStreamer source description producing raw video (caps included where the
  // size or rate matter). Throws std::runtime_error when the server is not listening within
  // `start_timeout`.
  explicit LoopbackRtspServer(
      std::string source = "videotestsrc is-live=true ! video/x-raw,width=320,height=240,framerate=15/1",
      std::chrono::milliseconds start_timeout = std::chrono::seconds(15));
  explicit LoopbackRtspServer(Stamped stamped, std::chrono::milliseconds start_timeout = std::chrono::seconds(15));
  ~LoopbackRtspServer();  // kills and reaps the server
  LoopbackRtspServer(const LoopbackRtspServer&) = delete;
  LoopbackRtspServer& operator=(const LoopbackRtspServer&) = delete;

  int port() const noexcept { return port_; }
  std::string url() const;  // rtsp://127.0.0.1:<port>/live

  // Kills the server, so every connection to it closes as a camera that went away.
  void stop();
  // Stops the server where it is: its connections stay open and no frame comes, as a camera
  // that hangs.
  void freeze();

  // A still picture, looped as a live source at `fps`.
  static std::string still_image_source(const std::string& png_path, int fps = 15);

 private:
  void start(std::vector<std::string> script_arguments, std::chrono::milliseconds start_timeout);

  std::unique_ptr<vsys::ChildProcess> child_;
  int port_ = 0;
};

// ffmpeg alone reading a stamped stream (the live sources' demuxer options, low-delay decoding:
// a frame is out as soon as it is decoded), as the yardstick of what a camera has sent: every
// frame's stamp in the order they came, and how old each was when it came.
class StampedStreamWatcher {
 public:
  StampedStreamWatcher(const std::string& url, cv::Size size);
  ~StampedStreamWatcher();  // kills the reader and joins its thread
  StampedStreamWatcher(const StampedStreamWatcher&) = delete;
  StampedStreamWatcher& operator=(const StampedStreamWatcher&) = delete;

  // How many frames came so far.
  std::size_t seen() const;
  std::vector<std::int64_t> stamps() const;
  std::vector<std::chrono::milliseconds> ages() const;
  // Waits until `frames` came; false when the reader ended or `limit` passed first.
  bool wait_for(std::size_t frames, std::chrono::milliseconds limit) const;

 private:
  void read_on(cv::Size size);

  std::unique_ptr<vsys::ChildProcess> child_;
  mutable std::mutex lock_;
  mutable std::condition_variable changed_;
  std::vector<std::int64_t> stamps_;
  std::vector<std::chrono::milliseconds> ages_;
  bool ended_ = false;
  std::thread thread_;
};

// The moment a stamped frame (of at least 320x32 pixels at its own size) was made, in
// milliseconds of the monotonic clock every process shares, cut to its 40 lowest bits; nothing
// when its squares cannot be read.
std::optional<std::int64_t> frame_stamp_ms(const cv::Mat& bgr);
// How long ago a stamped frame was made.
std::optional<std::chrono::milliseconds> frame_age(const cv::Mat& bgr);

}  // namespace testsupport
