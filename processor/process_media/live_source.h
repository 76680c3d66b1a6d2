// Live sources: a local camera or an RTSP/RTSPS stream opened with OpenCV, and the
// "probe_live_source" job that tells the user whether one can be opened before a session.
#pragma once

#include <condition_variable>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <opencv2/videoio.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "veilcore/app/core/shared_types.h"

namespace veilcore {

inline constexpr int LIVE_SOURCE_DEFAULT_TIMEOUT_MS = 5000;
inline constexpr int LIVE_SOURCE_MIN_TIMEOUT_MS = 250;
inline constexpr int LIVE_SOURCE_MAX_TIMEOUT_MS = 15000;

// The request's live source, read once: normalised type ("webcam", "rtsp" or whatever else was
// asked), the source text as given (trimmed) and the clamped timeout.
struct LiveSourceRequest {
  std::string source_type;
  std::string source;
  int timeout_ms = LIVE_SOURCE_DEFAULT_TIMEOUT_MS;
};
// Throws ValueError when the timeout is not a whole number.
LiveSourceRequest _live_source_request(const Json& request);

// FFmpeg demuxer options for an RTSP open at `timeout_ms`.
std::string _live_ffmpeg_capture_options(int timeout_ms);

// The live decoder child of an RTSP stream OpenCV opened: the capture options as its input
// options, the timeout on its socket, low-delay decoding without frame threads, and every frame
// once, as raw BGR of the size OpenCV reported, on its standard output.
std::vector<std::string> _live_decoder_command(const std::filesystem::path& ffmpeg, const std::string& url,
                                               const std::string& capture_options, int timeout_ms, int width,
                                               int height);

// What a capture is opened on: a camera (by index, or by a V4L2 device name) or an RTSP URL
// with its open and read timeouts.
struct LiveCaptureTarget {
  bool webcam = false;
  std::optional<int> camera_index;
  std::string name;  // the device name or the URL
  int timeout_ms = LIVE_SOURCE_DEFAULT_TIMEOUT_MS;
};

// Every live capture comes from here; tests install a scripted one, which is read in step with
// the loop (a scripted source has no pace of its own). Returns the previous one (an empty
// function restores OpenCV's).
using LiveCaptureFactory = std::function<std::unique_ptr<cv::VideoCapture>(const LiveCaptureTarget&)>;
LiveCaptureFactory set_live_capture_factory(LiveCaptureFactory factory);

// The probe's answer: `source` absent for the two invalid results without a usable source;
// `metadata` holds width, height and fps of a reachable source.
struct ProbeLiveSourceResult {
  bool ok = false;
  std::string status;
  std::string source_type;
  std::optional<std::string> source;
  std::string message;
  Json metadata = Json::object();

  Json to_json() const;
};

// The "probe_live_source" job: opens, reads three properties, releases. Bad input is an
// "invalid" or "unavailable" answer, not an error.
ProbeLiveSourceResult probe_live_source(const Json& request);

// A source opened for a live session; `capture` may not be open, and the caller releases it.
// `read_ahead`: its frames come at the source's own pace, so they are read as they come. An RTSP
// stream OpenCV opened is decoded from then on by an ffmpeg child with low-delay decoding (OpenCV
// decodes with a thread per processor, each holding a frame back), which reports what OpenCV read
// of it and keeps its timeouts; where no ffmpeg is found, or the URL holds credentials (which a
// command line would show to every local user), OpenCV's capture serves.
struct LiveCapture {
  std::string source_type;
  std::string source;
  std::unique_ptr<cv::VideoCapture> capture;
  bool read_ahead = true;
};
// Fails with ValueError carrying the user-facing sentence for bad input.
LiveCapture _open_live_capture(const Json& request);

// An opened capture as the live loop reads it: one frame per call, the newest the source has.
// Reading ahead, a thread takes the source's frames as they come and keeps only the newest, so
// a loop slower than its source gets the present frame, never a queue of old ones; after a
// failed read that thread waits for the next call, so the loop's pause between failed reads
// stays. Otherwise each call reads the capture itself.
class LiveFrameReader {
 public:
  LiveFrameReader(std::unique_ptr<cv::VideoCapture> capture, bool read_ahead);
  ~LiveFrameReader();  // release()
  LiveFrameReader(const LiveFrameReader&) = delete;
  LiveFrameReader& operator=(const LiveFrameReader&) = delete;

  // For its properties, before the first read.
  cv::VideoCapture& capture() noexcept { return *capture_; }
  // A frame newer than the last one given, waiting for the source's next read when there is
  // none; false for a failed read, and once released. An error of the capture's read is raised
  // here. `frame`'s buffer is taken back for a later frame.
  bool read(cv::Mat& frame);
  // Lets a read in progress end (the capture's read timeout bounds it), stops the thread and
  // releases the capture.
  void release();

 private:
  void read_on();

  std::unique_ptr<cv::VideoCapture> capture_;
  const bool read_ahead_;
  std::thread thread_;
  std::mutex lock_;
  std::condition_variable changed_;
  // Guarded by lock_: the newest frame and whether it was given yet, a failed read not yet told,
  // whether the thread waits to be asked after a failure, its error, and the end.
  cv::Mat newest_;
  bool fresh_ = false;
  bool failed_ = false;
  bool waiting_ = false;
  std::exception_ptr error_;
  bool stopping_ = false;
  cv::Mat reading_;  // the thread's own
};

}  // namespace veilcore
